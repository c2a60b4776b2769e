/*
 * kerrow media engine: types shared by every export family.
 * Plain C; include any family header, each pulls this one in.
 */
#ifndef KERROW_KW_TYPES_H
#define KERROW_KW_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define KW_EXTERN_C extern "C"
#else
#define KW_EXTERN_C
#endif

/* Marks a function of the exported C interface. */
#define KW_API KW_EXTERN_C __attribute__((visibility("default")))

/*
 * Results: 1 (or a count) is success; a failure is -((site << 16) | kind) where the
 * kind is one of SlideErrorKind and the site tells where the check failed.
 */
typedef enum SlideErrorKind {
    SLIDE_ERR_NO_PREVIOUS_GROUP = 0,
    SLIDE_ERR_FAILED = 1,
    SLIDE_ERR_PICTURE_LOAD = 2,
    SLIDE_ERR_MEDIA_OPEN = 3,
    SLIDE_ERR_AUDIO_OPEN = 4,
    SLIDE_ERR_VIDEO_ENCODER_OPEN = 5,
    SLIDE_ERR_AUDIO_ENCODER_OPEN = 6,
    SLIDE_ERR_VIDEO_DECODER = 7,
    SLIDE_ERR_AUDIO_DECODER = 8,
    SLIDE_ERR_VIDEO_ENCODE = 9,
    SLIDE_ERR_AUDIO_ENCODE = 10,
    SLIDE_ERR_FRAME_FETCH = 11,
    SLIDE_ERR_WRITE = 13,
    SLIDE_ERR_OUTPUT_OPEN = 14,
    SLIDE_ERR_BEYOND_END = 15,
    SLIDE_ERR_NO_MEMORY = 16,
    SLIDE_ERR_BAD_ARGUMENT = 17,
    SLIDE_ERR_NOT_READY = 18,
    SLIDE_ERR_NO_SPACE = 19,
    SLIDE_ERR_NOT_SUPPORTED = 20,
    SLIDE_ERR_SCALE = 21,
    SLIDE_ERR_RESAMPLE = 23,
    SLIDE_ERR_NO_SAMPLES = 28,
    SLIDE_ERR_BUFFER_TOO_SMALL = 29
} SlideErrorKind;

/* The kind of a negative result code. */
#define SLIDE_ERROR_KIND(code) ((int)((-(int64_t)(code)) & 0xFFFF))
/* The site of a negative result code. */
#define SLIDE_ERROR_SITE(code) ((int)(((-(int64_t)(code)) >> 16) & 0xFFFF))

/* Pixel and frame codes of the interface. */
typedef enum SlidePixelFormat {
    SLIDE_PIX_BGRA = 1000,
    SLIDE_PIX_NV21 = 1001,
    SLIDE_PIX_NV12 = 1002,
    SLIDE_PIX_YUV420P = 1003,
    SLIDE_PIX_RGBA = 1004,
    SLIDE_PIX_HOST_BGRA = 1005,
    SLIDE_PIX_HOST_SURFACE = 1006,
    SLIDE_PIX_MAIN_PICTURE = 1007,
    SLIDE_PIX_MAIN_VIDEO = 1008,
    SLIDE_PIX_GROUP_VIDEO = 1009,
    SLIDE_PIX_GPU_FRAME = 1010
} SlidePixelFormat;

/* Play status of a project. */
typedef enum SlidePlayStatus {
    SLIDE_STATUS_IDLE = 0,
    SLIDE_STATUS_PLAYING = 1,
    SLIDE_STATUS_PAUSED = 2,
    SLIDE_STATUS_STOPPED = 3
} SlidePlayStatus;

/* Codes of the message callback. */
typedef enum SlidePlayMessage {
    SLIDE_MSG_PAUSED = 0,
    SLIDE_MSG_PLAYING = 1,
    SLIDE_MSG_END = 2,
    SLIDE_MSG_SEEK_DONE = 3
} SlidePlayMessage;

/* One point of a speed curve, 16 bytes: from this media time (seconds) on, the media
 * plays at this speed until the next point. Used by audio tracks and visual media. */
typedef struct SpeedCurvePoint {
    double time;  /* media time, seconds */
    double speed; /* speed of the segment that starts here */
} SpeedCurvePoint;

#endif
