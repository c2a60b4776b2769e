// ThreadDispatchVideoQuick: export by stream copy. The packets of every element media
// are read in timeline order and handed to the muxer without decoding, their times
// rebased so each clip follows the previous one 10 ms later.
#include "slide/export_threads.h"

#include <algorithm>

#include "common/common.h"
#include "common/ownership.h"
#include "common/sync.h"
#include "media/media.h"
#include "slide/slide_run.h"

namespace {

constexpr int64_t kNoValue = INT64_MIN;
constexpr int64_t kSegmentGap = 10000;  // µs between two clips
const AVRational kMicro{1, 1000000};

// The media's decoder, loaded and opened with its cut window when it has none yet.
MediaDecoder *QuickDecoder(SlideMedia *media) {
    if (media->handle) return static_cast<MediaDecoder *>(media->handle);
    MediaDecoder *dec = MediaDecoderLoad(media->path);
    if (!dec) {
        KW_LOG(AV_LOG_ERROR, "MediaDecoderLoad failed! path:%s \n", media->path);
        return nullptr;
    }
    if (media->cut_start > 0 || media->cut_end > 0) MediaDecoderSetCutTime(dec, media->cut_start, media->cut_end);
    int r;
    {
        KW_LOG(AV_LOG_DEBUG, "%s g_mutex_decode line:%d\n", "ThreadDispatchVideoQuick", __LINE__);
        kw::ScopedLock lock(g_mutex_decode);
        r = MediaDecoderOpen(dec);
        if (r < 0) MediaDecoderClose(dec);
    }
    KW_LOG(AV_LOG_DEBUG, "%s g_mutex_decode line:%d\n", "ThreadDispatchVideoQuick", __LINE__);
    if (r < 0 || !dec->video_stream) {
        if (r >= 0) {
            kw::ScopedLock lock(g_mutex_decode);
            MediaDecoderClose(dec);
        }
        return nullptr;
    }
    media->handle = dec;
    return dec;
}

// Copies one media's packets, `offset` µs into the output, and moves the offset past
// them. The packets from the key frame before a cut start are kept (the frames from the
// cut on need them) but stamped before the cut: in the first clip they fall before 0,
// where the container's edit list hides them; a later clip cannot hide them (its times
// must follow the clip before) and starts at that key frame. False when the rest of
// the group is to be passed.
bool CopyMedia(SlideContext *ctx, SlideMedia *media, int64_t &offset, bool first) {
    MediaDecoder *dec = QuickDecoder(media);
    if (!dec) return false;
    MediaEncoder *enc = ctx->encoder;
    const AVRational tb = dec->video_stream->time_base;
    // The muxer takes packets in its source stream's time base: every clip's own time
    // base is rescaled to it, so clips of different time bases line up.
    const AVRational out_tb = enc->video_source_stream ? enc->video_source_stream->time_base : tb;
    // Times of the file are counted from its start.
    const int64_t file_start = dec->input && dec->input->start_time != AV_NOPTS_VALUE ? dec->input->start_time : 0;
    const bool cut = media->cut_start > 0;
    // The file time (µs) that lands on `offset`: the cut start, or for a later clip with
    // a cut its first packet; unset until that packet is read.
    int64_t origin = cut ? (first ? file_start + media->cut_start : kNoValue) : 0;
    int64_t shown_end = 0;  // end of the last frame copied, from the origin (µs)
    const int64_t total = ctx->totaltime.load();
    kw::PacketPtr pkt(av_packet_alloc());
    if (!pkt) return false;
    auto us = [&](int64_t ts) { return av_rescale_q(ts, tb, kMicro); };
    while (!ctx->stop.load()) {
        if (MediaDecoderCheckPacket(dec) < 0) break;
        av_packet_unref(pkt.get());
        if (av_packet_ref(pkt.get(), dec->packet) < 0) return false;
        const int64_t raw = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        const int64_t t = raw != AV_NOPTS_VALUE ? us(raw) : file_start;
        if (media->cut_end > 0 && t - file_start >= media->cut_end) break;  // the rest is cut away
        if (origin == kNoValue) origin = pkt->dts != AV_NOPTS_VALUE ? us(pkt->dts) : t;
        // Decoding and presentation times move together, by one shift.
        const int64_t shift = av_rescale_q(offset, kMicro, tb) - av_rescale_q(origin, kMicro, tb);
        if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += shift;
        if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += shift;
        if (raw != AV_NOPTS_VALUE) {
            const int64_t end = t - origin + (pkt->duration > 0 ? us(pkt->duration) : 0);
            if (end > shown_end) shown_end = end;
            // Progress by the time of the packets copied.
            if (total > 0) ctx->edit_progress.store(static_cast<int>(std::clamp<int64_t>((offset + t - origin) * 1000 / total, 0, 1000)));
        }
        av_packet_rescale_ts(pkt.get(), tb, out_tb);
        apiEncoderPushVideoPacket(enc, pkt.get());
        ctx->encoder_ready.store(1);
    }
    if (shown_end <= 0) {
        // Nothing with a time was copied: the clip's length as its window gives it.
        shown_end = (media->cut_end > 0 ? media->cut_end : dec->duration) - std::max<int64_t>(media->cut_start, 0);
    }
    offset += shown_end + kSegmentGap;
    return true;
}

}  // namespace

void *ThreadDispatchVideoQuick(void *project) {
    auto *ctx = static_cast<SlideContext *>(project);
    SlideRunThread bind(ctx);
    int64_t offset = 0;
    bool first = true;
    for (SlideGroup *g = ctx->group_list.load(); g && !ctx->stop.load(); g = g->next.load()) {
        for (SlideGroupElement *e = g->elements.load(); e && !ctx->stop.load(); e = e->next.load()) {
            if (!e->media || e->media->type < kSlideFirstStreamType) continue;
            const bool copied = CopyMedia(ctx, e->media, offset, first);
            first = false;
            if (!copied) break;
        }
    }
    if (!ctx->stop.load()) ctx->edit_progress.store(1000);
    if (ctx->encoder) {
        apiEncodePushVideoTrailer(ctx->encoder);
        KW_LOG(AV_LOG_VERBOSE, "apiEncodePushVideoTrailer\n");
    }
    ctx->video_dispatch_over.store(1);
    return nullptr;
}
