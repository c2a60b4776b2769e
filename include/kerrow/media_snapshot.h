/*
 * kerrow media engine: snapshots of one media file (picture, animated WebP or video)
 * without a project.
 */
#ifndef KERROW_MEDIA_SNAPSHOT_H
#define KERROW_MEDIA_SNAPSHOT_H

#include <kerrow/kw_types.h>
#include <kerrow/media_info.h>

/* One open file: the handle that MediaOpen returns. */
typedef struct MediaCtx MediaCtx;

/* Fills `buffer` (width x height x 4 bytes, BGRA) with the current picture of the
 * surface decoder identified by `surface_id`, turned by `rotation` degrees. Its result
 * is not read. */
typedef int (*MediaLoadDataCallBack)(int64_t surface_id, int rotation, int width, int height, void *buffer,
                                     void *user);
/* Polled while a snapshot decodes: non-zero ends the decoding and delivers the frame
 * decoded so far. */
typedef int (*MediaInterruptCallback)(void *opaque);

/* Opens a picture (".jpg", ".jpeg", ".png", ".bmp"; kept in the image cache), a WebP
 * file or any media file FFmpeg reads (UTF-8 path of at most 1023 bytes). Null for a path
 * without an extension, too long, or a file that cannot be read. */
KW_API MediaCtx *MediaOpen(const char *path);
/* Copies the stream records read at open (for pictures and WebP only the video size);
 * either pointer may be null. 1, or a negative code for a null handle. */
KW_API int MediaGetInfo(MediaCtx *ctx, MediaAudioInfo *audio, MediaVideoInfo *video);
/* Duration in microseconds; 0 for pictures, WebP files and a null handle. */
KW_API int64_t MediaGetDuration(MediaCtx *ctx);

/* Setters: 1, or a negative code for a null handle. They take effect at the next
 * snapshot; the surface settings must come before the first snapshot of a video. */
KW_API int MediaSetInterrupt(MediaCtx *ctx, MediaInterruptCallback callback, void *opaque);
KW_API int MediaSetMaxInputBufferSize(MediaCtx *ctx, int size);
/* Non-zero selects the surface decoders for H.264 and MPEG-4 part 2 (when present). */
KW_API int MediaSetDecoderSurfaceCallback(MediaCtx *ctx, int surface_value);
KW_API int MediaSetLoadDataCallBack(MediaCtx *ctx, MediaLoadDataCallBack callback, void *user);
/* Accurate snapshots keep the frames decoded before their target for later requests
 * that step backwards. */
KW_API int MediaUseCacheMode(MediaCtx *ctx);
/* Video snapshots are delivered as YUV420P (width x height x 3 / 2 bytes: Y, U, V). */
KW_API int MediaUserYUV420P(MediaCtx *ctx);
/* Limit of the frame cache in MiB. */
KW_API int MediaSetMaxCacheSize(MediaCtx *ctx, int mib);
/* Above 0: a request past the last frame answers kind 15 (SLIDE_ERR_BEYOND_END) instead
 * of the last frame. */
KW_API int MediaSetMoreTrialerTimeNotifyStauts(MediaCtx *ctx, int status);

/* The picture at *time (microseconds) scaled to width x height into `buffer` (BGRA:
 * width x height x 4 bytes; YUV420P: width x height x 3 / 2). accurate 0 gives the first
 * frame after a seek to a key frame, non-zero the first frame at or after the time.
 * *time == INT64_MIN gives the next frame and writes its time back. 1 or a negative code:
 * kind 17 for bad arguments or a file without video, 15 past the last frame once it is
 * known, 20 no decoder, 7 decoder open failure, 16 memory, 21 scaling, 11 no frame. */
KW_API int MediaSnapshot(MediaCtx *ctx, int64_t *time, int width, int height, uint8_t *buffer, int accurate);
/* 1 when the video decodes into host surfaces; 0 otherwise and for a null handle. */
KW_API int MediaIsOpaqe(MediaCtx *ctx);
/* Stops the key-frame scan, frees the handle; 1, or a negative code for a null handle. */
KW_API int MediaClose(MediaCtx *ctx);

#endif
