/*
 * kerrow media engine: project output settings, host callbacks, hardware switches
 * and the process-wide hooks, with the records that the callbacks exchange.
 */
#ifndef KERROW_SETTINGS_H
#define KERROW_SETTINGS_H

#include <stdarg.h>

#include <kerrow/kw_types.h>
#include <kerrow/project.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Records of other families, only passed through here. */
struct RenderItem;
typedef struct SlideMedia SlideMedia;

/*
 * One frame handed to the preview video callback and the encode callback, 32 bytes.
 * flags: 1 paused or a media was not ready (export threads always pass 1),
 *        2 empty end-of-loop marker, 4 re-rendered after a refresh, rebuild or seek to 0.
 * render_list: first layer of the frame, bottom first; null when nothing is drawn.
 * The host may read the frame and its layers only during the callback.
 */
typedef struct SlideFrame {
    int64_t dispatching_time; /* timeline time of the frame, microseconds */
    int32_t flags;
    int32_t reserved0;
    int64_t reserved1;
    struct RenderItem *render_list;
} SlideFrame;

/*
 * Filled by the load-image and load-big-image callbacks, 40 bytes.
 * Mode 0 (report the size): the engine zero-fills the record and reads the first four
 * fields. Mode 1 (deliver pixels): the engine fills the first five and reads width,
 * height, buffer_size, pixels and alpha. Pixels are 32-bit, blue first, allocated by the
 * host with apiMallocMem.
 */
typedef struct SlideLoadImageInfo {
    int32_t source_width;
    int32_t source_height;
    int32_t width;
    int32_t height;
    int32_t pixel_format; /* SlidePixelFormat; the engine asks SLIDE_PIX_HOST_BGRA */
    int32_t buffer_size;  /* bytes */
    void *pixels;
    int32_t alpha;        /* the picture uses its alpha channel */
    int32_t reserved;
} SlideLoadImageInfo;

/* Filled by the load-video callback, 64 bytes; the engine zero-fills it first. */
typedef struct SlideLoadVideoInfo {
    int64_t duration;  /* microseconds */
    int32_t reserved0;
    int32_t width;
    int32_t height;
    uint8_t reserved1[28];
    int32_t rotation;              /* degrees */
    int32_t max_input_buffer_size; /* for decoding into host surfaces */
    int32_t has_audio;
    int32_t reserved2;
} SlideLoadVideoInfo;

/* Per-project host callbacks; the user value registered beside each is passed back last. */
/* code: SlidePlayMessage; the second argument is always 0. */
typedef void (*SlideMsgCallback)(int code, int zero, void *user);
/* One preview frame (null once after an error); the result is the host's render-failed flag. */
typedef int (*SlidePreviewVideoCallback)(SlideFrame *frame, void *user);
/* Interleaved 16-bit PCM of the preview mix. */
typedef void (*SlidePreviewAudioCallback)(int byte_count, const int16_t *pcm, void *user);
/* source: the media or the path to read; mode 0 report the size, 1 deliver pixels. Above 0 on success. */
typedef int (*SlideLoadImageCallback)(void *source, int mode, SlideLoadImageInfo *info, void *user);
/* Asks for a picture at full size (mode is 1). Above 0 on success. */
typedef int (*SlideLoadBigImageCallback)(SlideMedia *media, int mode, SlideLoadImageInfo *info, void *user);
/* Describes a video file for the engine; path is UTF-8. */
typedef int (*SlideLoadVideoCallback)(const char *path, SlideLoadVideoInfo *info, void *user);
/* One export frame to encode; kind is SLIDE_PIX_RGBA or SLIDE_PIX_HOST_SURFACE. Negative aborts the export. */
typedef int (*SlideEncodeFrameCallback)(SlideFrame *frame, int kind, int width, int height, void *buffer,
                                        void *user);
/* A host surface of the media with this id is no longer used. */
typedef void (*SlideCloseSurfaceCallback)(int surface_id, void *user);

/* FFmpeg's log callback form: every log line of the library and of FFmpeg. */
typedef void (*SlideLogCallback)(void *avcl, int level, const char *fmt, va_list args);

/* Process-wide host replacements for the built-in image routines (no user value; null: built-in). */
/* transparency 0 to 100 */
typedef void (*OverlayRGB32Callback)(int dst_w, int dst_h, void *dst, int src_w, int src_h, const void *src,
                                     int x, int y, int transparency);
/* the last two arguments are 0; the result is the operation's result */
typedef int (*OverlayRGB32ExCallback)(int dst_w, int dst_h, void *dst, float x, float y, float w, float h,
                                      int src_w, int src_h, const void *src, float sx, float sy, float sw,
                                      float sh, int zero1, int zero2);
/* above 0 on success */
typedef int (*StretchRGB32Callback)(int in_w, int in_h, const void *in, int out_w, int out_h, void *out);
/* angle in degrees */
typedef void (*StretchRGB32AndRotateCallback)(int src_w, int src_h, const void *src, int angle, int flip,
                                              int dst_w, int dst_h, void *dst);
/* rewrites the percentage (0 to 100) in place */
typedef void (*InterpolationCallback)(float *percent, int curve_id);

/*
 * Project settings. Each returns 1, or a negative code of kind SLIDE_ERR_BAD_ARGUMENT for a
 * null handle or a value outside its range (the value is then not stored and the last-error
 * word is not written). Names longer than their field (codec, preset and profile names 31
 * bytes, the output path 1023 bytes) are refused, never cut.
 */
