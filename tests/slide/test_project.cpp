// The project record: creation values, getters, timeline length, last-error rules
// and the close (threads joined before anything is freed; nothing leaks).
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <kerrow/project.h>
#include <kerrow/settings.h>

#include "common/common.h"
#include "media/media.h"
#include "platform/platform.h"
#include "slide/slide_context.h"
#include "slide/slide_free.h"
#include "slide_test_util.h"
#include "support/support.h"


namespace {

using slidetest::Kind;

using slidetest::StreamMedia;

// Reads the fields of an untouched project, partly through the public getters and partly straight
// from the record, so a changed default shows up here first.
TEST(Project, CreationValues) {
    // The marker is planted before the project is created. If creation stored any code, even 0 for
    // success, the later read would no longer give -777.
    SlideSetLastError(-777);
    kwtest::ProjectHandle ctx = kwtest::NewProject();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(apiSlideGetLastError(), -777) << "apiCreateSlide stores no last error";

    EXPECT_EQ(apiGetFrameWidth(ctx), 640);
    EXPECT_EQ(apiGetFrameHeight(ctx), 360);
    EXPECT_EQ(apiGetZoomFactor(ctx), 5.0);
    EXPECT_EQ(apiGetTimleLineTime(ctx), 0);
    EXPECT_EQ(apiGetSlidePlayStatus(ctx), SLIDE_STATUS_IDLE);
    EXPECT_EQ(apiSlideIsAllKeyFrameVideo(ctx), 0);

    EXPECT_EQ(ctx->fps, 24.0);
    EXPECT_EQ(ctx->preview_speed, 1.0);
    EXPECT_EQ(ctx->audio_channels, 2);
    EXPECT_EQ(ctx->audio_samples, 44100);
    EXPECT_EQ(ctx->software_decode_size, 409600);
    EXPECT_EQ(ctx->key_frame_time, 1.0);
    EXPECT_EQ(ctx->nClockType.load(), 0);
    EXPECT_EQ(ctx->nDeNoiseSamples, 32000);
    EXPECT_EQ(ctx->dump_status, 1);
    EXPECT_EQ(ctx->close_decoder_thread_mode, 1);
    EXPECT_EQ(ctx->media_memory_budget, 314572800);
    EXPECT_EQ(ctx->video_encode_use_cache, 1);
    // Everything else starts at zero.
    EXPECT_EQ(ctx->probe_size, 0);
    EXPECT_EQ(ctx->video_bitrate, 0);
    EXPECT_EQ(ctx->audio_bitrate, 0);
    EXPECT_EQ(ctx->tasks_threads, 0);
    EXPECT_EQ(ctx->video_codec[0], '\0');
    EXPECT_EQ(ctx->out_path[0], '\0');
    EXPECT_EQ(ctx->description, nullptr);
    EXPECT_EQ(ctx->group_list.load(), nullptr);
    EXPECT_EQ(ctx->media_list.load(), nullptr);
    EXPECT_EQ(ctx->audio_media_list.load(), nullptr);
    // A value-initialised pthread_t stands for "no thread started" in this field.
    EXPECT_EQ(ctx->preview_video_pid.load(), pthread_t{});
    // The record counts the mutexes it managed to create, and a finished project has the full set.
    EXPECT_EQ(ctx->mutexes_made, kSlideMutexCount);

    // The built-in black picture: 1x1 host BGRA, opaque black, ready.
    SlideMedia *b = ctx->blank_media;
    // Fatal on null, because the checks below read through the pointer.
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->type, SLIDE_MEDIA_HOST_BUFFER);
    EXPECT_EQ(b->width, 1);
    EXPECT_EQ(b->height, 1);
    EXPECT_EQ(b->pixel_code, SLIDE_PIX_HOST_BGRA);
    EXPECT_EQ(b->picture_size, 4);
    ASSERT_NE(b->picture_buffer, nullptr);
    // The byte order is blue, green, red, alpha, so the last byte, 255, is what makes the pixel
    // opaque. Four zero bytes would be a transparent picture.
    const uint8_t black[4] = {0, 0, 0, 255};
    EXPECT_EQ(std::memcmp(b->picture_buffer, black, 4), 0);
    EXPECT_EQ(b->ready.load(), 1);
    EXPECT_EQ(ctx->media_list.load(), nullptr) << "the black picture is not on the media list";

