// The single-file snapshot reader: its handle, its frame cache and what the reverse
// tool uses of it.
//
// Call order: MediaOpen; the setters; MediaSnapshot, repeatedly (the first video
// snapshot opens the codec); MediaClose. One thread uses a handle at a time; only
// the key-frame thread runs beside it.
#pragma once

#include <kerrow/media_snapshot.h>

#include "media/media.h"
#include "common/codec_loop.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

// One decoded frame kept for requests that step backwards: a reference to the
// decoded frame (drawn at whatever size a request asks), or, from a surface decoder,
// the picture the host copied out at the size of the request that decoded it.
struct MediaFrameCacheNode {
    double time;       // seconds from the file's start
    int width;
    int height;
    uint8_t *picture;  // surface pictures: width x height x 4 bytes (malloc); else null
    AVFrame *frame;    // decoded frames: a reference; else null
    int64_t bytes;     // what the node holds
    MediaFrameCacheNode *next;
};

// The frame cache's limit when the host sets none: frames are kept as decoded (a
// 1920 x 1080 frame of 4:2:0 takes about 3 MB), so a backward run through a long
// group of pictures keeps about 170 of them and memory stays bounded for any clip.
constexpr int64_t kDefaultFrameCacheBytes = 512LL << 20;

struct MediaCtx {
    AVFormatContext *input = nullptr;  // null for pictures, WebP and cached paths
    MediaAudioInfo audio_info{};
    MediaVideoInfo video_info{};
    int64_t duration = 0;  // µs; 0 when the file states none
    int64_t start_time = 0;  // µs: the container's start time when above 0; times count from it
    int output_width = 0, output_height = 0;
    int video_stream_index = -1;
    AVFrame *output_frame = nullptr;
    SwsContext *output_sws = nullptr;
    int output_sws_format = -1;             // source format of output_sws
    int output_sws_width = 0, output_sws_height = 0;  // source size of output_sws
    int rotation = 0;                        // clockwise degrees; only 90, 180, 270 turn
    SwsContext *bgra_sws = nullptr;          // decoded frame to BGRA at its own size
    int bgra_sws_format = -1, bgra_sws_width = 0, bgra_sws_height = 0;
    AVFrame *bgra_frame = nullptr;
    AVFrame *rotated_frame = nullptr;
    int output_pix_fmt = AV_PIX_FMT_BGRA;    // BGRA (28) or YUV420P (0)
    MediaFrameCacheNode *cache_head = nullptr, *cache_tail = nullptr;
    int decoded_after_tail = 0;  // frames decoded since the cache's newest was appended
    int max_input_buffer_size = 0;
    int surface_value = 0;
    MediaLoadDataCallBack load_data = nullptr;
    void *load_data_user = nullptr;
    std::atomic<int> opaque{0};
    int64_t nMaxCacheSize = 0;
    int cache_mode = 0;
    int64_t nMaxTime = 0;    // µs of the last decodable frame, once known
    int64_t end_time = 0;    // µs where that frame's display interval ends, known with it
    int64_t surface_id = 0;
    int64_t cached_bytes = 0;
    int trailer_status = 0;
    std::atomic<KeyFrameTimeNode *> keyframe_list{nullptr};  // nodes published complete
    // What the key-frame scan read, published once it has read every packet (scan_done):
    // the end of the last packet of any stream and of the video stream, µs from the
    // start (0: none).
    std::atomic<int64_t> scan_end{0};
    std::atomic<int64_t> scan_video_end{0};
    std::atomic<int> scan_done{0};
    double last_decoded_time = 0;  // seconds
    pthread_t keyframe_thread{};
    bool keyframe_thread_started = false;
    char path[1024] = {};
    std::atomic<int> stop{0};
    MediaInterruptCallback interrupt = nullptr;
    void *interrupt_opaque = nullptr;
    WebpDecoder *webp = nullptr;

    // the codec, opened by the first video snapshot
    AVCodecContext *codec = nullptr;
    kw::CodecLoop codec_loop;
    AVFrame *frame = nullptr;        // the last frame decoded (empty: none since the seek)
    // The picture delivered last is the frame decoded just before `frame` (the answer
    // was known once `frame` came): a request for the next frame gets `frame`.
    bool next_decoded = false;
    KeyFrameLanding landing;         // the key frame that decoding after a seek starts at
    bool skip_to_key = false;        // video packets before it are dropped
    int codec_threads_added = 0;     // what the codec added to g_nDecodeThreadCount
    bool codec_is_vpx = false;
    double running_time = 0;         // seconds, for frames without time stamps

    // WebP: a copy of the last frame read at or before the times asked, delivered again
    // when no newer one comes; and the frame read after it (the one that showed where
    // its display interval ends), held for the next request.
    uint8_t *webp_last = nullptr;
    int64_t webp_last_time = 0;
    bool webp_have_last = false;
    uint8_t *webp_next = nullptr;
    int64_t webp_next_time = 0;
    bool webp_have_next = false;
};

// Opened by FFmpeg and not yet closed (logs only).
extern std::atomic<int> g_nSnapshotObjCount;

// The key-frame scan of a handle (a pthread start routine).
void *ThreadKeyFrame(void *ctx);

// ".jpg", ".jpeg", ".png" or ".bmp", any case.
bool SnapshotIsPictureExtension(const char *ext);
// The size a picture is kept at: its own when no side exceeds 1920 and the area is at
// most 2073600 pixels, else the longer side 1920 and the other in proportion.
void SnapshotFitPicture(int width, int height, int *out_width, int *out_height);

// Frees every node of the frame cache; the cached bytes become 0.
void MediaFrameCacheClear(MediaCtx *ctx);
// Frees one node and what it holds.
void MediaFrameCacheFreeNode(MediaFrameCacheNode *node);

// Waits (polling, ending early when `abort` is set) until the key-frame scan has read
// every packet; then the end of the file's last packet in µs from its start, 0 when
// none was found or the wait was cut short.
int64_t MediaScanEnd(MediaCtx *ctx, const std::atomic<int> *abort);

namespace kw::tools {
// Finds the surface decoders by name ("x264vorn", "mpeg4vorn"). Tests put a fake in
// place; null restores FFmpeg's avcodec_find_decoder_by_name.
using DecoderLookup = const AVCodec *(*)(const char *name);
void SetSurfaceDecoderLookupForTest(DecoderLookup lookup);
const AVCodec *FindSurfaceDecoder(const char *name);
// Decoder threads of the snapshot media opened from now on (0: their own choice).
// ThreadSanitizer runs set 1: it cannot see FFmpeg's own synchronisation between its
// frame threads.
void SetSnapshotDecodeThreadsForTest(int threads);
int SnapshotDecodeThreadsForTest();
}  // namespace kw::tools
