/*
 * kerrow media engine: joining clips into one file by stream copy.
 */
#ifndef KERROW_MEDIA_JOIN_H
#define KERROW_MEDIA_JOIN_H

#include <kerrow/kw_types.h>

/* A join: the handle that MediaJoinCreate returns. */
typedef struct MediaJoinContext MediaJoinContext;

/* A new join with no clips, or null when memory is short. */
KW_API MediaJoinContext *MediaJoinCreate(void);
/* Appends a clip (UTF-8 path of at most 2047 bytes) with an optional cut window in
 * microseconds: time_start 0 or below is the clip's start, time_end 0 (or beyond the
 * clip's length) its end. 1, or a negative code for a null handle or a null, empty or
 * too long path. */
KW_API int MediaJoinAddMediaClip(MediaJoinContext *ctx, const char *path, int64_t time_start, int64_t time_end);
/* Copies the clips, in the order added, into `out_path` (UTF-8, at most 1023 bytes; the
 * container follows its extension) and returns when the file is written: 1 when it is
 * complete or the run was stopped (the file then holds what was copied so far), a
 * negative code otherwise (kind 13 when a packet or the trailer could not be written). The
 * output takes at most one video and one audio stream from the first clip; a kind of
 * stream that any clip lacks is left out. Cuts start at the key frame before the start. */
KW_API int MediaJoinStart(MediaJoinContext *ctx, const char *out_path);
/* Asks a running MediaJoinStart to finish the file with what it has; 1 (also for null). */
KW_API int MediaJoinStop(MediaJoinContext *ctx);
/* Progress of the run in percent (0 to 100) from the video written; 0 for a null handle
 * and for a join without video. */
KW_API int MediaJoinGetProgress(MediaJoinContext *ctx);
/* Stops a running join, waits until MediaJoinStart has returned, and frees the handle; 1. */
KW_API int MediaJoinClose(MediaJoinContext *ctx);

#endif
