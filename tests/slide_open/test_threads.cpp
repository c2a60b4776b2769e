// The decode-ahead thread opening a media while the release of a passing group
// closes it: the two never work on one media at once (run under the sanitizers).
#include "open_test_util.h"

#include <pthread.h>

#include "slide/slide_decode_ahead.h"
#include "slide/slide_media_open.h"
#include "slide/slide_memory.h"

using opentest::AddElement;
using opentest::AddGroup;
using opentest::AddMedia;
using opentest::Project;

namespace {

constexpr int64_t S = 1000000;
constexpr int kRounds = 60;

void *DecodeAheadRounds(void *arg) {
    auto *ctx = static_cast<SlideContext *>(arg);
    for (int i = 0; i < kRounds; ++i) ThreadDecodeGroup(ctx);
    return nullptr;
}

TEST(Threads, OpenAndReleaseOfSharedMediaDoNotOverlap) {
    Project p;
    p->cb_video_frame_ui = [](SlideFrame *, void *) { return 0; };
    // A passing group and an upcoming one show the same video and the same picture.
    SlideMedia *video = AddMedia(p.ctx, SLIDE_MEDIA_STREAM, kwtest::Fixture("counter.mp4"));
    SlideMedia *picture = AddMedia(p.ctx, SLIDE_MEDIA_PICTURE, kwtest::Fixture("still.png"));
    SlideGroup *passing = AddGroup(p.ctx, nullptr, 0, 2 * S);
    AddElement(passing, video, 0, 1 * S);
    AddElement(passing, picture, 0, 1 * S);
    SlideGroup *upcoming = AddGroup(p.ctx, nullptr, 2500000, 5 * S);
    AddElement(upcoming, video, 0, 2 * S);
    AddElement(upcoming, picture, 0, 2 * S);
    p->dispatching_time.store(1500000);

    pthread_t ahead;
    ASSERT_EQ(pthread_create(&ahead, nullptr, DecodeAheadRounds, p.ctx), 0);
    int opened = 0;
    for (int i = 0; i < kRounds; ++i) {
        SlideFreePassedGroupListMemory(p.ctx, p->group_list.load(), 1500000);
        if (SlideOpenMedia(p.ctx, video, SLIDE_OPEN_NOW) == 1 && video->ready.load()) ++opened;
        SlideCloseMedia(p.ctx, picture, 1);
    }
    pthread_join(ahead, nullptr);
    EXPECT_EQ(opened, kRounds);
    EXPECT_EQ(p->stop.load(), 0) << "an open failed";
    SlideFreeAllGroupListMemory(p.ctx);
    EXPECT_EQ(video->handle, nullptr);
    EXPECT_EQ(p->nMemMalloced.load(), 0);
}

}  // namespace
