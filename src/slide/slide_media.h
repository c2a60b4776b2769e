// One source on a project's media list: a picture, video, animated image, camera,
// host pixel buffer, placeholder or alias. The media calls (media_list.cpp and its
// siblings) create and change it; the scheduler opens, reads and closes it.
//
// The path is the first field: the load callbacks receive the record itself as a
// path record. Fields that another thread polls are atomics.
#pragma once

#include <kerrow/kw_types.h>
#include <kerrow/media_list.h>
#include <kerrow/settings.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

// Records of other subsystems that a media holds by pointer.
struct FilterEffect;
struct MediaDecoder;
struct SlideContext;

// SlideMediaType: kinds of media. A type of kSlideFirstStreamType or above is a
// stream that a MediaDecoder decodes; every type below it is picture-like.
enum SlideMediaType : int {
    SLIDE_MEDIA_NAME_ONLY = 1,
    SLIDE_MEDIA_PICTURE = 3,
    SLIDE_MEDIA_HOST_BUFFER = 4,
    SLIDE_MEDIA_CAMERA = 5,
    SLIDE_MEDIA_APNG = 6,
    SLIDE_MEDIA_WEBP = 7,
    SLIDE_MEDIA_AUDIO_ONLY = 9,
    SLIDE_MEDIA_MAIN_PICTURE = 10,
    SLIDE_MEDIA_MAIN_VIDEO = 11,
    SLIDE_MEDIA_GROUP_VIDEO = 12,
    SLIDE_MEDIA_DUMP_ALIAS = 13,
    SLIDE_MEDIA_VISUAL_ALIAS = 14,
    SLIDE_MEDIA_VIDEO_ONLY = 15,  // answered by media-type detection; stored as SLIDE_MEDIA_STREAM
    SLIDE_MEDIA_STREAM = 16,
};
// First type that is a decoded stream.
constexpr int kSlideFirstStreamType = 15;

// FFmpeg pixel formats of a stream media's decoded frames (decoder output format).
constexpr int kSlideDecodeYUV420P = 0;   // AV_PIX_FMT_YUV420P
constexpr int kSlideDecodeNV12 = 23;     // AV_PIX_FMT_NV12, the default
constexpr int kSlideDecodeBGRA = 28;     // AV_PIX_FMT_BGRA, kept for alpha

// "No frame delivered yet" for the last delivered time.
constexpr int64_t kSlideNoFrameTime = INT64_MIN;

// Sizes of the text fields, terminator included.
constexpr size_t kSlideMediaPathSize = 2048;

