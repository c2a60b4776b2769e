// The single-file snapshot reader: opening (picture, WebP, FFmpeg), the key-frame
// scan, the setters and getters, and closing.
#include "tools/media_snapshot.h"

#include "common/common.h"
#include "common/ownership.h"
#include "common/sync.h"
#include "platform/platform.h"
#include "platform/poll.h"
#include "platform/still_picture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Turns a path into a MediaCtx by trying readers in turn: WebP for that extension, then a picture
// already in the image cache, then a picture decoded into that cache, and at last FFmpeg. The
// FFmpeg route also starts a thread that opens the file a second time and fills the context's
// key-frame list and end times while the opener goes on. Setters change fields of the open
// context, and MediaScanEnd waits for the thread's result. MediaClose ends and joins the thread
// before it frees the list and the context, so no other call may still be using the context then.
std::atomic<int> g_nSnapshotObjCount{0};

namespace kw::tools {
namespace {
std::atomic<DecoderLookup> g_surface_lookup{nullptr};
std::atomic<int> g_decode_threads{0};
}  // namespace
void SetSnapshotDecodeThreadsForTest(int threads) { g_decode_threads = threads; }
int SnapshotDecodeThreadsForTest() { return g_decode_threads.load(); }
void SetSurfaceDecoderLookupForTest(DecoderLookup lookup) { g_surface_lookup = lookup; }
// The hook is loaded once, so the test and the call see the same pointer even if another thread
// changes it in between. A null hook means FFmpeg's own lookup by name.
const AVCodec *FindSurfaceDecoder(const char *name) {
    const DecoderLookup lookup = g_surface_lookup.load();
    return lookup ? lookup(name) : avcodec_find_decoder_by_name(name);
}
}  // namespace kw::tools

namespace {

bool ExtIs(const char *ext, const char *want) { return ext && strcasecmp(ext, want) == 0; }

}  // namespace

bool SnapshotIsPictureExtension(const char *ext) {
    return ExtIs(ext, ".jpg") || ExtIs(ext, ".jpeg") || ExtIs(ext, ".png") || ExtIs(ext, ".bmp");
}

// Sizes within 1920 on both sides and 2073600 pixels (1920 x 1080) stay as they are. Otherwise the
// longer side becomes 1920 and the other follows in proportion, rounded down: 4000 x 3000 gives
// 1920 and 3000 * 1920 / 4000 = 1440. The products are taken in 64 bits so that large sides don't
// overflow.
void SnapshotFitPicture(int width, int height, int *out_width, int *out_height) {
    *out_width = width;
    *out_height = height;
    if (width <= 1920 && height <= 1920 && static_cast<int64_t>(width) * height <= 2073600) return;
    if (width >= height) {
        *out_width = 1920;
        *out_height = static_cast<int>(static_cast<int64_t>(height) * 1920 / width);
    } else {
        *out_height = 1920;
        *out_width = static_cast<int>(static_cast<int64_t>(width) * 1920 / height);
    }
    // Rounding down can reach zero for very thin pictures: 10000 x 2 gives a height of 2 * 1920 /
    // 10000 = 0, which is raised to 1.
    if (*out_width < 1) *out_width = 1;
    if (*out_height < 1) *out_height = 1;
}

// The picture goes back to std::free and the node to av_free, so whoever builds a node must
// allocate each the matching way. The node isn't unlinked and cached_bytes isn't lowered here;
// that is left to the caller.
void MediaFrameCacheFreeNode(MediaFrameCacheNode *node) {
    std::free(node->picture);
    av_frame_free(&node->frame);
    av_free(node);
}

void MediaFrameCacheClear(MediaCtx *ctx) {
    for (MediaFrameCacheNode *n = ctx->cache_head; n;) {
        // Read before the node is freed, since the link lives inside it.
        MediaFrameCacheNode *next = n->next;
        MediaFrameCacheFreeNode(n);
        n = next;
    }
    ctx->cache_head = ctx->cache_tail = nullptr;
    ctx->cached_bytes = 0;
    ctx->decoded_after_tail = 0;
}

