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

// The least size a conversion buffer is given; FeedGroup and DeNoise ask for more only when the
// resampler's own bound is larger, so ordinary chunks cause one allocation per buffer.
constexpr int kConversionBytes = 88200;
constexpr int kFrameBufferBytes = 44100;

// A converter with an explicit matrix between `in_ch` and `out_ch` channels of 16-bit
// audio: the mean of the channels going in, one signal at full level on every
// channel coming out (FFmpeg's own matrix would put it 3 dB lower on each of a pair).
SwrContext *MakeConverter(int in_rate, int in_ch, int out_rate, int out_ch) {
    // With two channels in and one out both coefficients are 0.5; with one in and two out both are
    // 1.0, so each side gets the signal unchanged.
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
    for (int o = 0; o < out_ch; ++o)
        for (int i = 0; i < in_ch; ++i) matrix[o * in_ch + i] = 1.0 / in_ch;
    // The matrix has to be set before swr_init, which fixes the mixing. swr_free also nulls the
    // pointer, so a failure here returns null to the caller.
    if (swr_set_matrix(swr, matrix, in_ch) < 0 || swr_init(swr) < 0) swr_free(&swr);
    return swr;
}

// Counts are bytes because both FIFOs are made with an element size of 1. av_fifo_grow2 takes the
// increase, not the new size: with room for 1000 bytes and 1280 to write it grows by at least 280.
bool FifoAppend(AVFifo *fifo, const void *data, size_t bytes) {
    if (bytes == 0) return true;
    if (av_fifo_can_write(fifo) < bytes && av_fifo_grow2(fifo, bytes - av_fifo_can_write(fifo)) < 0) return false;
    return av_fifo_write(fifo, data, bytes) >= 0;
}

// Grows a conversion buffer to hold `bytes`.
bool Reserve(uint8_t **buf, int *size, int bytes) {
    if (*size >= bytes) return true;
    // The new block is obtained before the old one is freed, so a failure leaves the old buffer
    // and its size usable. Old contents are not copied, as the callers refill the buffer after
    // each call.
    auto *b = static_cast<uint8_t *>(av_malloc(bytes));
    if (!b) return false;
    av_free(*buf);
    *buf = b;
    *size = bytes;
    return true;
}

// Rounds in the current rounding mode (by default halves go to even, 2.5 to 2), then clamps before
// the cast, since converting an out-of-range float to int16_t is undefined. 40000.0 becomes 32767.
int16_t Saturate(float v) {
    const float r = std::nearbyint(v);
    return static_cast<int16_t>(std::clamp(r, -32768.0f, 32767.0f));
}

// The channel groups of a layout, in its channel order: the left and right of a
// pair together, the low-frequency channels carried along, every other one alone.
int MakeGroups(NsStage *st, uint64_t mask) {
    // Front left, front right, centre, low frequency, back left, back right give four groups: {0,
    // 1}, {2}, {3} without suppression and {4, 5}. A group takes at least one channel, so there
    // are never more groups than channels.
    AVChannelLayout layout;
    // The given mask counts only if it names exactly as many channels as the stage has; otherwise
    // the default layout for that count decides the pairing.
    if (!mask || av_popcount64(mask) != st->channels || av_channel_layout_from_mask(&layout, mask) < 0)
        av_channel_layout_default(&layout, st->channels);
    static const AVChannel kPairs[][2] = {
        {AV_CHAN_FRONT_LEFT, AV_CHAN_FRONT_RIGHT},
        {AV_CHAN_BACK_LEFT, AV_CHAN_BACK_RIGHT},
        {AV_CHAN_SIDE_LEFT, AV_CHAN_SIDE_RIGHT},
        {AV_CHAN_FRONT_LEFT_OF_CENTER, AV_CHAN_FRONT_RIGHT_OF_CENTER},
        {AV_CHAN_TOP_FRONT_LEFT, AV_CHAN_TOP_FRONT_RIGHT},
        {AV_CHAN_TOP_BACK_LEFT, AV_CHAN_TOP_BACK_RIGHT},
        {AV_CHAN_WIDE_LEFT, AV_CHAN_WIDE_RIGHT},
        {AV_CHAN_SURROUND_DIRECT_LEFT, AV_CHAN_SURROUND_DIRECT_RIGHT},
    };
    bool taken[kAudioFilterMaxChannels] = {};
    int n = 0;
    for (int i = 0; i < st->channels; ++i) {
        if (taken[i]) continue;
        NsGroup &g = st->groups[n++];
        g.channel[0] = i;
        g.count = 1;
        taken[i] = true;
        const AVChannel id = av_channel_layout_channel_from_index(&layout, static_cast<unsigned>(i));
        g.suppress = id != AV_CHAN_LOW_FREQUENCY && id != AV_CHAN_LOW_FREQUENCY_2;
        for (const auto &pair : kPairs) {
            if (id != pair[0]) continue;
            const int partner = av_channel_layout_index_from_channel(&layout, pair[1]);
            // The index is negative when the layout lacks the partner, and the test against i
            // rejects that too. Marking the partner as taken keeps the outer loop from giving it a
            // second group.
            if (partner > i && partner < st->channels && !taken[partner]) {
                g.channel[1] = partner;
                g.count = 2;
                taken[partner] = true;
            }
        }
    }
    av_channel_layout_uninit(&layout);
    return n;
}

