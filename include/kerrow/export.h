/*
 * kerrow media engine: rendering a project to a file, and the control of a running render.
 */
#ifndef KERROW_EXPORT_H
#define KERROW_EXPORT_H

#include <kerrow/kw_types.h>

typedef struct SlideContext SlideContext;

/*
 * Renders the project to the path set with apiSetOutPath and blocks until it is written.
 * The kind of output follows the extension: ".mp3", ".m4a", ".m4r", ".aac", ".wav" audio
 * only (also any path when the project has no media or no groups), ".gif" an animated GIF,
 * ".webp" an animated WebP (lossy at apiSetWebPQuality, each frame shown until the next),
 * ".png", ".jpg", ".bmp" the first frame with layers as a still picture, anything else a
 * video through the encoder (stream copy when the first element's media is marked for
 * quick output). With an encode callback (apiSetEncodeCallback) the host renders every
 * frame's layers: into the engine's buffer (SLIDE_PIX_RGBA, frame size), or into its own
 * surface when it also set an encoder surface (SLIDE_PIX_HOST_SURFACE; not available
 * with this FFmpeg: kind 20); instants without layers up to the last group's end are
 * black frames then. 1 on success, or a negative code: kind 17 bad project or path, an
 * encoder surface without an encode callback, or another run of the project (a preview,
 * an export, the thread of rendered timeline snapshots); 19 not
 * enough free space, 16 memory or thread, 3 stream-copy source, a negative result of the
 * encode callback, or the failure of the run.
 */
KW_API int apiEditMedia(SlideContext *ctx);
/* Pause and resume a running render: 1; kind 17 for a null project. */
KW_API int apiEditMediaPause(SlideContext *ctx);
KW_API int apiEditMediaContinue(SlideContext *ctx);
/* Progress of the running or last render, per mille (0 to 1000); 0 for a null project. */
KW_API int apiEditProgress(SlideContext *ctx);
/* Asks a running render to stop; the file written so far is finished. 1; 0 for null. */
KW_API int apiStopEdit(SlideContext *ctx);
/* Rescales every time of the timeline from the current speed to `speed`; 1; kind 17 for
 * a null project or a speed that is not above 0. Not while a preview or render runs. */
KW_API int apiSetPrevewSpeed(SlideContext *ctx, double speed);

#endif