// Returns 0 when no scan thread runs for the context, as with WebP and cached pictures, and when
// the wait ends without the scan being done. A scan that found no usable time also gives 0, so 0
// means unknown.
int64_t MediaScanEnd(MediaCtx *ctx, const std::atomic<int> *abort) {
    if (!ctx || !ctx->keyframe_thread_started) return 0;
    const auto done = kw::platform::PollUntil([ctx] { return ctx->scan_done.load() != 0; }, 1, 0, abort);
    return done == kw::platform::PollResult::Met ? ctx->scan_end.load() : 0;
}

namespace {

// A WebP file through the WebP library: true when it opened.
bool OpenWebp(MediaCtx *ctx) {
    char16_t wide[2048];
    if (!kw::platform::Utf8ToUtf16(ctx->path, wide, 2048)) return false;
    ctx->webp = WebpDecoderOpen(wide);
    if (!ctx->webp) return false;
    ctx->video_info.nWidth = ctx->webp->get_width(ctx->webp->decoder);
    ctx->video_info.nHeight = ctx->webp->get_height(ctx->webp->decoder);
    return true;
}

// A picture read at its stored size into the image cache: true when it is there.
bool CachePicture(MediaCtx *ctx) {
    int w = 0, h = 0;
    if (!GDIPlusReadImageAttr(ctx->path, &w, &h)) return false;
    // The reported size is that of the source, even when the cached pixels are scaled down.
    ctx->video_info.nWidth = w;
    ctx->video_info.nHeight = h;
    int sw = 0, sh = 0;
    SnapshotFitPicture(w, h, &sw, &sh);
    if (!kw::platform::StillSizeAcceptable(sw, sh)) return false;
    uint8_t *pixels = GDIPlusReadImageScaled(ctx->path, sw, sh);
    if (!pixels) return false;
    bool cached = false;
    // With the cache at its cap the decoded pixels are dropped and the result is false, which
    // sends MediaOpen on to FFmpeg for the same picture.
    if (KwImageCacheTotalBytes() < kImageCacheCap) {
        ImageCacheItem item{};
        std::memcpy(item.path, ctx->path, std::strlen(ctx->path) + 1);
        item.source_width = w;
        item.source_height = h;
        item.stored_width = sw;
        item.stored_height = sh;
        item.pixels = pixels;
        item.size = sw * sh * 4;
        cached = KwImageCachePush(&item) == 1;
    }
    std::free(pixels);
    return cached;
}

// Opens the file with FFmpeg and starts the key-frame scan: true when it opened.
bool OpenWithFfmpeg(MediaCtx *ctx) {
    KW_LOG(AV_LOG_VERBOSE, "%s g_mutex_decode line:%d\n", "MediaOpen", __LINE__);
    {
        kw::ScopedLock lock(g_mutex_decode);
        ctx->input = GetMediaInfo(ctx->path, &ctx->duration, &ctx->audio_info, &ctx->video_info);
    }
    KW_LOG(AV_LOG_VERBOSE, "%s g_mutex_decode line:%d\n", "MediaOpen", __LINE__);
    if (!ctx->input) return false;
    // A duration the file does not state is unknown (0), never a time.
    if (ctx->duration < 0) ctx->duration = 0;
    // An unknown or non-positive start leaves the field alone. A start of 1400000 µs puts a key
    // frame stamped 3.4 s at 2.0 s in the list.
    if (ctx->input->start_time != AV_NOPTS_VALUE && ctx->input->start_time > 0)
        ctx->start_time = ctx->input->start_time;
    for (unsigned i = 0; i < ctx->input->nb_streams; ++i) {
        if (ctx->input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            ctx->video_stream_index = static_cast<int>(i);
            ctx->rotation = GetStreamRotation(ctx->input->streams[i]);
            break;
        }
    }
    ctx->output_pix_fmt = AV_PIX_FMT_BGRA;
    ctx->nMaxCacheSize = kDefaultFrameCacheBytes;
    // Started after start_time is set, because the thread reads that field without a lock. If the
    // thread can't be created the open still succeeds, with no key-frame list and with
    // MediaScanEnd giving 0.
    if (pthread_create(&ctx->keyframe_thread, nullptr, ThreadKeyFrame, ctx) == 0) ctx->keyframe_thread_started = true;
    const int count = ++g_nSnapshotObjCount;
    KW_LOG(AV_LOG_VERBOSE, "%s pMediaCtx:%p g_nSnapshotObjCount %d\n", "MediaOpen", static_cast<void *>(ctx), count);
    return true;
}

void FreeKeyFrames(MediaCtx *ctx) {
    for (KeyFrameTimeNode *n = ctx->keyframe_list.load(); n;) {
        KeyFrameTimeNode *next = n->next;
        av_free(n);
        n = next;
    }
    ctx->keyframe_list = nullptr;
}

}  // namespace