// Every pointer ends up null, and the FFmpeg free functions accept null, so a group whose parts
// were only partly created can be passed here.
void FreeGroup(NsGroup &g) {
    if (g.ns) WebRtcNs_Free(g.ns);
    g.ns = nullptr;
    swr_free(&g.conv_in);
    swr_free(&g.conv_out);
    av_freep(&g.conv_buf_in);
    av_freep(&g.conv_buf_out);
    av_fifo_freep2(&g.fifo_in);
    av_fifo_freep2(&g.fifo_out);
}

// A new suppressor for the group at `level`: 1, or a negative code.
int MakeSuppressor(NsStage *st, NsGroup *g, int level) {
    g->ns = WebRtcNs_Create();
    if (!g->ns) {
        KW_LOG(AV_LOG_ERROR, "WebRtcNs_Create Failed!\n");
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    int rc = 1;
    if (WebRtcNs_Init(g->ns, static_cast<uint32_t>(st->ns_rate)) != 0) {
        KW_LOG(AV_LOG_ERROR, "WebRtcNs_Init Failed!\n");
        rc = KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    } else if (WebRtcNs_set_policy(g->ns, level - 1) != 0) {
        KW_LOG(AV_LOG_ERROR, "WebRtcNs_set_policy Failed! nNsLevel:%d nDeNoiseSamples:%d\n", level, st->ns_rate);
        rc = KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    }
    if (rc < 0) {
        // A refused suppressor is not kept: the next frame asks again.
        WebRtcNs_Free(g->ns);
        g->ns = nullptr;
    }
    return rc;
}

// Two bands of half a frame each; the suppressor takes and gives floats in the
// 16-bit range, which go back to 16 bits rounded and saturated.
void Suppress(NsStage *st, NsGroup *g, int16_t *frame) {
    const int half = st->frame_size / 2;
    int16_t low[kNsMaxBand], high[kNsMaxBand], out_low[kNsMaxBand], out_high[kNsMaxBand];
    float in_f[2][kNsMaxBand], out_f[2][kNsMaxBand] = {};
    // At 320 samples a frame each band gets 160. The filter states belong to the group and carry
    // over from frame to frame, so frames must arrive in order and groups must not share states.
    WebRtcSpl_AnalysisQMF(frame, static_cast<size_t>(st->frame_size), low, high, g->analysis[0], g->analysis[1]);
    for (int i = 0; i < half; ++i) {
        in_f[0][i] = low[i];
        in_f[1][i] = high[i];
    }
    const float *bands[2] = {in_f[0], in_f[1]};
    float *outs[2] = {out_f[0], out_f[1]};
    // The noise analysis looks at the low band of this frame and has to run before Process, which
    // uses its estimate to attenuate both bands.
    WebRtcNs_Analyze(g->ns, in_f[0]);
    WebRtcNs_Process(g->ns, bands, 2, outs);
    for (int i = 0; i < half; ++i) {
        out_low[i] = Saturate(out_f[0][i]);
        out_high[i] = Saturate(out_f[1][i]);
    }
    // Recombines the bands into the caller's frame, so the suppressed audio replaces the input in
    // place.
    WebRtcSpl_SynthesisQMF(out_low, out_high, static_cast<size_t>(half), frame, g->synthesis[0], g->synthesis[1]);
}

// One chunk's frames of a group into its input FIFO at ns_rate: 1, or a code.
int FeedGroup(NsStage *st, NsGroup *g, const uint8_t *chunk, int frames) {
    if (!g->fifo_in && !(g->fifo_in = av_fifo_alloc2(4096, 1, 0))) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    if (!g->fifo_out && !(g->fifo_out = av_fifo_alloc2(4096, 1, 0))) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    if (!g->conv_in && !(g->conv_in = MakeConverter(st->rate, g->count, st->ns_rate, 1))) return KW_ERR(SLIDE_ERR_RESAMPLE);
    // This return comes after the FIFOs are made because NsStageProcess reads both of them even
    // when the call brought no input.
    if (frames <= 0) return 1;
    const auto *pcm = reinterpret_cast<const int16_t *>(chunk);
    auto *mine = reinterpret_cast<int16_t *>(st->split);
    // Picks the group's channels out of the interleaved chunk into the shared scratch buffer. It
    // fits because the caller reserved chunk_size bytes and a group has no more channels than the
    // stage.
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < g->count; ++c) mine[f * g->count + c] = pcm[f * st->channels + g->channel[c]];
    // An upper bound that includes samples the converter still holds from earlier chunks; each is
    // one 16-bit mono sample, hence the factor 2 below.
    const int max_out = swr_get_out_samples(g->conv_in, frames);
    if (max_out < 0) return KW_ERR(SLIDE_ERR_RESAMPLE);
    if (!Reserve(&g->conv_buf_in, &g->conv_in_size, std::max(kConversionBytes, max_out * 2)))
        return KW_ERR(SLIDE_ERR_RESAMPLE);
    uint8_t *out = g->conv_buf_in;
    const uint8_t *in = st->split;
    const int got = swr_convert(g->conv_in, &out, g->conv_in_size / 2, &in, frames);
    KW_LOG(AV_LOG_TRACE, "DeNoise out_nb_samples:%d in_nb_samples:%d\n", got, frames);
    // A chunk too short to give a sample yet is not a failure: the converter holds it.
    if (got < 0) return KW_ERR(SLIDE_ERR_RESAMPLE);
    if (!FifoAppend(g->fifo_in, g->conv_buf_in, static_cast<size_t>(got) * 2)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    return 1;
}

}  // namespace

