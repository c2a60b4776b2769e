// Projects, media, groups and elements that the open, release and decode-ahead tests
// build by hand.
#pragma once

#include <gtest/gtest.h>

#include <kerrow/project.h>

#include <cstring>
#include <string>

#include "common/common.h"
#include "slide/slide_context.h"
#include "slide/slide_media_list.h"
#include "support/handles.h"
#include "support/support.h"

namespace opentest {

using kwtest::Kind;

// A project closed (threads joined, everything freed) when the test leaves.
struct Project {
    SlideContext *ctx = apiCreateSlide();
    Project() {
        EXPECT_NE(ctx, nullptr);
#if defined(__SANITIZE_THREAD__)
        if (ctx) ctx->tasks_threads = 1;  // FFmpeg's own threads are not instrumented
#endif
    }
    ~Project() {
        if (ctx) apiCloseMediaEditor(ctx);
    }
    Project(const Project &) = delete;
    Project &operator=(const Project &) = delete;
    SlideContext *operator->() const { return ctx; }
};

// A media of `type` on the project's list, as the media calls leave it.
inline SlideMedia *AddMedia(SlideContext *ctx, int type, const std::string &path = "") {
    SlideMedia *m = SlideMediaNew();
    m->type = type;
    snprintf(m->path, sizeof(m->path), "%s", path.c_str());
    m->speed = 1.0;
    m->pending_seek_time = -1;
    m->decoder_output_format = kSlideDecodeNV12;
    m->last_delivered_time = kSlideNoFrameTime;
    SlideAppendMedia(ctx, m);
    return m;
}

// A group appended to `parent`'s children, or to the top level for null.
inline SlideGroup *AddGroup(SlideContext *ctx, SlideGroup *parent, int64_t start, int64_t end) {
    SlideGroup *g = SlideGroupNew();
    g->start.store(start);
    g->end.store(end);
    g->parent = parent;
    if (parent) {
        SlideGroup **link = nullptr;
        SlideGroup *c = parent->children.load();
        if (!c) {
            parent->children.store(g);
        } else {
            while (c->next.load()) c = c->next.load();
            c->next.store(g);
        }
        (void)link;
    } else {
        SlideGroup *trail = ctx->group_list_trail.load();
        if (trail) trail->next.store(g);
        else ctx->group_list.store(g);
        ctx->group_list_trail.store(g);
    }
    return g;
}

inline SlideGroupElement *AddElement(SlideGroup *g, SlideMedia *m, int64_t start, int64_t end) {
    SlideGroupElement *e = SlideGroupElementNew();
    e->media = m;
    e->timeline_start = start;
    e->timeline_end = end;
    if (m) m->use_count.fetch_add(1);
    SlideGroupElement *c = g->elements.load();
    if (!c) {
        g->elements.store(e);
    } else {
        while (c->next.load()) c = c->next.load();
        c->next.store(e);
    }
    return e;
}

// A ready picture media holding a buffer counted in the budget.
inline SlideMedia *ReadyPicture(SlideContext *ctx, int type = SLIDE_MEDIA_PICTURE) {
    SlideMedia *m = AddMedia(ctx, type, "/nowhere/picture.png");
    m->picture_buffer = static_cast<uint8_t *>(av_mallocz(64));
    m->picture_size = 64;
    ctx->nMemMalloced.fetch_add(64);
    m->ready.store(1);
    return m;
}

}  // namespace opentest