namespace {

// The end of a packet in µs on the file's clock (its display time plus its duration,
// one frame of `tick` seconds when it states none); AV_NOPTS_VALUE without a time.
int64_t PacketEndUs(const AVPacket *pkt, const AVStream *st, double tick) {
    const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (ts == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
    int64_t end = av_rescale_q(ts, st->time_base, AV_TIME_BASE_Q);
    if (pkt->duration > 0) end += av_rescale_q(pkt->duration, st->time_base, AV_TIME_BASE_Q);
    else end += static_cast<int64_t>(tick * 1000000);
    return end;
}

}  // namespace

void *ThreadKeyFrame(void *arg) {
    MediaCtx *ctx = static_cast<MediaCtx *>(arg);
    AVFormatContext *raw = nullptr;
    {
        kw::ScopedLock lock(g_mutex_decode);
        // The scan reads through a format context of its own, since reading packets moves the
        // position and ctx->input can't be shared between two threads that read.
        raw = GetMediaInfo(ctx->path, nullptr, nullptr, nullptr);
    }
    KW_LOG(AV_LOG_VERBOSE, "%p %s g_mutex_decode line:%d\n", arg, "ThreadKeyFrame", __LINE__);
    kw::InputFormatPtr ic(raw);
    kw::PacketPtr pkt = kw::MakePacket();
    if (!ic || !pkt) {
        // Set on failure too, or MediaScanEnd would keep waiting for a scan that has already
        // ended.
        ctx->scan_done.store(1);
        return nullptr;
    }
    int index = -1;
    for (unsigned i = 0; i < ic->nb_streams && index < 0; ++i)
        if (ic->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) index = static_cast<int>(i);
    const double start = ctx->start_time / 1000000.0;
    // Seconds per frame, 0.04 unless the stream states a rate; 30000/1001 gives about 0.0334.
    double tick = 0.04;
    if (index >= 0) {
        const AVStream *st = ic->streams[index];
        const AVRational fr = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
        if (fr.num > 0 && fr.den > 0) tick = av_q2d(av_inv_q(fr));
    }
    KeyFrameTimeNode *tail = nullptr;
    double running = 0;
    int64_t end = AV_NOPTS_VALUE, video_end = AV_NOPTS_VALUE;
    // The stop flag is looked at between packets, so MediaClose waits at most for the read in
    // progress.
    while (!ctx->stop.load() && av_read_frame(ic.get(), pkt.get()) >= 0) {
        const AVStream *st = ic->streams[pkt->stream_index];
        const bool video = pkt->stream_index == index;
        // Streams other than the chosen video pass 0, so a packet of theirs without a duration
        // ends where it starts.
        const int64_t e = PacketEndUs(pkt.get(), st, video ? tick : 0);
        if (e != AV_NOPTS_VALUE) {
            // The maximum is kept because packets of different streams, and reordered frames,
            // don't arrive in order of their end.
            end = end == AV_NOPTS_VALUE ? e : std::max(end, e);
            if (video) video_end = video_end == AV_NOPTS_VALUE ? e : std::max(video_end, e);
        }
        if (video) {
            const double tb = av_q2d(st->time_base);
            // A packet without any time is placed one frame after the one before: after 2.0 s at
            // 25 frames per second it gets 2.04. Decode time is preferred here, while PacketEndUs
            // prefers display time, so the two may differ for reordered frames.
            double t = running + tick;
            if (pkt->dts != AV_NOPTS_VALUE) t = pkt->dts * tb;
            else if (pkt->pts != AV_NOPTS_VALUE) t = pkt->pts * tb;
            running = t;
            if (pkt->flags & AV_PKT_FLAG_KEY) {
                auto *node = static_cast<KeyFrameTimeNode *>(av_mallocz(sizeof(KeyFrameTimeNode)));
                // Running out of memory ends the scan early; the nodes and end times gathered so
                // far are still published below.
                if (!node) break;
                // Counted from the file's start, as every time of a snapshot is.
                node->time = t - start;
                // Published complete: snapshots walk the list while it grows.
                if (tail) std::atomic_ref<KeyFrameTimeNode *>(tail->next).store(node, std::memory_order_release);
                else ctx->keyframe_list.store(node, std::memory_order_release);
                tail = node;
            }
        }
        av_packet_unref(pkt.get());
    }
    const auto from_start = [ctx](int64_t us) {
        return us == AV_NOPTS_VALUE ? 0 : std::max<int64_t>(0, us - ctx->start_time);
    };
    // Both ends are stored before scan_done, so a reader that has seen the flag finds them final.
    ctx->scan_end.store(from_start(end));
    ctx->scan_video_end.store(from_start(video_end));
    ctx->scan_done.store(1);
    return nullptr;
}

KW_API MediaCtx *MediaOpen(const char *path) {
    kw::FFmpegInit();
    const char *ext = kw::PathExtension(path);
    // The length must be below the buffer size to leave room for the terminator.
    if (!ext || std::strlen(path) >= sizeof(MediaCtx::path)) return nullptr;
    MediaCtx *ctx = kw::NewRecord<MediaCtx>();
    if (!ctx) return nullptr;
    std::memcpy(ctx->path, path, std::strlen(path) + 1);
    if (ExtIs(ext, ".webp") && OpenWebp(ctx)) return ctx;
    int sw = 0, sh = 0;
    // A hit returns a context without input or scan thread, which therefore isn't counted in
    // g_nSnapshotObjCount.
    if (KwImageCacheLookupSize(ctx->path, &sw, &sh, nullptr, nullptr)) {
        ctx->video_info.nWidth = sw;
        ctx->video_info.nHeight = sh;
        return ctx;
    }
    if (SnapshotIsPictureExtension(ext) && CachePicture(ctx)) return ctx;
    if (OpenWithFfmpeg(ctx)) return ctx;
    kw::DeleteRecord(ctx);
    return nullptr;
}

KW_API int MediaGetInfo(MediaCtx *ctx, MediaAudioInfo *audio, MediaVideoInfo *video) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (audio) *audio = ctx->audio_info;
    if (video) *video = ctx->video_info;
    return 1;
}