NsStage *NsStageCreate(int rate, int channels, uint64_t layout) {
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
    // Ten milliseconds in samples: 32000 * 10 / 1000 = 320, or 640 bytes of mono audio.
    st->frame_size = kNsRate * 10 / 1000;
    st->group_count = MakeGroups(st, layout);
    return st;
}

void NsStageFree(NsStage *st) {
    if (!st) return;
    for (int i = 0; i < st->group_count; ++i) FreeGroup(st->groups[i]);
    av_free(st->frame);
    av_free(st->split);
    kw::DeleteRecord(st);
}

// Takes one mono frame at ns_rate, suppresses it in place and queues it in fifo_out at the
// project's rate with the group's channel count. Returns 1, or a negative code.
int DeNoise(NsStage *st, NsGroup *g, int level, int16_t *frame) {
    if (!st || !g || !frame) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // A low-frequency group skips only the suppressor; it still passes through both converters and
    // FIFOs, so its output can be matched with that of the other groups.
    if (g->suppress) {
        if (!g->ns) {
            const int rc = MakeSuppressor(st, g, level);
            if (rc < 0) return rc;
        }
        Suppress(st, g, frame);
    }
    if (!g->conv_out) {
        g->conv_out = MakeConverter(st->ns_rate, 1, st->rate, g->count);
        if (!g->conv_out) return KW_ERR(SLIDE_ERR_RESAMPLE);
    }
    const int max_out = swr_get_out_samples(g->conv_out, st->frame_size);
    if (max_out < 0) return KW_ERR(SLIDE_ERR_RESAMPLE);
    if (!Reserve(&g->conv_buf_out, &g->conv_out_size, std::max(kConversionBytes, max_out * 2 * g->count)))
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    uint8_t *out = g->conv_buf_out;
    const uint8_t *in = reinterpret_cast<const uint8_t *>(frame);
    // swr_convert wants its capacity in samples per channel: 88200 bytes hold 22050 for a pair.
    const int cap = g->conv_out_size / (2 * g->count);
    const int got = swr_convert(g->conv_out, &out, cap, &in, st->frame_size);
    KW_LOG(AV_LOG_TRACE, "DeNoise noise_frame_size:%d out_nb_samples:%d out_max_nb_samples:%d\n", st->frame_size, got, cap);
    if (got < 0) return KW_ERR(SLIDE_ERR_RESAMPLE);
    if (!FifoAppend(g->fifo_out, g->conv_buf_out, static_cast<size_t>(got) * g->count * 2))
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    return 1;
}

