// The thread that opens a project's upcoming audio tracks ahead of the mixing thread.
#include "slide/audio_pre_open.h"

#include <pthread.h>

#include <cstdint>

#include "audio/audio_track.h"
#include "common/common.h"
#include "slide/slide_context.h"

namespace {

// Opens the audio tracks that are nearly due, in one pass over the list per thread.
// audio_open_running keeps two passes from overlapping, and each start joins the pass before it.
constexpr int64_t kPreOpenAheadUs = 2000000;

}  // namespace

bool AudioTrackDueForPreOpen(const AudioMedia *t, int64_t clock) {
    if (t->failed.load() || t->decoder.load()) return false;
    const int64_t ahead = t->timeline_start.load() - clock;
    // With `clock` at 5000000, a start at 7000000 is due, 7000001 is too far off and 4999999 has
    // already begun.
    return ahead >= 0 && ahead <= kPreOpenAheadUs;
}

void *ThreadPreOpenAudio(void *project) {
    auto *ctx = static_cast<SlideContext *>(project);
    for (AudioMedia *t = ctx->audio_media_list.load(); t; t = t->next.load()) {
        if (ctx->stop.load() || ctx->audio_list_clearing.load()) break;
        if (!AudioTrackDueForPreOpen(t, ctx->audio_clock.load())) continue;
        // A failed open ends the pass; later tracks wait for another start.
        if (SlideOpenAudio(ctx, t) != 1) break;
    }
    ctx->audio_open_running.store(0);
    return nullptr;
}

int SlideStartPreOpenAudio(SlideContext *ctx) {
    if (!ctx) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (ctx->audio_open_running.load()) return 0;  // one at a time
    SlideJoinThread(ctx->audio_open_pid);
    // Raised before the thread exists: set afterwards, it could overwrite the clear of a quick
    // pass and block later starts.
    ctx->audio_open_running.store(1);
    pthread_t pid;
    if (pthread_create(&pid, nullptr, ThreadPreOpenAudio, ctx) != 0) {
        ctx->audio_open_running.store(0);
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    ctx->audio_open_pid = pid;
    return 1;
}