    // release() gives up the handle's ownership before the close, so the handle's destructor does
    // not close the same project a second time.
    EXPECT_EQ(apiCloseMediaEditor(ctx.release()), 1);
    // Clears the marker so that tests running later in this process do not find -777 as their last
    // error.
    SlideSetLastError(0);
}

// Holding all the mutexes at once also shows that mutex_at() gives a different mutex for each
// index. With ordinary mutexes, a repeated one would block this thread on itself.
TEST(Project, MutexesAreUsable) {
    kwtest::ProjectHandle ctx = kwtest::NewProject();
    ASSERT_NE(ctx, nullptr);
    // Taken in the project's lock order, all at once.
    for (int i = 0; i < kSlideMutexCount; ++i) EXPECT_EQ(pthread_mutex_lock(ctx->mutex_at(i)), 0);
    // Released in reverse order, and all of them before the reset, because destroying a mutex that
    // is still locked is undefined in POSIX.
    for (int i = kSlideMutexCount - 1; i >= 0; --i) EXPECT_EQ(pthread_mutex_unlock(ctx->mutex_at(i)), 0);
    ctx.reset();
}

// A null project gives a negative code of kind 17 from the close and the frame size getters, but
// plain values from others: 0 for the key frame query, 0.0 for the zoom and 1 for the failed path.
TEST(Project, NullHandles) {
    SlideSetLastError(-777);
    EXPECT_EQ(Kind(apiCloseMediaEditor(nullptr)), 17);
    EXPECT_LT(apiCloseMediaEditor(nullptr), 0);
    EXPECT_EQ(apiSlideIsAllKeyFrameVideo(nullptr), 0);
    EXPECT_EQ(Kind(apiGetFrameWidth(nullptr)), 17);
    EXPECT_EQ(Kind(apiGetFrameHeight(nullptr)), 17);
    EXPECT_LT(apiGetTimleLineTime(nullptr), 0);
    EXPECT_EQ(apiGetZoomFactor(nullptr), 0.0);
    // Preset text shows that the call with a null project writes nothing to the caller's buffer,
    // although it returns 1.
    char buf[8] = "keep";
    EXPECT_EQ(apiGetLoadFailedFilePath(nullptr, buf), 1);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(apiSlideGetLastError(), -777) << "none of these store a code";
    SlideSetLastError(0);
}

// The copy has no size argument, so the caller's buffer has to hold the longest possible path,
// 1023 bytes and the terminator.
TEST(Project, LoadFailedPathCopy) {
    kwtest::ProjectHandle ctx = kwtest::NewProject();
    ASSERT_NE(ctx, nullptr);
    // A null destination is accepted as well: there is nothing to copy into and the result is
    // still 1.
    EXPECT_EQ(apiGetLoadFailedFilePath(ctx, nullptr), 1);

    char buf[1024];
    // Filling the buffer with a visible character makes a missing terminator show. A buffer of
    // zeros would look like an empty string whatever the call did.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(apiGetLoadFailedFilePath(ctx, buf), 1);
    EXPECT_EQ(buf[0], '\0') << "an empty path is copied as its terminator";

    std::string longest(1023, 'p');
    // Copies 1024 bytes, the 1023 characters plus the terminator that c_str() guarantees, which is
    // the longest path the caller's buffer can take.
    std::memcpy(ctx->load_failed_path, longest.c_str(), 1024);
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(apiGetLoadFailedFilePath(ctx, buf), 1);
    EXPECT_EQ(std::string(buf), longest);
    ctx.reset();
}

// ------------------------------------------------------------------ timeline length

SlideGroup *AddGroup(SlideContext *ctx, int64_t start, int64_t end) {
    SlideGroup *g = SlideGroupNew();
    g->start = start;
    g->end = end;
    // Appends at the tail. The trail pointer is null just while the list is empty, and then the
    // new group becomes the head too. Both pointers must be kept in step, or the next append would
    // link to the wrong group.
    SlideGroup *trail = ctx->group_list_trail.load();
    if (trail) trail->next.store(g);
    else ctx->group_list.store(g);
    ctx->group_list_trail.store(g);
    return g;
}