// Returns chunk_size when the chunk was overwritten with a full chunk of output, 0 when too little
// is queued yet and the chunk is untouched, or a negative code. The chunk must have room for
// chunk_size bytes even when `bytes` is smaller.
int NsStageProcess(NsStage *st, int level, bool restart, uint8_t *chunk, int bytes, int chunk_size) {
    if (!st || !chunk || bytes < 0 || chunk_size <= 0 || bytes > chunk_size || bytes % (2 * st->channels) != 0 ||
        chunk_size % (2 * st->channels) != 0)
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // Drops queued audio from before the restart and the suppressors with their learned noise;
    // DeNoise makes new ones at the current level.
    if (restart) {
        for (int i = 0; i < st->group_count; ++i) {
            NsGroup &g = st->groups[i];
            if (g.ns) WebRtcNs_Free(g.ns);
            g.ns = nullptr;
            if (g.fifo_in) av_fifo_reset2(g.fifo_in);
            if (g.fifo_out) av_fifo_reset2(g.fifo_out);
        }
    }
    if (!st->frame && !(st->frame = static_cast<int16_t *>(av_malloc(kFrameBufferBytes)))) return KW_ERR(SLIDE_ERR_RESAMPLE);
    if (!Reserve(&st->split, &st->split_size, chunk_size)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    const int frames = bytes / (2 * st->channels);
    const size_t frame_bytes = static_cast<size_t>(st->frame_size) * 2;
    const int want = chunk_size / (2 * st->channels);
    int ready = want;
    for (int i = 0; i < st->group_count; ++i) {
        NsGroup *g = &st->groups[i];
        int rc = FeedGroup(st, g, chunk, frames);
        if (rc < 0) return rc;
        // Only whole frames are processed and the rest waits for the next call. For example, 1024
        // frames at 48000 Hz become about 682 samples, so at most two frames of 320 go through,
        // giving at most 960 frames back: short of 1024, so the call returns 0.
        while (av_fifo_can_read(g->fifo_in) >= frame_bytes) {
            av_fifo_read(g->fifo_in, st->frame, frame_bytes);
            rc = DeNoise(st, g, level, st->frame);
            if (rc < 0) return rc;
        }
        // The slowest group decides, since the channels can only be interleaved again when all of
        // them have the full chunk.
        ready = std::min(ready, static_cast<int>(av_fifo_can_read(g->fifo_out) / (2 * g->count)));
    }
    // Leaves before any output FIFO is read, so the groups stay aligned and the queued audio is
    // delivered by a later call.
    if (ready < want) return 0;
    // Every group has the chunk: back into the project's channel order.
    auto *pcm = reinterpret_cast<int16_t *>(chunk);
    for (int i = 0; i < st->group_count; ++i) {
        NsGroup &g = st->groups[i];
        auto *mine = reinterpret_cast<int16_t *>(st->split);
        // Takes exactly one chunk from each group; anything beyond it stays queued. The scratch
        // buffer is free again here because feeding has finished for all groups.
        av_fifo_read(g.fifo_out, mine, static_cast<size_t>(want) * 2 * g.count);
        for (int f = 0; f < want; ++f)
            for (int c = 0; c < g.count; ++c) pcm[f * st->channels + g.channel[c]] = mine[f * g.count + c];
    }
    return chunk_size;
}
