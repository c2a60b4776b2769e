// Control of a running export from other host threads (pause, resume, progress, stop)
// and the rescaling of the timeline to a new speed.
#include <kerrow/export.h>

#include "common/common.h"
#include "compositor/compositor.h"
#include "media/media.h"
#include "slide/export_driver.h"
#include "slide/slide_context.h"
#include "slide/slide_run.h"

namespace {

// The export's pause and resume are not the preview's: a preview keeps its own pause
// clock and parking, which these calls would bypass.
bool PreviewRuns(SlideContext *ctx) {
    SlideRunHold hold(ctx);
    return hold.Active() == SLIDE_RUN_PREVIEW;
}

}  // namespace

KW_API int apiEditMediaPause(SlideContext *ctx) {
    if (!ctx || PreviewRuns(ctx)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->play_status.store(SLIDE_STATUS_PAUSED);
    return 1;
}

KW_API int apiEditMediaContinue(SlideContext *ctx) {
    if (!ctx || PreviewRuns(ctx)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ctx->play_status.store(SLIDE_STATUS_PLAYING);
    return 1;
}

KW_API int apiEditProgress(SlideContext *ctx) { return ctx ? ctx->edit_progress.load() : 0; }

KW_API int apiStopEdit(SlideContext *ctx) {
    if (!ctx) return 0;
    ctx->stop.store(1);
    ctx->play_status.store(SLIDE_STATUS_STOPPED);
    // The encoder is not aborted here: the video thread sees stop at its next frame and
    // ends the video, so the writers finish the file with every frame rendered so far.
    return 1;
}

KW_API int apiSetPrevewSpeed(SlideContext *ctx, double speed) {
    if (!ctx || !(speed > 0)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // Every time of the timeline changes: never under a run that walks it.
    SlideRunHold hold(ctx);
    if (hold.on_run_thread() || hold.Active() != SLIDE_RUN_NONE) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ExportRescaleTimeline(ctx, speed);
    return 1;
}

void ExportRescaleTimeline(SlideContext *ctx, double speed) {
    const double old = ctx->preview_speed > 0 ? ctx->preview_speed : 1.0;
    auto scale = [&](int64_t v) { return static_cast<int64_t>(static_cast<double>(v) * old / speed); };
    for (SlideGroup *g = ctx->group_list.load(); g; g = g->next.load()) {
        g->start.store(scale(g->start.load()));
        g->end.store(scale(g->end.load()));
        g->tail.store(scale(g->tail.load()));
        g->layer.fade_in = scale(g->layer.fade_in);
        g->layer.fade_out = scale(g->layer.fade_out);
        for (SlideGroupElement *e = g->elements.load(); e; e = e->next.load()) {
            e->timeline_start = scale(e->timeline_start);
            e->timeline_end = scale(e->timeline_end);
            if (e->layer_context) apiFilterSetSpeed(e->layer_context, speed);
        }
        if (g->layer_context) apiFilterSetSpeed(g->layer_context, speed);
    }
    for (AudioMedia *a = ctx->audio_media_list.load(); a; a = a->next.load()) {
        a->timeline_start.store(scale(a->timeline_start.load()));
        a->timeline_end.store(scale(a->timeline_end.load()));
    }
    ctx->totaltime.store(scale(ctx->totaltime.load()));
    ctx->preview_speed = speed;
}