// Appends an audio track. There is no tail pointer in use here, so the loop walks to the last
// record. An end of 0 marks an open-ended track.
AudioMedia *AddTrack(SlideContext *ctx, int64_t start, int64_t end) {
    AudioMedia *t = AudioMediaNew();
    t->timeline_start = start;
    t->timeline_end = end;
    AudioMedia *last = ctx->audio_media_list.load();
    if (!last) {
        ctx->audio_media_list.store(t);
        return t;
    }
    while (last->next.load()) last = last->next.load();
    last->next.store(t);
    return t;
}

// One timeline given as (start, end) pairs, with the length and the clock choice it must lead to.
struct TotalCase {
    const char *name;
    std::vector<std::pair<int64_t, int64_t>> groups;
    std::vector<std::pair<int64_t, int64_t>> tracks;
    int64_t total;
    // Expected nClockType. In the table it is 1 where a track ends after the largest group end and
    // 0 otherwise, so a tie at 10000000 gives 0.
    int clock_type;
};

// The length is the largest end among groups and tracks, not the sum and not the last one. With
// group ends 8000000 and 6000000 the result is 8000000. With a group end of 10000000 and a track
// end of 10500000 the result is 10500000, and the clock type becomes 1.
TEST(Project, TimelineLength) {
    const TotalCase cases[] = {
        {"empty", {}, {}, 0, 0},
        {"group and track end together", {{0, 10000000}}, {{0, 10000000}}, 10000000, 0},
        {"track ends later", {{0, 10000000}}, {{0, 10500000}}, 10500000, 1},
        {"largest group end, not the last", {{0, 8000000}, {8000000, 6000000}}, {}, 8000000, 0},
        {"tracks only", {}, {{0, 3000000}, {1000000, 2000000}}, 3000000, 1},
        {"track shorter than the groups", {{0, 5000000}, {5000000, 9000000}}, {{0, 4000000}}, 9000000, 0},
        {"open-ended track", {{0, 5000000}}, {{1000000, 0}}, 5000000, 0},
        {"later track after a longer one", {{0, 1000000}}, {{0, 7000000}, {0, 6000000}}, 7000000, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kwtest::ProjectHandle ctx = kwtest::NewProject();
        ASSERT_NE(ctx, nullptr);
        ctx->nClockType.store(1);  // a stale choice is replaced
        for (auto &g : c.groups) AddGroup(ctx, g.first, g.second);
        for (auto &t : c.tracks) AddTrack(ctx, t.first, t.second);
        // This call returns the length and also stores the clock type in the project, so it has to
        // run before the next check reads that field.
        EXPECT_EQ(SlideGetTotalTime(ctx), c.total);
        EXPECT_EQ(ctx->nClockType.load(), c.clock_type);
        EXPECT_EQ(apiCloseMediaEditor(ctx.release()), 1);
    }
}

// ------------------------------------------------------------------ close

struct SurfaceLog {
    // Filled by the callback below and read by the test after the close. The count shows how often
    // the host was told, the id about which media.
    std::atomic<int> calls{0};
    std::atomic<int> last_id{0};
};

// `user` is the pointer registered with the callback, so the log it points to must still exist
// while the project is being closed.
void OnCloseSurface(int id, void *user) {
    auto *log = static_cast<SurfaceLog *>(user);
    log->calls++;
    log->last_id = id;
}

// A project holding one of every record the close frees: nested groups with
// elements and buffers, audio tracks, media with buffers, a blend tree, buffers
// and a description. Under LeakSanitizer the close must leave nothing behind.
TEST(ProjectClose, FreesEveryRecord) {
    kwtest::ProjectHandle ctx = kwtest::NewProject();
    ASSERT_NE(ctx, nullptr);

    SlideGroup *g1 = AddGroup(ctx, 0, 4000000);
    AddGroup(ctx, 4000000, 8000000);
    // These buffers come from FFmpeg's allocator, so they have to be released with its av_free
    // family and not with plain free.
    g1->layer_buffer = static_cast<uint8_t *>(av_mallocz(64));
    SlideGroup *child = SlideGroupNew();
    // The nested groups hang from `children` and are not on the project's own group list. A close
    // that walked that list alone would leave behind two groups, their four elements and one
    // buffer.
    child->parent = g1;
    child->layer_buffer = static_cast<uint8_t *>(av_mallocz(16));
    SlideGroup *grandchild = SlideGroupNew();
    grandchild->parent = child;
    child->children.store(grandchild);
    g1->children.store(child);
    for (SlideGroup *g : {g1, child, grandchild}) {
        SlideGroupElement *e1 = SlideGroupElementNew();
        SlideGroupElement *e2 = SlideGroupElementNew();
        ASSERT_NE(e1, nullptr);
        ASSERT_NE(e2, nullptr);
        // Two elements per group, so that the close has to follow `next` and not stop at the first
        // one.
        e1->next.store(e2);
        g->elements.store(e1);
    }

    AddTrack(ctx, 0, 1000000);
    AddTrack(ctx, 500000, 0);

    SlideMedia *picture = SlideMediaNew();
    picture->type = SLIDE_MEDIA_PICTURE;
    picture->picture_buffer = static_cast<uint8_t *>(av_mallocz(400));
    picture->curve_points = static_cast<SpeedCurvePoint *>(av_mallocz(32));
    picture->curve_count = 2;
    SlideMedia *stream = SlideMediaNew();
    stream->type = SLIDE_MEDIA_STREAM;
    stream->picture_buffer = static_cast<uint8_t *>(av_mallocz(600));
    picture->next.store(stream);
    // The media are linked by hand, so head and trail are both stored, matching what an append
    // would leave.
    ctx->media_list.store(picture);
    ctx->media_list_trail.store(stream);

    // Two trees: a leaf alone, and an unbalanced tree of depth 3.
    BlendNode *lone = BlendNodeNew();
    BlendNode *root = BlendNodeNew();
    BlendNode *inner = BlendNodeNew();
    root->left = inner;
    root->right = BlendNodeNew();
    inner->left = BlendNodeNew();
    inner->right = BlendNodeNew();
    root->frame_pixels = static_cast<uint8_t *>(av_mallocz(32));
    inner->frame_pixels = static_cast<uint8_t *>(av_mallocz(32));
    // Depth counts nodes along the longest path: root, inner and one of inner's leaves make 3,
    // while the right side is only 2 deep.
    EXPECT_EQ(BinaryTreeDepth(root), 3);
    BlendRootEntry *r1 = BlendRootEntryNew();
    BlendRootEntry *r2 = BlendRootEntryNew();
    // Each tree is owned through an entry of the root list, so the close has to free the entry,
    // the nodes below it and their pixels.
    r1->root = lone;
    r2->root = root;
    r1->next.store(r2);
    ctx->blend_root_list.store(r1);

    // Sized for the default frame: 640 x 360 pixels of 4 bytes, 921600 bytes.
    ctx->frame_buffer = static_cast<uint8_t *>(av_mallocz(640 * 360 * 4));
    ctx->border_frame_buffer = static_cast<uint8_t *>(av_mallocz(64));
    ctx->scale_buffer = static_cast<uint8_t *>(av_mallocz(64));
    ASSERT_EQ(apiSetDescription(ctx, "a project with content"), 1);

    EXPECT_EQ(apiCloseMediaEditor(ctx.release()), 1);
}

// Open stream media: the close frees their decoders, lowers each
// count it was entered in once, and tells the host about surfaces it decoded into.
TEST(ProjectClose, StreamMediaLeavesDecoderCounts) {
    kwtest::ProjectHandle ctx = kwtest::NewProject();
    ASSERT_NE(ctx, nullptr);
    SurfaceLog log;
    apiSetCloseSurfaceCallback(ctx, OnCloseSurface, &log);

    // The counts belong to the process, not to a project, so the test compares with the values
    // found at the start instead of expecting zero.
    int hw_before = g_nHwCodecOpened.load();
    int sw_before = g_nSwCodecOpened.load();
    SlideMedia *surface = StreamMedia(1, 1, 0, 1);
    SlideMedia *software = StreamMedia(0, 0, 1, 0);
    surface->next.store(software);
    ctx->media_list.store(surface);
    // The media are merely marked as counted, so the counters are raised by hand to match. Without
    // this the close would push them below their starting values.
    g_nHwCodecOpened++;
    g_nSwCodecOpened++;
    // The host knows a surface by the low 32 bits of its media's address: 0x7f0012345678 gives
    // 0x12345678. It is worked out before the close, since the media is freed there.
    int expected_id = static_cast<int>(reinterpret_cast<uintptr_t>(surface) & 0xFFFFFFFFu);

    EXPECT_EQ(apiCloseMediaEditor(ctx.release()), 1);
    EXPECT_EQ(g_nHwCodecOpened.load(), hw_before);
    EXPECT_EQ(g_nSwCodecOpened.load(), sw_before);
    // One call for two media: the software decoder has no host surface to report.
    EXPECT_EQ(log.calls.load(), 1);
    EXPECT_EQ(log.last_id.load(), expected_id);
}

// Media whose readers and decoders really opened files are closed with the project.
TEST(ProjectClose, ClosesOpenReadersAndDecoders) {
    kwtest::ProjectHandle ctx = kwtest::NewProject();
    ASSERT_NE(ctx, nullptr);
    SlideMedia *apng = SlideMediaNew();
    apng->type = SLIDE_MEDIA_APNG;
    apng->handle = apiApngLoad(kwtest::Fixture("anim.png").c_str());
    // The media go on the project's list before the pointers are checked, so when an assertion
    // ends the test early the handle still closes what was loaded.
    ctx->media_list.store(apng);
    SlideMedia *video = SlideMediaNew();
    video->type = SLIDE_MEDIA_STREAM;
    MediaDecoder *d = MediaDecoderLoad(kwtest::Fixture("clip.mp4").c_str());
    video->handle = d;
    apng->next.store(video);
    ASSERT_NE(apng->handle, nullptr);
    ASSERT_NE(d, nullptr);
    // File and coders are opened under the process-wide decode mutex.
    pthread_mutex_lock(&g_mutex_decode);
    int opened = MediaDecoderOpen(d);
    // The coders are opened only if the file opened. Otherwise the first result is kept and
    // reported by the check below.
    if (opened == 1) opened = MediaDecoderOpenCoder(d);
    pthread_mutex_unlock(&g_mutex_decode);
    // Checked after the unlock, so that a failure cannot leave the decode mutex held.
    EXPECT_EQ(opened, 1);
    // A decoded picture: its record and pixels go with the project (LeakSanitizer
    // reports them otherwise).
    SlideMedia *picture = SlideMediaNew();
    picture->type = SLIDE_MEDIA_PICTURE;
    picture->handle = pngLoad(kwtest::Fixture("still.png").c_str());
    ASSERT_NE(picture->handle, nullptr);
    video->next.store(picture);
    EXPECT_EQ(apiCloseMediaEditor(ctx.release()), 1);
}

// A preview thread alive while the status is idle or stopped (a preview set up again
// while it ran) still ends: the close sets `stop` before it joins.
struct PreviewArg {
    SlideContext *ctx;
    // The value of `stop` when the thread left its loop: 1 if the close asked it to end, 0 if it
    // ran into its own 5 second limit.
    std::atomic<int> saw_stop{0};
};

void *BoundedPreview(void *p) {
    auto *a = static_cast<PreviewArg *>(p);
    const int64_t end = kw::platform::MonotonicMs() + 5000;  // the thread ends on its own in time
    while (!a->ctx->stop.load() && kw::platform::MonotonicMs() < end) kw::platform::SleepMs(1);
    a->saw_stop.store(a->ctx->stop.load());
    // Still writes to the project after the loop, so the close may free the record only once this
    // thread is joined.
    a->ctx->video_dispatch_over.store(1);
    return nullptr;
}

TEST(ProjectClose, StopsPreviewThreadsInEveryStatus) {
    for (int status : {SLIDE_STATUS_IDLE, SLIDE_STATUS_STOPPED}) {
        kwtest::ProjectHandle ctx = kwtest::NewProject();
        ASSERT_NE(ctx, nullptr);
        ctx->play_status.store(status);
        // Lives on this loop's stack. The thread writes to it, and the check after the close may
        // read it because the close has joined the thread by then.
        PreviewArg arg{ctx.get()};
        // The thread id is written into the project's own field, which is where the close finds
        // the thread to join.
        ASSERT_EQ(kwtest::StartThread(ctx->preview_video_pid, BoundedPreview, &arg), 0);
        EXPECT_EQ(apiCloseMediaEditor(ctx.release()), 1);
        EXPECT_EQ(arg.saw_stop.load(), 1) << "status " << status;
    }
}

// Stand-ins for the project's worker threads: each polls `stop` and then keeps
// touching the project until it ends, so a close that freed before joining would
// be caught by AddressSanitizer (and would see `alive` still set).
struct FakeThreadArg {
    SlideContext *ctx;
    // Kept outside the project so that it can be read after the project has been freed.
    std::atomic<int> *alive;
    int kind;  // 0 preview video, 1 preview audio, 2 other
};

void *FakeWorker(void *p) {
    auto *a = static_cast<FakeThreadArg *>(p);
    SlideContext *ctx = a->ctx;
    // The test waits until each worker has counted itself in, so the close meets threads that are
    // really running.
    a->alive->fetch_add(1);
    // Parked in pause until told to stop.
    if (a->kind == 0) ctx->video_parked.store(1);
    if (a->kind == 1) ctx->audio_parked.store(1);
    while (!ctx->stop.load()) kw::platform::SleepMs(1);
    // A little work on the project after seeing the stop.
    for (int i = 0; i < 20; ++i) {
        // Twenty rounds with a 1 ms sleep stretch this phase to about 20 ms, long enough for a
        // free without a join to hit memory the thread still touches.
        ctx->dispatching_time.fetch_add(1);
        kw::platform::SleepMs(1);
    }
    if (a->kind == 0) ctx->video_dispatch_over.store(1);
    if (a->kind == 1) ctx->audio_dispatch_over.store(1);
    // Counts out after the last access to the project, so a count of 0 means that no worker will
    // touch it again.
    a->alive->fetch_sub(1);
    return nullptr;
}

TEST(ProjectClose, JoinsEveryThreadBeforeFreeing) {
    kwtest::ProjectHandle ctx = kwtest::NewProject();
    ASSERT_NE(ctx, nullptr);
    // One of the threads belongs to a media, not to the project, so the close must also look for
    // threads on its media list.
    SlideMedia *m = SlideMediaNew();
    m->type = SLIDE_MEDIA_STREAM;
    ctx->media_list.store(m);

    std::atomic<int> alive{0};
    // Two arrays are needed because some ids are stored as atomics and the others as plain
    // pthread_t. The first two entries must stay preview video and preview audio, since the worker
    // kind is taken from the index.
    std::atomic<pthread_t> *run_handles[] = {&ctx->preview_video_pid, &ctx->audio_dispatch_pid, &ctx->dispatch_pid,
                                             &ctx->encoder_start_pid, &ctx->hw_encode_pid};
    pthread_t *other_handles[] = {&ctx->decode_group_pid, &ctx->audio_open_pid, &m->close_decoder_pid};
    constexpr int runs = sizeof(run_handles) / sizeof(run_handles[0]);
    // Five atomic ids and three plain ones make 8 workers.
    constexpr int n = runs + sizeof(other_handles) / sizeof(other_handles[0]);
    FakeThreadArg args[n];
    ctx->play_status.store(SLIDE_STATUS_PAUSED);
    for (int i = 0; i < n; ++i) {
        // Index 0 gives kind 0, index 1 gives kind 1 and the rest give kind 2, which sets no
        // parked or finished flag.
        args[i] = {ctx, &alive, i < 2 ? i : 2};
        // Indexes from 5 on move to the second array, so i = 5 starts the thread of
        // other_handles[0].
        const int r = i < runs ? kwtest::StartThread(*run_handles[i], FakeWorker, &args[i])
                               : kwtest::StartThread(*other_handles[i - runs], FakeWorker, &args[i]);
        ASSERT_EQ(r, 0);
    }
    while (alive.load() < n) kw::platform::SleepMs(1);

    EXPECT_EQ(apiCloseMediaEditor(ctx.release()), 1);
    EXPECT_EQ(alive.load(), 0) << "close returned while a project thread still ran";
}

}  // namespace
