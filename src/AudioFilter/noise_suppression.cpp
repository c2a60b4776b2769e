// The noise-suppression stage of a track: its audio, mixed to mono at 32000 Hz, goes
// through WebRTC's suppressor in 10 ms frames split in two bands, and back to the
// project's format.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "AudioFilter/audio_filter.h"
#include "AudioFilter/webrtc_ns.h"
#include "common/common.h"
#include "common/ownership.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/fifo.h>
#include <libswresample/swresample.h>
}

namespace {

// Cuts incoming chunks into fixed frames, filters them and collects the result until a whole chunk
// can be handed back, with a byte queue on each side. NsStageProcess converts a chunk, queues it
// in fifo_in and passes each full frame to DeNoise, which filters it, converts it back and appends
// it to fifo_out. The stage record owns the suppressor, converters, queues and buffers; they are
// made on first use and kept between calls. The band filters and converters carry history from one
// frame to the next, so the frames of a track must pass in order.
constexpr int kConversionBytes = 88200;
constexpr int kFrameBufferBytes = 44100;

// A converter with an explicit matrix: the mean of all channels going in, the
// mono signal at full level on every channel coming out (FFmpeg's own matrix
// would put it 3 dB lower on each channel of a stereo layout).
SwrContext *MakeConverter(int in_rate, int in_ch, int out_rate, int out_ch) {
    AVChannelLayout in_layout, out_layout;
    av_channel_layout_default(&in_layout, in_ch);
    av_channel_layout_default(&out_layout, out_ch);
    SwrContext *swr = nullptr;
    int rc = swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_S16, out_rate, &in_layout, AV_SAMPLE_FMT_S16,
                                 in_rate, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_uninit(&out_layout);
    if (rc < 0 || !swr) return nullptr;
    double matrix[kAudioFilterMaxChannels * kAudioFilterMaxChannels];
    // Row o, column i is the weight of input i in output o: stereo to mono gives 0.5 and 0.5, mono
    // to stereo gives 1.0 and 1.0.
    for (int o = 0; o < out_ch; ++o)
        for (int i = 0; i < in_ch; ++i) matrix[o * in_ch + i] = 1.0 / in_ch;
    // The matrix has to be set before swr_init. swr_free also clears the pointer, so a failure
    // here returns null.
    if (swr_set_matrix(swr, matrix, in_ch) < 0 || swr_init(swr) < 0) swr_free(&swr);
    return swr;
}

bool FifoAppend(AVFifo *fifo, const void *data, size_t bytes) {
    if (bytes == 0) return true;
    // Grows by the shortfall alone: with 96 bytes free and 500 to write, the queue gets 404 more.
    if (av_fifo_can_write(fifo) < bytes && av_fifo_grow2(fifo, bytes - av_fifo_can_write(fifo)) < 0) return false;
    return av_fifo_write(fifo, data, bytes) >= 0;
}

// Grows a conversion buffer to hold `bytes`.
bool Reserve(uint8_t **buf, int *size, int bytes) {
    if (*size >= bytes) return true;
    auto *b = static_cast<uint8_t *>(av_malloc(bytes));
    if (!b) return false;
    // The old contents are dropped, not copied, so this may be called only before a conversion
    // fills the buffer. When the allocation fails, the old buffer and its size remain valid.
    av_free(*buf);
    *buf = b;
    *size = bytes;
    return true;
}

// The clamp comes before the cast because converting an out-of-range float to int16_t is
// undefined; 40000.0 becomes 32767.
int16_t Saturate(float v) {
    const float r = std::nearbyint(v);
    return static_cast<int16_t>(std::clamp(r, -32768.0f, 32767.0f));
}

}  // namespace

NsStage *NsStageCreate(int rate, int channels) {
    if (rate <= 0 || channels < 1 || channels > kAudioFilterMaxChannels) {
        kw::SetLastError(KW_ERR(SLIDE_ERR_BAD_ARGUMENT));
        return nullptr;
    }
    auto *st = kw::NewRecord<NsStage>();
    if (!st) {
        kw::SetLastError(KW_ERR(SLIDE_ERR_NO_MEMORY));
        return nullptr;
    }
    st->rate = rate;
    st->channels = channels;
    st->ns_rate = kNsRate;
    // 10 ms at 32000 Hz is 320 samples, which DeNoise splits into two bands of 160.
    st->frame_size = kNsRate * 10 / 1000;
    return st;
}