// 0 stands for a null context as well as for an unknown duration.
KW_API int64_t MediaGetDuration(MediaCtx *ctx) { return ctx ? ctx->duration : 0; }

KW_API int MediaSetInterrupt(MediaCtx *ctx, MediaInterruptCallback callback, void *opaque) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->interrupt = callback;
    ctx->interrupt_opaque = opaque;
    return 1;
}

KW_API int MediaSetMaxInputBufferSize(MediaCtx *ctx, int size) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->max_input_buffer_size = size;
    return 1;
}

KW_API int MediaSetDecoderSurfaceCallback(MediaCtx *ctx, int surface_value) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->surface_value = surface_value;
    return 1;
}

KW_API int MediaSetLoadDataCallBack(MediaCtx *ctx, MediaLoadDataCallBack callback, void *user) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->load_data = callback;
    ctx->load_data_user = user;
    return 1;
}

KW_API int MediaUseCacheMode(MediaCtx *ctx) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->cache_mode = 1;
    return 1;
}

KW_API int MediaUserYUV420P(MediaCtx *ctx) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // Replaces the BGRA default that OpenWithFfmpeg sets.
    ctx->output_pix_fmt = AV_PIX_FMT_YUV420P;
    return 1;
}

KW_API int MediaSetMaxCacheSize(MediaCtx *ctx, int mib) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // Widened before the multiplication: 2048 MiB is 2147483648 bytes, one more than a 32-bit int
    // holds.
    ctx->nMaxCacheSize = static_cast<int64_t>(mib) * 1048576;
    KW_LOG(AV_LOG_VERBOSE, "MediaSetMaxCacheSize size:%d nMaxCacheSize:%lld \n", mib,
           static_cast<long long>(ctx->nMaxCacheSize));
    return 1;
}

