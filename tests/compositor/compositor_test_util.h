// Stand-ins for the slide records that layers read, for the compositor's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "common/common.h"
#include "compositor/compositor.h"
#include "support/handles.h"
#include "support/handles.h"

namespace comptest {

using kwtest::Kind;

// A media or group as the compositor sees it: only through the registered table.
struct FakeMedia {
    FilterMediaView view;
    int stored = 0;  // store_mask_picture calls
    SlideMedia *handle() { return reinterpret_cast<SlideMedia *>(this); }
};
struct FakeGroup {
    FilterGroupView view;
    SlideGroup *handle() { return reinterpret_cast<SlideGroup *>(this); }
};

inline void DescribeMedia(const SlideMedia *m, FilterMediaView *v) {
    *v = reinterpret_cast<const FakeMedia *>(m)->view;
}
inline void DescribeGroup(const SlideGroup *g, FilterGroupView *v) {
    *v = reinterpret_cast<const FakeGroup *>(g)->view;
}
// Takes the picture as a media would; the test frees view.pixels.
inline bool StoreMask(SlideMedia *m, int w, int h, int output_too, uint8_t *pixels, int size) {
    FakeMedia *f = reinterpret_cast<FakeMedia *>(m);
    av_free(f->view.pixels);
    f->view.source_width = w;
    f->view.source_height = h;
    if (output_too) {
        f->view.width = w;
        f->view.height = h;
    }
    f->view.pixels = pixels;
    f->view.picture_size = size;
    f->view.ready = 1;
    ++f->stored;
    return true;
}

inline const FilterSlideAccess kAccess{DescribeMedia, DescribeGroup, StoreMask};

// Registers the fakes for the life of a test.
class WithFakeSlide : public ::testing::Test {
protected:
    void SetUp() override { FilterSetSlideAccess(&kAccess); }
    void TearDown() override { FilterSetSlideAccess(nullptr); }
};

// A context that is closed and freed however the test ends.
struct ContextPtr {
    FilterContext *ctx = apiFilterCreate();
    ~ContextPtr() {
        apiFilterClose(ctx);
        FilterContextDelete(ctx);
    }
    FilterContext *operator->() const { return ctx; }
    operator FilterContext *() const { return ctx; }
};

inline void SetRect(float r[4], float l, float t, float rr, float b) {
    r[0] = l;
    r[1] = t;
    r[2] = rr;
    r[3] = b;
}

}  // namespace comptest