// Also takes a stage whose members were only partly made, since the FFmpeg free calls accept null
// members.
void NsStageFree(NsStage *st) {
    if (!st) return;
    if (st->ns) WebRtcNs_Free(st->ns);
    swr_free(&st->conv_in);
    swr_free(&st->conv_out);
    av_free(st->conv_buf_in);
    av_free(st->conv_buf_out);
    av_free(st->frame);
    av_fifo_freep2(&st->fifo_in);
    av_fifo_freep2(&st->fifo_out);
    kw::DeleteRecord(st);
}

// Filters one frame of frame_size samples in place and queues the converted result; returns 1, or
// a negative error. The level is read only when the suppressor is made, so a new level takes
// effect after a restart. Level 1 selects policy 0.
int DeNoise(NsStage *st, int level, int16_t *frame) {
    if (!st || !frame) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!st->ns) {
        st->ns = WebRtcNs_Create();
        if (!st->ns) {
            KW_LOG(AV_LOG_ERROR, "WebRtcNs_Create Failed!\n");
            return KW_ERR(SLIDE_ERR_NO_MEMORY);
        }
        int rc = 0;
        if (WebRtcNs_Init(st->ns, static_cast<uint32_t>(st->ns_rate)) != 0) {
            KW_LOG(AV_LOG_ERROR, "WebRtcNs_Init Failed!\n");
            rc = KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
        } else if (WebRtcNs_set_policy(st->ns, level - 1) != 0) {
            KW_LOG(AV_LOG_ERROR, "WebRtcNs_set_policy Failed! nNsLevel:%d nDeNoiseSamples:%d\n", level, st->ns_rate);
            rc = KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
        }
        if (rc < 0) {
            // A refused suppressor is not kept: the next frame asks again.
            WebRtcNs_Free(st->ns);
            st->ns = nullptr;
            return rc;
        }
    }
    // Two bands of half a frame each; the suppressor takes and gives floats in the
    // 16-bit range, which go back to 16 bits rounded and saturated.
    const int half = st->frame_size / 2;
    int16_t low[kNsMaxBand], high[kNsMaxBand], out_low[kNsMaxBand], out_high[kNsMaxBand];
    float in_f[2][kNsMaxBand], out_f[2][kNsMaxBand] = {};
    // The analysis and synthesis states hold the filter memory between frames; without it every
    // frame border would be audible.
    WebRtcSpl_AnalysisQMF(frame, static_cast<size_t>(st->frame_size), low, high, st->analysis[0], st->analysis[1]);
    for (int i = 0; i < half; ++i) {
        in_f[0][i] = low[i];
        in_f[1][i] = high[i];
    }
    const float *bands[2] = {in_f[0], in_f[1]};
    float *outs[2] = {out_f[0], out_f[1]};
    // The noise estimate is updated from the low band first, because Process derives its gains
    // from it.
    WebRtcNs_Analyze(st->ns, in_f[0]);
    WebRtcNs_Process(st->ns, bands, 2, outs);
    for (int i = 0; i < half; ++i) {
        out_low[i] = Saturate(out_f[0][i]);
        out_high[i] = Saturate(out_f[1][i]);
    }
    WebRtcSpl_SynthesisQMF(out_low, out_high, static_cast<size_t>(half), frame, st->synthesis[0], st->synthesis[1]);

    if (!st->conv_out) {
        st->conv_out = MakeConverter(st->ns_rate, 1, st->rate, st->channels);
        if (!st->conv_out) return KW_ERR(SLIDE_ERR_RESAMPLE);
    }
    // An upper bound that includes samples the converter still holds back, so the output buffer
    // cannot be too short for this call.
    const int max_out = swr_get_out_samples(st->conv_out, st->frame_size);
    if (max_out < 0) return KW_ERR(SLIDE_ERR_RESAMPLE);
    if (!Reserve(&st->conv_buf_out, &st->conv_out_size, std::max(kConversionBytes, max_out * 2 * st->channels)))
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    uint8_t *out = st->conv_buf_out;
    const uint8_t *in = reinterpret_cast<const uint8_t *>(frame);
    // Capacity and result are counted in samples per channel, the queue in bytes. A frame of 320
    // samples going to 44100 Hz stereo gives about 441 per channel, which is 441 * 2 * 2 = 1764
    // bytes.
    const int cap = st->conv_out_size / (2 * st->channels);
    const int got = swr_convert(st->conv_out, &out, cap, &in, st->frame_size);
    KW_LOG(AV_LOG_TRACE, "DeNoise noise_frame_size:%d out_nb_samples:%d out_max_nb_samples:%d\n", st->frame_size, got, cap);
    if (got < 0) return KW_ERR(SLIDE_ERR_RESAMPLE);
    if (!FifoAppend(st->fifo_out, st->conv_buf_out, static_cast<size_t>(got) * st->channels * 2))
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    return 1;
}

