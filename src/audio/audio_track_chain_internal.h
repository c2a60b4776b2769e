// Helpers shared by the files of the per-track chain.
#pragma once

#include <cstdint>
#include <cstring>

#include "audio/audio_playback.h"
#include "audio/audio_track.h"
#include "common/common.h"

extern "C" {
#include <libavutil/fifo.h>
}

namespace kw::audio::chain {

// Stores `code`, sets the project's stop flag and gives the code back.
inline int StopWith(AudioPlayback *ctx, int code) {
    kw::SetLastError(code);
    ctx->stop.store(1);
    return code;
}

// The chain stops working on a chunk at a stop or a seek request.
inline bool Halted(AudioPlayback *ctx) { return ctx->stop.load() || ctx->seek_audio_req.load(); }

inline bool FifoAppend(AVFifo *fifo, const void *data, size_t bytes) {
    if (bytes == 0) return true;
    if (av_fifo_can_write(fifo) < bytes && av_fifo_grow2(fifo, bytes - av_fifo_can_write(fifo)) < 0) return false;
    return av_fifo_write(fifo, data, bytes) >= 0;
}

// Reads up to `want` bytes of the track: the bytes delivered (0 at the end of the
// data or on a failed read). A track that starts inside the chunk gives its lead of
// silence first.
inline int ReadTrack(AudioMedia *tr, uint8_t *buf, int want) {
    AudioDecoder *d = tr->decoder.load();
    if (!d) return 0;
    int lead = 0;
    if (tr->lead_bytes > 0) {
        lead = tr->lead_bytes < want ? tr->lead_bytes : want;
        std::memset(buf, 0, static_cast<size_t>(lead));
        tr->lead_bytes -= lead;
        if (lead == want) return want;
    }
    int n = want - lead;
    if (AudioGetData(d, buf + lead, &n) < 1) n = 0;
    return lead + (n > 0 ? n : 0);
}

// Reads `want` bytes of a track that loops: a read that ends with the cut goes on
// from the cut start, so every loop is the cut to the sample and joins the next
// without a gap. The bytes delivered (less only when the cut gives nothing).
inline int ReadLooping(AudioMedia *tr, uint8_t *buf, int want) {
    int n = ReadTrack(tr, buf, want);
    while (n < want) {
        AudioDecoder *d = tr->decoder.load();
        if (!d) break;
        AudioSeek(d, tr->time_start.load());
        const int more = ReadTrack(tr, buf + n, want - n);
        if (more < 1) break;
        n += more;
    }
    return n;
}

// True when the track's constant speed is made by the SoX chain's "tempo".
bool SoxTempoWanted(const AudioMedia *tr, bool curve);
// The speed stage of one pass: the bytes the pass produced into the chunk buffer,
// kAudioChunkAbandoned, or a negative code (stop set). *fresh is false for a SoX
// tempo pass that decoded nothing.
int SpeedStage(AudioPlayback *ctx, AudioMedia *tr, int64_t t, int C, bool curve, bool *fresh);

}  // namespace kw::audio::chain
