// The choice between software decoding and host surfaces, the surface counts, the
// close-surface ids and the decoder-closing thread.
#include "open_test_util.h"

#include <atomic>
#include <thread>
#include <vector>

#include "media/media.h"
#include "platform/poll.h"
#include "slide/slide_media_open.h"
#include "support/surface_decoder_fake.h"

using opentest::AddMedia;
using opentest::Project;

namespace {

// Plays the host's close-surface callback and can hold the closing thread inside it. The id list
// has no lock: tests read it after a close on their own thread or after the closing thread was
// joined.
struct ClosedSurfaces {
    std::vector<int> ids;
    std::atomic<int> hold{0};  // 1 keeps the closing thread inside the callback
    std::atomic<int> inside{0};
    // The id is stored before inside is raised, so a test that has seen inside knows the callback
    // recorded it. The wait has a limit, so a failed test that never clears hold still ends.
    static void Record(int id, void *user) {
        auto *self = static_cast<ClosedSurfaces *>(user);
        self->ids.push_back(id);
        self->inside.store(1);
        kw::platform::PollUntil([&] { return self->hold.load() == 0; }, 1, 10000);
    }
};

class Surfaces : public ::testing::Test {
protected:
    void SetUp() override {
        saved_max_ = g_nHwCodecMax.load();
        // Both counters belong to the process. They are set to none open and one allowed, which
        // makes the second surface decoder in a test the one over the limit.
        saved_hw_ = g_nHwCodecOpened.exchange(0);
        g_nHwCodecMax.store(1);
        SlideSetOpenCoderForTest(kwtest::FakeSurfaceOpenCoder);
        p_->decoder_surface_mode = 2;
        p_->decoder_surface = 77;
        // The encode callback makes this an export, where a close finishes on the calling thread
        // and the ids can be checked right after it.
        p_->cb_video_encode_frame = [](SlideFrame *, int, int, int, void *, void *) { return 0; };
        p_->close_surface_callback = ClosedSurfaces::Record;
        p_->close_surface_user_data = &closed_;
    }
    void TearDown() override {
        SlideSetOpenCoderForTest(nullptr);
        g_nHwCodecMax.store(saved_max_);
        g_nHwCodecOpened.store(saved_hw_);
    }
    SlideMedia *Video(double speed) {
        SlideMedia *m = AddMedia(p_.ctx, SLIDE_MEDIA_STREAM, kwtest::Fixture("counter.mp4"));
        m->speed = speed;
        // A fixed id, so a report by resource id can be told from one by SurfaceId.
        m->resource_id = 41;
        return m;
    }
    // The id the host gets when the decoder and its memory go together: the low 32 bits of the
    // media's address. An address of 0x7F0012345678 gives 0x12345678.
    static int SurfaceId(const SlideMedia *m) { return static_cast<int>(reinterpret_cast<uintptr_t>(m) & 0xFFFFFFFFu); }