KW_API int apiSetProbesize(SlideContext *ctx, int bytes);
KW_API int apiSetMsgCallbak(SlideContext *ctx, SlideMsgCallback cb, void *user);
/* SlidePlayStatus; 0 for a null handle */
KW_API int apiGetSlidePlayStatus(SlideContext *ctx);
KW_API int apiSetLoadImageCallback(SlideContext *ctx, SlideLoadImageCallback cb, void *user);
KW_API int apiSetLoadBigImageCallback(SlideContext *ctx, SlideLoadBigImageCallback cb, void *user);
KW_API int apiSetLoadVideoCallback(SlideContext *ctx, SlideLoadVideoCallback cb, void *user);
/* null callbacks are stored */
KW_API int apiSetPreviewCallback(SlideContext *ctx, SlidePreviewVideoCallback video,
                                 SlidePreviewAudioCallback audio, void *user);
KW_API int apiSetEncodeCallback(SlideContext *ctx, SlideEncodeFrameCallback cb, void *user);
KW_API void apiSetCloseSurfaceCallback(SlideContext *ctx, SlideCloseSurfaceCallback cb, void *user);
KW_API int apiSetDecoderSurfaceCallback(SlideContext *ctx, int value);
KW_API int apiSetEncoderSurfaceCallback(SlideContext *ctx, int value);
/* stores at most 4 */
KW_API int apiSetTasksThreads(SlideContext *ctx, int count);
KW_API int apiSetVideoEncodeUseCache(SlideContext *ctx, int mode);
KW_API int apiSetSoftwareDecodeSize(SlideContext *ctx, int area);
/* SLIDE_ERR_NO_MEMORY when the copy cannot be made (the old text is gone then) */
KW_API int apiSetDescription(SlideContext *ctx, const char *text);
KW_API int apiSetFrameSize(SlideContext *ctx, int width, int height);
/* a negative top is accepted */
KW_API int apiSetFrameAppendBlackSize(SlideContext *ctx, int left, int top, int right, int bottom);
KW_API int apiSetFrameAspect(SlideContext *ctx, double aspect);
/* kbit/s */
KW_API int apiSetVideoBitrate(SlideContext *ctx, int kbps);
KW_API int apiSetVideoCodec(SlideContext *ctx, const char *name);
KW_API int apiSetX264Preset(SlideContext *ctx, const char *name);
KW_API int apiSetVideoProfile(SlideContext *ctx, const char *name);
/* seconds */
KW_API int apiSetKeyFrameTime(SlideContext *ctx, double seconds);
KW_API int apiSetOptimizeForNet(SlideContext *ctx);
/* 1 to 60 */
KW_API int apiSetGifFps(SlideContext *ctx, double fps);
KW_API int apiSetPreviewFps(SlideContext *ctx, double fps);
KW_API int apiSetGifRepeat(SlideContext *ctx);
/* 1 to 100, stored only */
KW_API int apiSetWebPQuality(SlideContext *ctx, int quality);
/* bit/s, 1 to 644000 */
KW_API int apiSetAudioBitrate(SlideContext *ctx, int bps);
/* 1 to 6 */
KW_API int apiSetAudioChannels(SlideContext *ctx, int channels);
/* Hz, 1 to 48000 */
KW_API int apiSetAudioSamples(SlideContext *ctx, int rate);
KW_API int apiSetAudioCodec(SlideContext *ctx, const char *name);
/* UTF-8 */
KW_API int apiSetOutPath(SlideContext *ctx, const char *path);
/* MiB, above 0 */
KW_API int apiSetFreeSpaceSize(SlideContext *ctx, double mib);
/* microseconds; a negative start is stored as 0 */
KW_API int apiSetLimitOutTime(SlideContext *ctx, int64_t start, int64_t end);
KW_API int apiEditMediaUseAgentProcess(SlideContext *ctx);
KW_API int apiSetSlideRecyleToAudio(SlideContext *ctx);
KW_API int apiSetCloseDecoderThreadMode(SlideContext *ctx, int mode);
/* stored only */
KW_API int apiPrevewSetFrameSizePerBuffer(SlideContext *ctx, int count);
KW_API int apiPreviewEnableRecycle(SlideContext *ctx, int on);
/* 1; 0 for a null handle */
KW_API int apiEnableHWDecoder(SlideContext *ctx, int enable);
KW_API int apiEnableHWEncoder(SlideContext *ctx, int enable);

/*
 * Closes every decoder of the project that decodes into host surfaces, so that the host
 * can release its surfaces; the media reopen at the next frame. Not while playing.
 */
KW_API int apiCloseAllHWDecoder(SlideContext *ctx);

/* Process-wide: apply to every project and tool from the next operation on. */
KW_API void apiSetSupportHWCodecMaxCount(int count);
KW_API void apiSetLogCallback(SlideLogCallback cb);
KW_API void apiSetOverlayRGB32Callback(OverlayRGB32Callback cb);
KW_API void apiSetOverlayRGB32ExCallback(OverlayRGB32ExCallback cb);
KW_API void apiSetStretchRGB32Callback(StretchRGB32Callback cb);
KW_API void apiSetStretchRGB32AndRotateCallback(StretchRGB32AndRotateCallback cb);
KW_API void apiSetInterpolationCallback(InterpolationCallback cb);
/* Accepted for compatibility; they have no effect. */
KW_API void apiSetVideoFilterCallback(void *cb);
KW_API void apiSetOverlayRGB32ExCommonCallback(void *cb);

#ifdef __cplusplus
}
#endif

#endif
