// ThreadDispatchVideoQuick: export by stream copy. The packets of every element media
// are read in timeline order and handed to the muxer without decoding, their times
// rebased so each clip follows the previous one 10 ms later.
#include "slide/export_threads.h"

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

// Copies one media's packets. False when the rest of the group is to be passed.
bool CopyMedia(SlideContext *ctx, SlideMedia *media, int64_t &offset) {
    MediaDecoder *dec = QuickDecoder(media);
    if (!dec) return false;
    MediaEncoder *enc = ctx->encoder;
    const AVRational tb = dec->video_stream->time_base;
    // The muxer takes packets in its source stream's time base: every clip's own time
    // base is rescaled to it, so clips of different time bases line up.
    const AVRational out_tb = enc->video_source_stream ? enc->video_source_stream->time_base : tb;
    int64_t a = kNoValue, b = kNoValue, c = kNoValue;
    const bool cut = media->cut_start > 0 || media->cut_end > 0;
    kw::PacketPtr pkt(av_packet_alloc());
    if (!pkt) return false;
    auto span = [&] { return av_rescale_q(b - a, tb, kMicro); };
    while (!ctx->stop.load()) {
        if (MediaDecoderCheckPacket(dec) < 0) {
            // A duration of 0 is unknown: the packets' own span is taken then.
            if (!cut && dec->duration > 0) offset += dec->duration + kSegmentGap;
            else if (a != kNoValue && b != kNoValue) offset += span() + kSegmentGap;
            else offset += (media->cut_end < 1 ? dec->duration : media->cut_end) - media->cut_start + kSegmentGap;
            return true;
        }
        av_packet_unref(pkt.get());
        if (av_packet_ref(pkt.get(), dec->packet) < 0) return false;
        if (a == kNoValue) {
            a = pkt->pts;
            c = pkt->dts;
        } else if (pkt->pts != AV_NOPTS_VALUE && (b == kNoValue || pkt->pts > b)) {
            b = pkt->pts;
        }
        if (media->cut_end > 0) {
            const int64_t raw = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
            const int64_t t = raw != AV_NOPTS_VALUE ? av_rescale_q(raw, tb, kMicro) : 0;
            if (t >= media->cut_end) {
                if (a != kNoValue && b != kNoValue && a != AV_NOPTS_VALUE) offset += span() + kSegmentGap;
                else offset += media->cut_end - media->cut_start + kSegmentGap;
                return true;
            }
        }
        const bool rebase = media->cut_start > 0 && a != kNoValue && c != kNoValue && a != AV_NOPTS_VALUE &&
                            c != AV_NOPTS_VALUE;
        const int64_t shift = av_rescale_q(offset, kMicro, tb);
        if (pkt->pts != AV_NOPTS_VALUE) pkt->pts = (rebase ? pkt->pts - a : pkt->pts) + shift;
        if (pkt->dts != AV_NOPTS_VALUE) pkt->dts = (rebase ? pkt->dts - c : pkt->dts) + shift;
        av_packet_rescale_ts(pkt.get(), tb, out_tb);
        apiEncoderPushVideoPacket(enc, pkt.get());
        ctx->encoder_ready.store(1);
    }
    return true;
}

}  // namespace

void *ThreadDispatchVideoQuick(void *project) {
    auto *ctx = static_cast<SlideContext *>(project);
    SlideRunThread bind(ctx);
    int64_t offset = 0;
    for (SlideGroup *g = ctx->group_list.load(); g && !ctx->stop.load(); g = g->next.load()) {
        for (SlideGroupElement *e = g->elements.load(); e && !ctx->stop.load(); e = e->next.load()) {
            if (!e->media || e->media->type < kSlideFirstStreamType) continue;
            if (!CopyMedia(ctx, e->media, offset)) break;
        }
    }
    if (ctx->encoder) {
        apiEncodePushVideoTrailer(ctx->encoder);
        KW_LOG(AV_LOG_VERBOSE, "apiEncodePushVideoTrailer\n");
    }
    ctx->video_dispatch_over.store(1);
    return nullptr;
}
