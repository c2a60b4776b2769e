// What a track holds of its effect stages (SoX chain, equaliser, noise suppression),
// emptied at a seek and freed at a close. The stage objects are made by the
// per-track processing chain; the suppressor brings its release here with it (until
// then a track never holds one).
#include "AudioFilter/audio_filter.h"
#include "audio/audio_track.h"
#include "common/common.h"

extern "C" {
#include <libavutil/fifo.h>
#include <libswresample/swresample.h>
}

namespace {

// A stage object this build cannot release yet: reported, never freed blindly.
void ReportStage(const char *what, const void *p) {
    KW_LOG(AV_LOG_ERROR, "%s: %s %p cannot be released by this build\n", __func__, what, p);
}

}  // namespace

void AudioTrackClearSoxBuffers(AudioMedia *track) {
    if (!track->sox) return;
    apiSoxClearBuffer(track->sox);
    SoxStageClearFifo(track->sox);
}

void AudioTrackFreeSox(AudioMedia *track) {
    SoxStageFree(track->sox);
    track->sox = nullptr;
    track->sox_tempo = 1.0;
}

void AudioTrackFreeEqualizer(AudioMedia *track) {
    AudioEqContextFree(track->eq);
    track->eq = nullptr;
    // What the old equaliser gave belongs to the old position.
    av_fifo_freep2(&track->eq_fifo);
}

void AudioTrackFreeNoiseSuppression(AudioMedia *track) {
    swr_free(&track->ns_to32k);
    av_freep(&track->ns_to32k_buffer);
    track->ns_to32k_size = 0;
    swr_free(&track->ns_back);
    av_freep(&track->ns_back_buffer);
    track->ns_back_size = 0;
    av_fifo_freep2(&track->ns_in_fifo);
    av_fifo_freep2(&track->ns_out_fifo);
    av_freep(&track->ns_frame);
    track->ns_frame_size = 0;
    NsStageFree(track->ns_stage);
    track->ns_stage = nullptr;
    if (track->ns_handle) ReportStage("noise suppressor", track->ns_handle);
    track->ns_handle = nullptr;
}