// Returns chunk_size when the chunk was overwritten with filtered audio, 0 while too little is
// ready (the chunk is then untouched), or a negative error. The buffer must have room for
// chunk_size bytes even when fewer come in.
int NsStageProcess(NsStage *st, int level, bool restart, uint8_t *chunk, int bytes, int chunk_size) {
    if (!st || !chunk || bytes < 0 || chunk_size <= 0 || bytes > chunk_size || bytes % (2 * st->channels) != 0)
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // Queued audio from before the restart must not come out after it. The next frame makes a new
    // suppressor, which then takes the current level.
    if (restart) {
        if (st->ns) WebRtcNs_Free(st->ns);
        st->ns = nullptr;
        if (st->fifo_in) av_fifo_reset2(st->fifo_in);
        if (st->fifo_out) av_fifo_reset2(st->fifo_out);
    }
    if (!st->fifo_in && !(st->fifo_in = av_fifo_alloc2(4096, 1, 0))) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    if (!st->fifo_out && !(st->fifo_out = av_fifo_alloc2(4096, 1, 0))) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    if (!st->conv_in && !(st->conv_in = MakeConverter(st->rate, st->channels, st->ns_rate, 1)))
        return KW_ERR(SLIDE_ERR_RESAMPLE);
    const int frames = bytes / (2 * st->channels);
    if (frames > 0) {
        const int max_out = swr_get_out_samples(st->conv_in, frames);
        if (max_out < 0) return KW_ERR(SLIDE_ERR_RESAMPLE);
        if (!Reserve(&st->conv_buf_in, &st->conv_in_size, std::max(kConversionBytes, max_out * 2)))
            return KW_ERR(SLIDE_ERR_RESAMPLE);
        uint8_t *out = st->conv_buf_in;
        const uint8_t *in = chunk;
        const int got = swr_convert(st->conv_in, &out, st->conv_in_size / 2, &in, frames);
        KW_LOG(AV_LOG_TRACE, "DeNoise out_nb_samples:%d in_nb_samples:%d\n", got, frames);
        // A chunk too short to give a sample yet is not a failure: the converter holds it.
        if (got < 0) return KW_ERR(SLIDE_ERR_RESAMPLE);
        if (!FifoAppend(st->fifo_in, st->conv_buf_in, static_cast<size_t>(got) * 2)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    if (!st->frame && !(st->frame = static_cast<int16_t *>(av_malloc(kFrameBufferBytes)))) return KW_ERR(SLIDE_ERR_RESAMPLE);
    const size_t frame_bytes = static_cast<size_t>(st->frame_size) * 2;
    // A remainder shorter than a frame waits for the next call. For example, 1024 stereo frames at
    // 44100 Hz become about 743 mono samples: two frames of 320 are filtered and 103 stay queued.
    while (av_fifo_can_read(st->fifo_in) >= frame_bytes) {
        av_fifo_read(st->fifo_in, st->frame, frame_bytes);
        const int rc = DeNoise(st, level, st->frame);
        if (rc < 0) return rc;
    }
    // Output is handed over in whole chunks or not at all. In the same example the two frames give
    // about 3528 bytes, so a first chunk of 4096 returns 0.
    if (av_fifo_can_read(st->fifo_out) < static_cast<size_t>(chunk_size)) return 0;
    av_fifo_read(st->fifo_out, chunk, chunk_size);
    return chunk_size;
}