KW_API int MediaSetMoreTrialerTimeNotifyStauts(MediaCtx *ctx, int status) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->trailer_status = status;
    return 1;
}

KW_API int MediaIsOpaqe(MediaCtx *ctx) { return ctx && ctx->opaque.load() > 0 ? 1 : 0; }

KW_API int MediaClose(MediaCtx *ctx) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // Taken now because avformat_close_input nulls the pointer. It matches OpenWithFfmpeg, which
    // raises the count for contexts that got an input.
    const bool counted = ctx->input != nullptr;
    if (ctx->webp) WebpDecoderClose(ctx->webp);
    ctx->webp = nullptr;
    if (ctx->codec) {
        KW_LOG(AV_LOG_VERBOSE, "%p %s g_mutex_decode line:%d\n", static_cast<void *>(ctx), "MediaClose", __LINE__);
        {
            kw::ScopedLock lock(g_mutex_decode);
            ctx->codec_loop.Clear();
            avcodec_free_context(&ctx->codec);
            // Must come before the record is deleted, and under the same lock as the codec's
            // release.
            if (ctx->opaque.load() > 0) --g_nHwCodecOpened;
        }
        KW_LOG(AV_LOG_VERBOSE, "%p %s g_mutex_decode line:%d\n", static_cast<void *>(ctx), "MediaClose", __LINE__);
        if (ctx->codec_threads_added) {
            kw::ScopedLock lock(g_mutex_decode_thread_count);
            g_nDecodeThreadCount -= ctx->codec_threads_added;
        }
    }
    if (ctx->input) avformat_close_input(&ctx->input);
    MediaFrameCacheClear(ctx);
    sws_freeContext(ctx->output_sws);
    sws_freeContext(ctx->bgra_sws);
    av_frame_free(&ctx->output_frame);
    av_frame_free(&ctx->bgra_frame);
    av_frame_free(&ctx->rotated_frame);
    av_frame_free(&ctx->frame);
    std::free(ctx->webp_last);
    std::free(ctx->webp_next);
    // The thread still appends nodes and writes to the context until it is joined, so the flag,
    // the join, the freeing of the list and the deletion must stay in this order.
    ctx->stop = 1;
    if (ctx->keyframe_thread_started) pthread_join(ctx->keyframe_thread, nullptr);
    FreeKeyFrames(ctx);
    kw::DeleteRecord(ctx);
    const int count = counted ? --g_nSnapshotObjCount : g_nSnapshotObjCount.load();
    KW_LOG(AV_LOG_VERBOSE, "%s pMediaCtx:%p g_nSnapshotObjCount %d\n", "MediaClose", static_cast<void *>(ctx), count);
    return 1;
}