    Project p_;
    ClosedSurfaces closed_;
    int saved_max_ = 0, saved_hw_ = 0;
};

// Whether g_mutex_decode was held when the last codec open began (-1: no open).
std::atomic<int> g_decoder_lock_at_open{-1};
int RecordDecoderLockAndOpen(MediaDecoder *decoder) {
    const bool free = pthread_mutex_trylock(&g_mutex_decode) == 0;
    if (free) pthread_mutex_unlock(&g_mutex_decode);
    g_decoder_lock_at_open.store(free ? 0 : 1);
    return kwtest::FakeSurfaceOpenCoder(decoder);
}

// The codecs of a decoder into host surfaces open under g_mutex_decode (their opens
// are counted against the hardware budget); a software decoder's open takes no
// process-wide lock.
TEST_F(Surfaces, OnlySurfaceDecodersOpenUnderTheDecoderLock) {
    SlideSetOpenCoderForTest(RecordDecoderLockAndOpen);
    const struct {
        double speed;
        int surfaces, lock_held;
    } cases[] = {{1.0, 0, 0}, {2.0, 1, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.speed);
        g_decoder_lock_at_open.store(-1);
        SlideMedia *m = Video(c.speed);
        ASSERT_EQ(SlideOpenMedia(p_.ctx, m, SLIDE_OPEN_NOW), 1);
        ASSERT_TRUE(m->ready.load());
        EXPECT_EQ(SlideMediaDecoder(m)->opaque, c.surfaces);
        EXPECT_EQ(g_decoder_lock_at_open.load(), c.lock_held);
        EXPECT_EQ(pthread_mutex_trylock(&g_mutex_decode), 0) << "given back after the open";
        pthread_mutex_unlock(&g_mutex_decode);
        SlideCloseMedia(p_.ctx, m, 1);
    }
}

TEST_F(Surfaces, SmallPlainVideoStaysInSoftware) {
    SlideMedia *m = Video(1.0);
    ASSERT_EQ(SlideOpenMedia(p_.ctx, m, SLIDE_OPEN_AHEAD), 1);
    ASSERT_TRUE(m->ready.load());
    EXPECT_EQ(SlideMediaDecoder(m)->opaque, 0);
    EXPECT_EQ(g_nHwCodecOpened.load(), 0);
    SlideCloseMedia(p_.ctx, m, 1);
    EXPECT_TRUE(closed_.ids.empty());
}

TEST_F(Surfaces, FastVideoWaitsForAForcedOpenThenUsesSurfacesWithinTheBudget) {
    SlideMedia *a = Video(2.0);
    ASSERT_EQ(SlideOpenMedia(p_.ctx, a, SLIDE_OPEN_AHEAD), 1);
    // The open ahead returns 1 and stops after loading: no coder is opened and no surface slot is
    // taken yet.
    EXPECT_FALSE(a->ready.load());
    ASSERT_NE(a->handle, nullptr) << "the loaded decoder stays for the forced open";
    EXPECT_EQ(SlideMediaDecoder(a)->coders_open, 0);

    ASSERT_EQ(SlideOpenMedia(p_.ctx, a, SLIDE_OPEN_NOW), 1);
    ASSERT_TRUE(a->ready.load());
    EXPECT_EQ(SlideMediaDecoder(a)->opaque, 1);
    EXPECT_EQ(SlideMediaDecoder(a)->surface_value, 77);
    EXPECT_EQ(SlideMediaDecoder(a)->surface_id, 41);
    // Pictures go to the host's surface, so no picture buffer is allocated.
    EXPECT_EQ(a->picture_buffer, nullptr);
    EXPECT_EQ(g_nHwCodecOpened.load(), 1);

    // The budget is used up: the next one decodes in software.
    SlideMedia *b = Video(2.0);
    ASSERT_EQ(SlideOpenMedia(p_.ctx, b, SLIDE_OPEN_NOW), 1);
    ASSERT_TRUE(b->ready.load());
    EXPECT_EQ(SlideMediaDecoder(b)->opaque, 0);
    EXPECT_EQ(g_nHwCodecOpened.load(), 1);

    SlideCloseMedia(p_.ctx, b, 1);
    // A software decoder never had a surface, so its close has nothing to report.
    EXPECT_TRUE(closed_.ids.empty());
    SlideCloseMedia(p_.ctx, a, 1);
    EXPECT_EQ(g_nHwCodecOpened.load(), 0);
    ASSERT_EQ(closed_.ids.size(), 1u);
    EXPECT_EQ(closed_.ids[0], SurfaceId(a));
}

// Closed without releasing its memory: the host is told nothing until the memory goes,
// and then by resource id.
TEST_F(Surfaces, CloseWithoutMemoryTellsTheHostAtTheRelease) {
    SlideMedia *m = Video(2.0);
    ASSERT_EQ(SlideOpenMedia(p_.ctx, m, SLIDE_OPEN_NOW), 1);
    ASSERT_EQ(SlideMediaDecoder(m)->opaque, 1);
    SlideCloseMedia(p_.ctx, m, 0);
    EXPECT_EQ(m->handle, nullptr);
    // The slot is free as soon as the decoder closes, although the host has not been told yet.
    EXPECT_EQ(g_nHwCodecOpened.load(), 0);
    EXPECT_TRUE(closed_.ids.empty());
    SlideCloseMedia(p_.ctx, m, 1);
    ASSERT_EQ(closed_.ids.size(), 1u);
    // The decoder is already gone here, so the report uses the resource id and not the address.
    EXPECT_EQ(closed_.ids[0], 41);
    SlideCloseMedia(p_.ctx, m, 1);
    EXPECT_EQ(closed_.ids.size(), 1u) << "told twice";
}

// In preview with the closing-thread mode, the decoder closes on its own thread; an
// open that is not forced leaves the media alone meanwhile.
TEST_F(Surfaces, ClosingThreadDefersOpensUntilItIsDone) {
    // The fixture is set up as an export; swapping the callbacks makes it a preview.
    p_->cb_video_encode_frame = nullptr;
    p_->cb_video_frame_ui = [](SlideFrame *, void *) { return 0; };
    SlideMedia *m = Video(2.0);
    ASSERT_EQ(SlideOpenMedia(p_.ctx, m, SLIDE_OPEN_NOW), 1);
    ASSERT_EQ(SlideMediaDecoder(m)->opaque, 1);
    // Raised before the close, so the new thread is sure to stop inside the callback.
    closed_.hold.store(1);
    ASSERT_EQ(SlideCloseMedia(p_.ctx, m, 1), 1);
    ASSERT_NE(m->close_decoder_pid, 0u);
    // Waits until the thread is really in the callback, so the next open meets a close in
    // progress.
    ASSERT_EQ(kw::platform::PollUntil([&] { return closed_.inside.load() == 1; }, 1, 10000),
              kw::platform::PollResult::Met);
    EXPECT_EQ(SlideOpenMedia(p_.ctx, m, SLIDE_OPEN_AHEAD), 1);
    EXPECT_FALSE(m->ready.load());
    EXPECT_NE(m->close_decoder_pid, 0u) << "the running thread was joined";
    // Has to come before the forced open, which joins the thread and would otherwise wait for the
    // callback's time limit.
    closed_.hold.store(0);
    ASSERT_EQ(SlideOpenMedia(p_.ctx, m, SLIDE_OPEN_NOW), 1);  // joins the thread, opens anew
    EXPECT_EQ(m->close_decoder_pid, 0u);
    EXPECT_TRUE(m->ready.load());
    ASSERT_EQ(closed_.ids.size(), 1u);
    EXPECT_EQ(closed_.ids[0], SurfaceId(m));
    EXPECT_EQ(g_nHwCodecOpened.load(), 1);
    SlideCloseMedia(p_.ctx, m, 0);
    // State 2 marks a closing thread that has finished, which the next close then joins.
    kw::platform::PollUntil([&] { return m->close_state.load() == 2; }, 1, 10000);
    SlideCloseMedia(p_.ctx, m, 0);  // joins the finished thread
    EXPECT_EQ(m->close_decoder_pid, 0u);
    EXPECT_EQ(closed_.ids.size(), 1u) << "a close without memory release tells the host nothing";
}

// The frame walk reads a ready media's decoder without any lock: a decoder handed to
// its closing thread stops counting as ready at once, not once the thread is done.
TEST_F(Surfaces, ADecoderHandedToItsClosingThreadIsNoLongerReady) {
    p_->cb_video_encode_frame = nullptr;
    p_->cb_video_frame_ui = [](SlideFrame *, void *) { return 0; };
    SlideMedia *m = Video(2.0);
    ASSERT_EQ(SlideOpenMedia(p_.ctx, m, SLIDE_OPEN_NOW), 1);
    ASSERT_EQ(SlideMediaDecoder(m)->opaque, 1);
    // The closing thread waits for the decoder lock before it closes anything. Another
    // thread holds it, so that this one takes the media's lock without nesting the two
    // against the order of an open.
    std::atomic<int> held{0}, release{0};
    std::thread holder([&] {
        pthread_mutex_lock(&g_mutex_decode);
        held = 1;
        while (!release.load()) kw::platform::SleepMs(1);
        pthread_mutex_unlock(&g_mutex_decode);
    });
    while (!held.load()) kw::platform::SleepMs(1);
    const int closed = SlideCloseMedia(p_.ctx, m, 1);
    const bool handed = m->close_decoder_pid != 0;
    EXPECT_FALSE(m->ready.load());
    EXPECT_NE(m->handle, nullptr) << "the thread has not closed it yet";
    EXPECT_NE(m->close_state.load(), 2);
    release = 1;
    holder.join();
    ASSERT_EQ(closed, 1);
    ASSERT_TRUE(handed);
    ASSERT_EQ(kw::platform::PollUntil([&] { return m->close_state.load() == 2; }, 1, 10000),
              kw::platform::PollResult::Met);
    EXPECT_EQ(m->handle, nullptr);
    SlideCloseMedia(p_.ctx, m, 0);  // joins the finished thread
    EXPECT_EQ(m->close_decoder_pid, 0u);
}

}  // namespace
