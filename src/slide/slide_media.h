// One source on a project's media list. This holds the fields that the project
// record itself uses (its built-in black picture, teardown and the decoder
// switch-off); the media calls add the rest of the record.
#pragma once

#include <kerrow/settings.h>

#include <atomic>
#include <cstdint>
#include <pthread.h>

// Records of other subsystems that a media holds by pointer.
struct FilterEffect;
struct MediaDecoder;

// SlideMediaType: kinds of media. A type above kStillTypesEnd is a stream that a
// MediaDecoder decodes.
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
    SLIDE_MEDIA_STREAM = 16,
};
// First type that is a decoded stream.
constexpr int kSlideFirstStreamType = 15;

struct SlideMedia {
    int type = 0;                  // SlideMediaType
    std::atomic<int> ready{0};     // picture or decoder available to the frame walk
    void *handle = nullptr;        // MediaDecoder, APNG reader or WebP decoder, by type
    // The open decoder was counted in g_nHwCodecOpened (host surfaces or hardware),
    // or in g_nSwCodecOpened.
    int hw_decoder_counted = 0;
    int sw_decoder_counted = 0;

    int width = 0, height = 0;     // output size of the picture
    int pixel_code = 0;            // SlidePixelFormat of the picture buffer
    int picture_size = 0;          // bytes of picture_buffer
    uint8_t *picture_buffer = nullptr;  // av_malloc'ed

    FilterEffect *video_filter_list = nullptr;  // owned deep copy of the host's list
    void *curve_points = nullptr;  // owned copy of the speed curve (av_malloc'ed)
    int curve_count = 0;

    pthread_t close_decoder_pid = 0;   // the thread closing this media's decoder; 0 none
    std::atomic<int> close_state{0};   // 0 none, 1 running, 2 done

    std::atomic<SlideMedia *> next{nullptr};
};

// Zero-filled record through FFmpeg's allocator; null when memory is short.
SlideMedia *SlideMediaNew();
// Destroys a record of SlideMediaNew (null is ignored). Frees only the record.
void SlideMediaDelete(SlideMedia *media);

// The decoder of a stream media (type kSlideFirstStreamType or above); null when closed.
inline MediaDecoder *SlideMediaDecoder(const SlideMedia *media) {
    return static_cast<MediaDecoder *>(media->handle);
}