struct SlideMedia {
    char path[kSlideMediaPathSize] = {};         // UTF-8 path or placeholder name; empty for
                                                 // aliases, cameras and host buffers
    char szBlendPath[kSlideMediaPathSize] = {};  // blend-tree node that takes this media's frames
    FilterEffect *video_filter_list = nullptr;   // owned deep copy of the host's effect list
    int64_t cut_start = 0;                       // first media time shown
    int64_t cut_end = 0;                         // last media time shown; 0 to the end
    int angleUser = 0;                           // user rotation, degrees
    double speed = 0;                            // play speed, 1.0 at creation
    int frame_interpolation = 0;                 // 1: decode through motion interpolation
    int flip = 0;                                // bit 0 horizontal, bit 1 vertical
    int clip_count = 0;                          // crop key frames in clip_list
    SlideClipKeyFrame *clip_list = nullptr;      // owned (av_malloc'ed)
    int type = 0;                                // SlideMediaType
    std::atomic<int> mix{0};                     // 1: frames go to a blend tree, not a layer
    int opened_once = 0;                         // the decoder was opened at least once
    std::atomic<int> ready{0};                   // picture or decoder available to the frame walk
    void *handle = nullptr;                      // MediaDecoder, APNG reader or WebP decoder, by type
    // The open decoder was counted in g_nHwCodecOpened (host surfaces), or in
    // g_nSwCodecOpened.
    int hw_decoder_counted = 0;
    int sw_decoder_counted = 0;
    int picture_size = 0;                        // bytes of picture_buffer
    int nv12_pitch = 0;                          // row size of the NV12 frame in picture_buffer
    uint8_t *picture_buffer = nullptr;           // 32-bit pixels or the NV12 frame (av_malloc'ed)
    uint8_t *last_frame = nullptr;               // copy of the last decoded frame (av_malloc'ed)
    int last_frame_size = 0;                     // bytes of last_frame
    int64_t pending_seek_time = 0;               // media time to seek to at the next open; -1 none
    int64_t last_seek_time = 0;                  // the pending seek time last applied
    int seek_done = 0;                           // a seek was applied since the last frame
    int loaded_src_width = 0, loaded_src_height = 0;  // source size the load-image callback reported
    int display_width = 0, display_height = 0;   // size for clip-rectangle mapping
    int src_width = 0, src_height = 0;           // size of the picture in the file
    int rotated_width = 0, rotated_height = 0;   // width, height exchanged for a 90/270 stream
    int width = 0, height = 0;                   // output size of the picture
    // A still picture's open gave its buffer the size of the turned picture (width and
    // height exchanged for a quarter turn), turning it only through the host's hook.
    int sized_turned = 0;
    float fSws = 0;                              // scale factor of an oversized picture (export)
    int max_input_buffer_size = 0;               // for decoding into host surfaces
    int angleSelf = 0;                           // stream rotation, degrees
    int64_t duration = 0;                        // media duration
    int64_t play_duration = 0;                   // cut end (or duration) minus cut start
    int nb_video_frame = 0;                      // frames still to be shown without decoding
    int decode_skip = 0;                         // frame-walk pacing flag
    int falling_behind = 0;                      // frame-walk pacing flag
    int repeat = 0;                              // 1: loops over its play duration
    int decoded_frame_counter = 0;               // frame-walk pacing counter
    std::atomic<int64_t> counter_start{0};       // wall-clock ms at which the counter started (0 unset)
    int decoder_output_format = 0;               // kSlideDecode*: FFmpeg format of decoded frames
    int pixel_code = 0;                          // SlidePixelFormat of the picture buffer
    int time_mapping_mode = 0;                   // curve id for the interpolation hook
    int user_output_format = 0;                  // 1: the host chose the decoder output format
    int nDecodeToStartFrame = 0;                 // decode from the cut start up to the pending seek
    int first_frame = 0;                         // frame-walk state
    int tried_and_failed = 0;                    // host-surface open already failed
    pthread_t close_decoder_pid = 0;             // the thread closing this media's decoder; 0 none
    std::atomic<int> close_state{0};             // 0 none, 1 running, 2 done
    SlideCloseSurfaceCallback close_callback = nullptr;  // copied for that thread
    void *close_user_data = nullptr;
    int64_t last_delivered_time = 0;             // kSlideNoFrameTime: none
    // The frame in the picture buffer is the one shown for media times in
    // [shown_from, shown_until) (only while a frame counts as delivered).
    int64_t shown_from = 0, shown_until = 0;
    // A frame the decoder has decoded and still holds, not fetched yet: its time and
    // how long it is shown, valid while the decoder's frame count is pending_count.
    int64_t pending_time = kSlideNoFrameTime;
    int64_t pending_duration = 0;
    int64_t pending_count = 0;
    // The frame after the shown one of an animated WebP, read ahead to learn where the
    // shown one's interval ends: its pixels (the WebP library's, valid until the next
    // call on the handle) and its media time; null when none is held.
    const uint8_t *webp_ahead = nullptr;
    int64_t webp_ahead_time = 0;
    int resource_id = 0;                         // host-visible id, passed in every RenderItem
    std::atomic<int> use_count{0};               // elements that show the media
    // Other records that point at this media and keep it from being cleared:
    // aliases of it, layer masks and blend leaves (SlideMediaAddRef).
    std::atomic<int> ref_count{0};
    int quick_output = 0;                        // 1: stream copy for this media
    int block_flag = 0;                          // the frame walk stops waiting for it unless paused
    int pre_preview = 0;                         // deliver the first frame at once
    std::atomic<int> pre_preview_done{0};        // that first frame was delivered
    std::atomic<int> cut_changed{0};             // the cut window changed since the last open
    int try_big_image = 0;                       // ask the load-big-image callback
    int alpha = 0;                               // the 32-bit picture carries alpha
    SpeedCurvePoint *curve_points = nullptr;     // owned copy of the speed curve (av_malloc'ed)
    int curve_count = 0;
    std::atomic<int> curve_changed{0};           // the curve must be rebuilt
    void *prepared_curve = nullptr;              // curve built by the frame walk: a copy of
                                                 // curve_points (av_malloc'ed), prepared_count points
    int prepared_count = 0;
    double segment_speed = 0;                    // speed of the current curve segment
    char *ffmpeg_filter = nullptr;               // owned libavfilter description (av_strdup)
    std::atomic<int> filter_changed{0};          // the description changed
    SlideCameraDataCallback pcbCameraData = nullptr;  // camera callback of a camera media
    void *camera_user_data = nullptr;
    void *user_draw = nullptr;                   // host draw callback, copied into each RenderItem
    void *user_draw_data = nullptr;
    SlideMedia *alias_source = nullptr;          // the media a dump or visual alias stands for
    SlideContext *project = nullptr;             // the project whose list holds it
    std::atomic<SlideMedia *> next{nullptr};     // next media of the project
    // Keeps this media's open and close apart (SlideMediaLock): recursive, its own, so
    // that media of other projects never wait on each other.
    mutable pthread_mutex_t open_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};

// Zero-filled record through FFmpeg's allocator; null when memory is short.
SlideMedia *SlideMediaNew();
// Destroys a record of SlideMediaNew (null is ignored). Frees only the record.
void SlideMediaDelete(SlideMedia *media);
// Frees what the media calls gave the record (clip list, speed curve, FFmpeg filter
// description, video filter list, last-frame copy). The record itself stays.
void SlideMediaFreeOwned(SlideMedia *media);

// The decoder of a stream media (type kSlideFirstStreamType or above); null when closed.
inline MediaDecoder *SlideMediaDecoder(const SlideMedia *media) {
    return static_cast<MediaDecoder *>(media->handle);
}

// The media that is shown for `media`: its alias source for an alias that has one.
inline SlideMedia *SlideMediaShown(SlideMedia *media) {
    return media && media->alias_source ? media->alias_source : media;
}

// References that keep a media on the list: an alias, a layer mask or a blend leaf
// that points at it raises the count once and lowers it when it lets go. Null is
// ignored.
inline void SlideMediaAddRef(SlideMedia *media) {
    if (media) media->ref_count.fetch_add(1);
}
inline void SlideMediaRelease(SlideMedia *media) {
    if (media && media->ref_count.load() > 0) media->ref_count.fetch_sub(1);
}
// 1 while an element, alias, mask or blend leaf still points at the media.
inline bool SlideMediaInUse(const SlideMedia *media) {
    return media->use_count.load() > 0 || media->ref_count.load() > 0;
}

// The media of the project's list that is `media` (null when it is not there).
SlideMedia *SlideFindMedia(SlideContext *ctx, const SlideMedia *media);
