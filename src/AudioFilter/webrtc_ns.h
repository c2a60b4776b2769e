// The classic C interface of WebRTC's noise suppressor and band-split filters, in
// the float form that Debian's libwebrtc-audio-processing exports. The package
// installs no header for them (only the C++ AudioProcessing class), so the
// prototypes are declared here.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct NsHandleT NsHandle;

NsHandle *WebRtcNs_Create(void);
void WebRtcNs_Free(NsHandle *handle);
// 0 on success; -1 for a rate other than 8000, 16000, 32000 or 48000 Hz.
int WebRtcNs_Init(NsHandle *handle, uint32_t fs);
// Policy 0 (mildest) to 3; -1 for any other.
int WebRtcNs_set_policy(NsHandle *handle, int mode);
// Updates the noise estimate from the low band of one 10 ms frame.
void WebRtcNs_Analyze(NsHandle *handle, const float *spframe);
// Suppresses one frame of `num_bands` bands (samples in 16-bit range).
void WebRtcNs_Process(NsHandle *handle, const float *const *spframe, size_t num_bands, float *const *outframe);

// Splits `in_data_length` samples into a low and a high band of half the length.
void WebRtcSpl_AnalysisQMF(const int16_t *in_data, size_t in_data_length, int16_t *low_band, int16_t *high_band,
                           int32_t *filter_state1, int32_t *filter_state2);
// Joins two bands of `band_length` samples into 2 x band_length samples.
void WebRtcSpl_SynthesisQMF(const int16_t *low_band, const int16_t *high_band, size_t band_length,
                            int16_t *out_data, int32_t *filter_state1, int32_t *filter_state2);
}
