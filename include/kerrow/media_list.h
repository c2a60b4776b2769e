/*
 * kerrow media engine: the media of a project (pictures, videos, animated images,
 * cameras, host pixel buffers, placeholders and aliases) and their settings.
 *
 * A media is only described when it is added: the file is probed for its type, size,
 * rotation and duration, but no decoder is opened and no pixels are loaded (except
 * the private copy of a host pixel buffer). The project owns every media until
 * apiClearMedia or apiCloseMediaEditor; the handles are plain pointers into it.
 *
 * Results: 1 on success, else -((site << 16) | kind) with a SlideErrorKind. Calls
 * that return a handle return null on failure with the code in the last-error word
 * (apiSlideGetLastError). Times are microseconds.
 */
#ifndef KERROW_MEDIA_LIST_H
#define KERROW_MEDIA_LIST_H

#include <kerrow/kw_types.h>
#include <kerrow/project.h>
#include <kerrow/settings.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An effect list node (see kerrow/layer.h), only passed through here. */
struct FilterEffect;

/*
 * One crop key frame of a media's clip list, 32 bytes: from `time` on the crop moves
 * towards this rectangle (source pixels; all zero: the whole picture).
 */
typedef struct SlideClipKeyFrame {
    float left, top, right, bottom;
    int64_t time;        /* microseconds */
    int32_t interpolate; /* non-zero: interpolate towards the next key frame */
    int32_t reserved;
} SlideClipKeyFrame;

/* Asked for every frame of a camera media: fill `buffer` with width x height 32-bit
 * pixels (blue first). Below 1 when no frame is ready. */
typedef int (*SlideCameraDataCallback)(void *buffer, int width, int height, void *user);

/*
 * Adds a media file (UTF-8 path of at most 2047 bytes) or one of the placeholder names
 * "Main_Picture", "Main_Video", "Group_Video" (exact case). cut_end 0 plays to the end;
 * a start above 0 needs an end. The type is decided from the extension and by probing
 * (the load-video callback, else the file). Kind 17 for bad arguments, kind 3 when the
 * file cannot be probed and kind 2 when the load-image callback cannot size a picture
 * (both copy the path for apiGetLoadFailedFilePath).
 */
KW_API SlideMedia *apiAddMediaSource(SlideContext *ctx, const char *path, int64_t cut_start, int64_t cut_end);
/* A media over a private copy of the host's pixels (byte_size bytes, at least
 * width x 4 x height are held). pixel_code: SlidePixelFormat of the pixels. */
KW_API SlideMedia *apiAddMediaSource2(SlideContext *ctx, int width, int height, int pixel_code, int byte_size,
                                      const void *pixels);
/* A camera media whose frames come from `cb`; `source` must not be null (it is not kept). */
KW_API SlideMedia *apiAddMediaCamera(SlideContext *ctx, void *source, int width, int height,
                                     SlideCameraDataCallback cb, void *user);
/* A second visual use of a media: shown through the media it stands for. */
KW_API SlideMedia *apiAddVisualMedia(SlideContext *ctx, SlideMedia *media);
/* An alias that shows the frames another media already decoded. */
KW_API SlideMedia *apiDumpMediaSource(SlideContext *ctx, SlideMedia *media);

/*
 * Removes a media and frees everything it holds. Refused (kind 17) while an element,
 * an alias, a layer mask or a blend leaf still points at it: remove those first.
 */
KW_API int apiClearMedia(SlideContext *ctx, SlideMedia *media);

/*
 * Settings of one media. Each takes the project and a media of its list (kind 17 for a
 * null or unknown handle) and returns 1 unless said otherwise.
 */
/* end 0 keeps the play length; an end below the start is refused */
KW_API int apiSetMediaCutTime(SlideContext *ctx, SlideMedia *media, int64_t start, int64_t end);
KW_API int apiSetMediaResourceId(SlideContext *ctx, SlideMedia *media, int id);
/* The id passed in every layer of the media; 0 for null handles. For "Group_Video" the
 * index of the group that shows it. */
KW_API int apiGetMediaResourceId(SlideContext *ctx, SlideMedia *media);
KW_API int apiSetMediaTryBigImage(SlideContext *ctx, SlideMedia *media, int flag);
/* libavfilter description for the decoder; null or empty removes it */
KW_API int apiSetMediaVideoFFmpegFilter(SlideContext *ctx, SlideMedia *media, const char *filter);
/* The media keeps its own copy of the list; null removes it. Kind 16 when no copy can be made. */
KW_API int apiSetMediaVideoFilter(SlideContext *ctx, SlideMedia *media, struct FilterEffect *list);
/* The media's own copy of its effect list (valid until the next change), or null. */
KW_API struct FilterEffect *apiGetMediaVideoFilter(SlideContext *ctx, SlideMedia *media);
/* degrees, clockwise */
KW_API int apiSetMediaRotateAngle(SlideContext *ctx, SlideMedia *media, int degrees);
/* bit 0 horizontal, bit 1 vertical */
KW_API int apiSetMediaFlip(SlideContext *ctx, SlideMedia *media, int bits);
/* Not supported: always kind 20. */
KW_API int apiSetMediaClipRect(SlideContext *ctx, SlideMedia *media, float left, float top, float right,
                               float bottom);
/* The media keeps a copy of `count` key frames; none removes the list. */
KW_API int apiSetMediaClipList(SlideContext *ctx, SlideMedia *media, int count, const SlideClipKeyFrame *frames);
/* SLIDE_PIX_BGRA or SLIDE_PIX_NV12; anything else is kind 17 */
KW_API int apiSetMediaOutpuPixFmt(SlideContext *ctx, SlideMedia *media, int code);
KW_API int apiSetMediaPlaySpeed(SlideContext *ctx, SlideMedia *media, double speed);
KW_API int apiSetMediaFrameInterpolation(SlideContext *ctx, SlideMedia *media, int flag);
/* export the media by stream copy */
KW_API int apiSetMediaQuickOuput(SlideContext *ctx, SlideMedia *media);
/*
 * The media's current picture scaled into `buffer` (out_width x out_height 32-bit pixels,
 * blue first). Kind 17 for a null buffer, sizes below 1 or a media without a picture.
 */
KW_API int apiGetMediaSnapshot(SlideContext *ctx, SlideMedia *media, int out_width, int out_height, void *buffer);
/* A host value pair carried into every layer of the media (the engine never calls it). */
KW_API int apiSetMediaUserDraw(SlideContext *ctx, SlideMedia *media, void *callback, void *user);
KW_API int apiSetMediaRepeat(SlideContext *ctx, SlideMedia *media);
KW_API int apiSetMediaRepeat2(SlideContext *ctx, SlideMedia *media, int value);
/* curve id handed to the interpolation hook for the media time */
KW_API int apiSetMediaTimeMappingMode(SlideContext *ctx, SlideMedia *media, int curve_id);
/* Accepted without effect. */
KW_API int apiSetMediaDecodeToStartFrame(SlideContext *ctx, SlideMedia *media, int flag);
KW_API int apiSetMediaBlockFlag(SlideContext *ctx, SlideMedia *media, int flag);
/* The media keeps a copy of `count` points; none removes the curve. */
KW_API int apiSetMediaCurveRate(SlideContext *ctx, SlideMedia *media, const SpeedCurvePoint *points, int count);
/* deliver the first frame at once */
KW_API int apiSetMediaPrePreview(SlideContext *ctx, SlideMedia *media);

#ifdef __cplusplus
}
#endif

#endif
