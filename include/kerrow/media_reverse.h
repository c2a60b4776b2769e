/*
 * kerrow media engine: writing a clip played backwards into a new file.
 *
 * Create a handle, set the input, the cut range, the output and the encoding settings,
 * then call apiMediaReverseEncode, which blocks until the file is written. From another
 * thread the host may read the progress or stop the run. apiMediaReverseClose frees
 * the handle.
 *
 * Every call takes the handle first and returns 1 on success, or a negative code (kind
 * 17 for no handle or a bad argument). Nothing is stored in the last-error word.
 */
#ifndef KERROW_MEDIA_REVERSE_H
#define KERROW_MEDIA_REVERSE_H

#include <kerrow/kw_types.h>
#include <kerrow/media_snapshot.h>

/* A reverse run: the handle that apiMediaReverseCreate returns. */
typedef struct MediaReverseContext MediaReverseContext;

/* What happens to the audio beside the reversed pictures. */
typedef enum MediaReverseAudioMode {
    MEDIA_REVERSE_AUDIO_NONE = 0,     /* no audio */
    MEDIA_REVERSE_AUDIO_FORWARD = 1,  /* the audio of the range, forward */
    MEDIA_REVERSE_AUDIO_REVERSED = 2  /* the audio reversed (the default) */
} MediaReverseAudioMode;

/* A new handle with the audio reversed, or null when memory is short. */
KW_API MediaReverseContext *apiMediaReverseCreate(void);
/* Chooses the fast path: the video packets of the range are copied in reverse order
 * without decoding, and no audio is written. The result plays only when every video
 * packet decodes on its own (intra-only video). */
KW_API int apiMediaReverseUseFast(MediaReverseContext *ctx);
/* The clip to reverse (UTF-8, at most 2047 bytes); a null, empty or too long path is
 * refused. */
KW_API int apiMediaReverseSetInputFile(MediaReverseContext *ctx, const char *path);
/* The range in microseconds; an end of 0 is the end of the media. */
KW_API int apiMediaReverseSetCutTime(MediaReverseContext *ctx, int64_t start, int64_t end);
/* For surface decoding: the input buffer size handed to the surface decoder. */
KW_API int apiMediaReverseSetMaxInputBufferSize(MediaReverseContext *ctx, int32_t size);
/* Non-zero: the video is decoded into host surfaces identified by this value. */
KW_API int apiMediaReverseSetDecoderSurfaceCallback(MediaReverseContext *ctx, int64_t surface_value);
/* For surface decoding: the callback that copies a decoded surface into a picture. */
KW_API int apiMediaReverseSetLoadDataCallBack(MediaReverseContext *ctx, MediaLoadDataCallBack callback, void *user);
/* Limit of the decoded-frame cache in MiB; 0 or less keeps the reader's default. */
KW_API int apiMediaReverseSetMaxCacheSize(MediaReverseContext *ctx, int32_t mib);
/* Output size; a side of 0 or less takes the source's. Both sides are made even; a
 * size that ends below 1, or whose 32-bit picture would not fit in 2^31 bytes, makes
 * apiMediaReverseEncode fail with kind 17. */
KW_API int apiMediaReverseSetOutputSize(MediaReverseContext *ctx, int32_t width, int32_t height);
/* The file to write (UTF-8, at most 2047 bytes; the encoder takes at most 1023); its
 * extension chooses the container. A null, empty or too long path is refused. */
KW_API int apiMediaReverseSetOutputPath(MediaReverseContext *ctx, const char *path);
/* Output frame rate, kept within 8.0 to 30.0; unset, the source's (24 when it states
 * none, at most 30). */
KW_API int apiMediaReverseSetFps(MediaReverseContext *ctx, double fps);
/* Video bit rate in kb/s; unset, the source's within 500 to 100000. */
KW_API int apiMediaReverseSetVideoBitrate(MediaReverseContext *ctx, int32_t kbps);
/* Video codec name (at most 35 bytes); null or empty keeps the encoder's choice. */
KW_API int apiMediaReverseSetVideoEncoder(MediaReverseContext *ctx, const char *name);
/* Encoder threads (at most 4 are used); 0 keeps the encoder's choice. */
KW_API int apiMediaReverseSetEnocdeThreads(MediaReverseContext *ctx, int32_t count);
/* A MediaReverseAudioMode; modes other than 0 and 1 reverse the audio. */
KW_API int apiMediaReverseSetAudioMode(MediaReverseContext *ctx, int32_t mode);
/* Output audio channels, taken when 1 to 6 (2 when unset). */
KW_API int apiMediaReverseSetAudioChannels(MediaReverseContext *ctx, uint32_t channels);
/* Output sample rate, taken when 8000 to 48000 Hz (44100 when unset). */
KW_API int apiMediaReverseSetAudioSamples(MediaReverseContext *ctx, uint32_t rate);
/* Output audio bit rate in kb/s, taken (as a whole number) when 16 to 664; unset, the
 * source's, at least 16 kb/s. */
KW_API int apiMediaReverseSetAudioBitrate(MediaReverseContext *ctx, float kbps);
/* Audio codec name (at most 31 bytes); null or empty keeps the encoder's choice. */
KW_API int apiMediaReverseSetAudioEncoder(MediaReverseContext *ctx, const char *name);
/* Writes the output and returns when it is finished: 1, or the first error of the run
 * (kind 3: the input cannot be read; 11: no picture could be taken; 16: memory or a
 * thread that could not start; 17: bad settings; the encoder's codes, kind 13 among
 * them when the file could not be finished). A stopped run returns 1 unless an error
 * was recorded; its file holds what was written so far. Refused (kind 17) while
 * another encode of the same handle runs. */
KW_API int apiMediaReverseEncode(MediaReverseContext *ctx);
/* Progress of the run in percent, 0 to 100 (0 for no handle). */
KW_API double apiMediaReverseGetProgress(MediaReverseContext *ctx);
/* Asks a running encode to finish the file with what it has; 1. */
KW_API int apiMediaReverseStop(MediaReverseContext *ctx);
/* Stops a running encode, waits until it has returned, and frees the handle; 1. */
KW_API int apiMediaReverseClose(MediaReverseContext *ctx);

#endif
