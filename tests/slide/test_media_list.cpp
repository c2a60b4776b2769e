// The media list of a project: typing of added files, the load callbacks, host
// buffers, cameras, aliases, the per-media settings and the removal of media.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <kerrow/media_list.h>
#include <kerrow/project.h>
#include <kerrow/settings.h>

#include <kerrow/layer.h>
#include <kerrow/png_reader.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <tuple>

#include "common/common.h"
#include "media/media.h"
#include "platform/platform.h"
#include "platform/poll.h"
#include "slide/slide_free.h"
#include "slide/slide_media_list.h"
#include "slide/slide_media_open.h"
#include "slide/slide_context.h"
#include "slide_test_util.h"
#include "support/support.h"

// Drives the media list through the api calls and then reads the SlideMedia and SlideContext
// fields directly to see what each call left behind. Most tests build a Project, add media to it
// and let its destructor close it; refusals are checked by setting the last error to a known value
// before the call and comparing its kind afterwards. FakeVideo and FakeImage answer the load
// callbacks, so durations and sizes can be chosen without a matching file. Tests that need an
// opened, shown or decoding media put it in that state by hand, writing buffers, handles, counters
// or thread ids before the call under test.
static_assert(offsetof(SlideMedia, path) == 0, "the load callbacks read the record as a path");
// Callers pass clip key frames as a plain array, so both the stride of 32 bytes and the position
// of each field are fixed. A field inserted before time, or a changed type, would make entries
// after the first read from the wrong place.
static_assert(sizeof(SlideClipKeyFrame) == 32);
static_assert(offsetof(SlideClipKeyFrame, left) == 0);
static_assert(offsetof(SlideClipKeyFrame, bottom) == 12);
static_assert(offsetof(SlideClipKeyFrame, time) == 16);
static_assert(offsetof(SlideClipKeyFrame, interpolate) == 24);
static_assert(sizeof(SpeedCurvePoint) == 16);

namespace {

using slidetest::Kind;

// A project that is closed when the test ends, whatever fails.
struct Project {
    SlideContext *ctx = apiCreateSlide();
    // ASSERT_ macros return from the test function at once, so the close has to sit in a
    // destructor and not at the end of a test body. Media that a test has linked into the project
    // are left for this call to release.
    ~Project() { apiCloseMediaEditor(ctx); }
    int count() const {
        int n = 0;
        // Walks the links from the head instead of trusting a counter, so a removal that breaks
        // the chain shows up as a wrong count. An empty project has a null head and gives 0.
        for (SlideMedia *m = ctx->media_list.load(); m; m = m->next.load()) ++n;
        return n;
    }
};

std::string F(const char *name) { return kwtest::Fixture(name); }

// Reduces the stored error to its kind, so that tests compare it with the SLIDE_ERR_ constants and
// not with the complete stored value. The value survives successful calls, which is why tests
// reset it before a call that should fail.
int LastKind() { return Kind(apiSlideGetLastError()); }

// ------------------------------------------------------------------ typing of files

struct TypeCase {
    const char *file;
    int type;
    int width, height;
    bool has_duration;  // duration and play duration kept (not for still pictures)
    int output_format;
    bool resource_id;   // takes an id from the counter (BGRA media keep 0)
};

// Several rows differ only in content or only in extension: still.png and anim.png share an
// extension but give a picture and an APNG, while anim.apng becomes a stream. In the same way
// single.gif is a picture although anim.GIFX is a stream, so neither the name nor the content
// alone decides the type.
TEST(MediaList, TypesOfFiles) {
    const TypeCase cases[] = {
        {"still.png", SLIDE_MEDIA_PICTURE, 96, 64, false, kSlideDecodeNV12, true},
        {"still.jpg", SLIDE_MEDIA_PICTURE, 96, 64, false, kSlideDecodeNV12, true},
        {"still.bmp", SLIDE_MEDIA_PICTURE, 96, 64, false, kSlideDecodeNV12, true},
        {"photo.JPG.png", SLIDE_MEDIA_PICTURE, 96, 64, false, kSlideDecodeNV12, true},
        {"anim.png", SLIDE_MEDIA_APNG, 64, 48, true, kSlideDecodeNV12, true},
        {"anim.apng", SLIDE_MEDIA_STREAM, 64, 48, true, kSlideDecodeNV12, true},
        {"still.webp", SLIDE_MEDIA_PICTURE, 80, 60, false, kSlideDecodeNV12, true},
        {"anim.webp", SLIDE_MEDIA_WEBP, 80, 60, true, kSlideDecodeNV12, true},
        {"clip.mp4", SLIDE_MEDIA_STREAM, 160, 120, true, kSlideDecodeNV12, true},
        {"anim.GIFX", SLIDE_MEDIA_STREAM, 80, 60, true, kSlideDecodeBGRA, false},
        {"single.gif", SLIDE_MEDIA_PICTURE, 80, 60, false, kSlideDecodeBGRA, false},
        {"clip.webm", SLIDE_MEDIA_STREAM, 96, 64, true, kSlideDecodeBGRA, false},
    };
    Project p;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        SlideMedia *m = apiAddMediaSource(p.ctx, F(c.file).c_str(), 0, 0);
        // The record is dereferenced in the checks below, so a refused file has to end the test
        // here; the stored error is printed to tell why it was refused.
        ASSERT_NE(m, nullptr) << apiSlideGetLastError();
        EXPECT_EQ(m->type, c.type);
        EXPECT_EQ(m->width, c.width);
        EXPECT_EQ(m->height, c.height);
        EXPECT_EQ(m->display_width, c.width);
        EXPECT_EQ(m->display_height, c.height);
        EXPECT_EQ(m->decoder_output_format, c.output_format);
        EXPECT_EQ(m->resource_id != 0, c.resource_id);
        EXPECT_EQ(m->speed, 1.0);
        EXPECT_EQ(m->last_delivered_time, kSlideNoFrameTime);
        EXPECT_EQ(m->ready.load(), 0) << "adding opens nothing";
        EXPECT_EQ(m->handle, nullptr);
        EXPECT_EQ(m->picture_buffer, nullptr);
        EXPECT_STREQ(m->path, F(c.file).c_str());
        // New media go to the tail, so after each addition the trail pointer must be the media
        // just returned. All files go into one project, which makes this check cover both the
        // first addition and additions to a filled list.
        EXPECT_EQ(p.ctx->media_list_trail.load(), m);
        if (c.has_duration) {
            EXPECT_GT(m->duration, 0);
            EXPECT_EQ(m->play_duration, m->duration);
        } else {
            EXPECT_EQ(m->duration, 0);
            EXPECT_EQ(m->play_duration, 0);
        }
        if (c.type == SLIDE_MEDIA_PICTURE) {
            EXPECT_EQ(m->src_width, c.width);
            EXPECT_EQ(m->src_height, c.height);
        }
    }
    EXPECT_EQ(p.count(), static_cast<int>(sizeof(cases) / sizeof(cases[0])));
    // Twelve additions leave the value at 1: it is a flag that says the list changed, not a count
    // of the changes.
    EXPECT_EQ(p.ctx->structure_changed.load(), 1);
}

// Adding probes the file without the process-wide decoder lock: projects built on
// several threads at once never wait for each other's probes, opens or closes.
TEST(MediaList, AddingProbesWhileAnotherThreadHoldsTheDecoderLock) {
    Project p;
    for (const char *file : {"clip.mp4", "still.png", "still.jpg", "anim.png", "anim.webp"}) {
        SCOPED_TRACE(file);
        SlideMedia *m = nullptr;
        // The addition runs as a lambda inside the helper and hands its result out through m. The
        // width check below matters as much as the timing, since a positive width shows that the
        // file was really probed and that the call did not merely return early.
        EXPECT_TRUE(kwtest::FinishesWhileDecoderLockIsHeld([&] { m = apiAddMediaSource(p.ctx, F(file).c_str(), 0, 0); }));
        ASSERT_NE(m, nullptr);
        EXPECT_GT(m->width, 0);
    }
}

// Every media has an open lock of its own: one held on another thread (a media of
// another project being opened) keeps no other media waiting.
TEST(MediaList, AMediaLockKeepsNoOtherMediaWaiting) {
    // Media made with SlideMediaNew and never appended belong to no project, so this test deletes
    // them itself at the end.
    SlideMedia *held = SlideMediaNew();
    ASSERT_NE(held, nullptr);
    // Two flags form the handshake: the holder raises locked once it owns the mutex, and the test
    // raises release when its checks are done.
    std::atomic<int> locked{0}, release{0};
    std::thread holder([&] {
        pthread_mutex_lock(SlideMediaLock(held));
        locked.store(1);
        kw::platform::PollUntil([&] { return release.load() != 0; }, 1, 60000);
        pthread_mutex_unlock(SlideMediaLock(held));
    });
    // Without this wait the EBUSY check below could run before the holder thread has taken the
    // lock, and would then find the mutex free.
    kw::platform::PollUntil([&] { return locked.load() != 0; }, 1, 60000);
    std::vector<SlideMedia *> others;
    int waiting = 0;
    // With many media alive at once, locks taken from a shared table would very likely give one of
    // them the same mutex as the held media. The media are kept in others until the end, so no
    // address is reused during the loop.
    for (int i = 0; i < 256; ++i) {
        SlideMedia *m = SlideMediaNew();
        // Leaves the loop instead of asserting: an early return here would destroy a std::thread
        // that is still joinable, which terminates the process. The shortfall is reported by the
        // size check after the join.
        if (!m) break;
        others.push_back(m);
        // Trylock turns a shared mutex into a counted failure, where a plain lock would block the
        // test until the holder gives up.
        if (pthread_mutex_trylock(SlideMediaLock(m)) != 0) {
            ++waiting;
            continue;
        }
        pthread_mutex_unlock(SlideMediaLock(m));
    }
    EXPECT_EQ(pthread_mutex_trylock(SlideMediaLock(held)), EBUSY) << "the held media's own open waits";
    // Release and join come before the media are deleted, because the holder still uses the mutex
    // that belongs to held.
    release.store(1);
    holder.join();
    EXPECT_EQ(others.size(), 256u);
    EXPECT_EQ(waiting, 0);
    for (SlideMedia *m : others) SlideMediaDelete(m);
    SlideMediaDelete(held);
}

TEST(MediaList, StreamDurationAndRotationFromTheFile) {
    Project p;
    SlideMedia *m = apiAddMediaSource(p.ctx, F("clip.mp4").c_str(), 0, 0);
    ASSERT_NE(m, nullptr);
    // ffprobe prints the duration as text in seconds, while the media keeps microseconds, hence
    // the factor 1e6. The tolerance of 1000 is one millisecond, enough to absorb the rounding of
    // the printed text.
    const double probed = std::stod(kwtest::Ffprobe(F("clip.mp4"))["format"]["duration"].get<std::string>());
    EXPECT_NEAR(m->duration, probed * 1e6, 1000);
    EXPECT_EQ(m->angleSelf, 0);

    // Shown turned a quarter: the displayed size is the coded one exchanged.
    SlideMedia *t = apiAddMediaSource(p.ctx, F("turned.mp4").c_str(), 0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->angleSelf, 90);
    // For this file width and height are the size as shown, 120 x 160, while rotated_width and
    // rotated_height hold the coded 160 x 120. Code that sizes a decoder buffer and code that lays
    // out the picture therefore need different pairs.
    EXPECT_EQ(t->width, 120);
    EXPECT_EQ(t->height, 160);
    EXPECT_EQ(t->rotated_width, 160);
    EXPECT_EQ(t->rotated_height, 120);
}

TEST(MediaList, Placeholders) {
    Project p;
    const std::pair<const char *, int> names[] = {
        {"Main_Picture", SLIDE_MEDIA_MAIN_PICTURE},
        {"Main_Video", SLIDE_MEDIA_MAIN_VIDEO},
        {"Group_Video", SLIDE_MEDIA_GROUP_VIDEO},
    };
    for (const auto &[name, type] : names) {
        SlideMedia *m = apiAddMediaSource(p.ctx, name, 0, 0);
        ASSERT_NE(m, nullptr) << name;
        EXPECT_EQ(m->type, type);
        // A placeholder has no file behind it, so it counts as ready at once, unlike a file, which
        // stays at 0 after being added. It still takes an id from the counter.
        EXPECT_EQ(m->ready.load(), 1);
        EXPECT_EQ(m->width, 0);
        EXPECT_EQ(m->duration, 0);
        EXPECT_GT(m->resource_id, 0);
    }
    // Only the exact name is a placeholder; another case is probed as a file.
    SlideSetLastError(0);
    // The failed probe leaves its path with the project, where apiGetLoadFailedFilePath reads it
    // back. The count of 3 further down shows that the failed name left no record on the list.
    EXPECT_EQ(apiAddMediaSource(p.ctx, "main_picture", 0, 0), nullptr);
    EXPECT_EQ(LastKind(), SLIDE_ERR_MEDIA_OPEN);
    char failed[1024];
    apiGetLoadFailedFilePath(p.ctx, failed);
    EXPECT_STREQ(failed, "main_picture");
    EXPECT_EQ(p.count(), 3);
}

TEST(MediaList, RefusedAdditionsAddNothing) {
    Project p;
    // The two lengths sit on either side of the limit: 2047 characters pass the argument check and
    // fail only when the file is opened, 2048 are refused as a bad argument. With the terminating
    // zero the longest accepted path takes 2048 bytes.
    const std::string longest(2047, 'a');
    const std::string too_long(2048, 'a');
    // Kept in a variable because the case table stores only the c_str() pointer; a temporary
    // string would be gone before the loop reads it.
    const std::string tone = F("tone.wav");
    struct Case {
        const char *name;
        SlideContext *ctx;
        const char *path;
        int64_t start, end;
        int kind;
    } cases[] = {
        {"null project", nullptr, "Main_Video", 0, 0, SLIDE_ERR_BAD_ARGUMENT},
        {"null path", p.ctx, nullptr, 0, 0, SLIDE_ERR_BAD_ARGUMENT},
        {"empty path", p.ctx, "", 0, 0, SLIDE_ERR_BAD_ARGUMENT},
        {"start without end", p.ctx, "Main_Video", 1000000, 0, SLIDE_ERR_BAD_ARGUMENT},
        {"end before start", p.ctx, "Main_Video", 2000, 1000, SLIDE_ERR_BAD_ARGUMENT},
        {"path beyond the field", p.ctx, too_long.c_str(), 0, 0, SLIDE_ERR_BAD_ARGUMENT},
        {"path that fits but names no file", p.ctx, longest.c_str(), 0, 0, SLIDE_ERR_MEDIA_OPEN},
        {"missing file", p.ctx, "/nonexistent/clip.mp4", 0, 0, SLIDE_ERR_MEDIA_OPEN},
        {"audio only", p.ctx, tone.c_str(), 0, 0, SLIDE_ERR_MEDIA_OPEN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SlideSetLastError(0);
        EXPECT_EQ(apiAddMediaSource(c.ctx, c.path, c.start, c.end), nullptr);
        EXPECT_EQ(LastKind(), c.kind);
        // The count is taken from p in the null project case too, so each refusal is checked
        // against the same list, which must still be empty.
        EXPECT_EQ(p.count(), 0);
    }
    // The whole file is start 0, end 0.
    EXPECT_NE(apiAddMediaSource(p.ctx, "Main_Video", 0, 0), nullptr);
}

// ------------------------------------------------------------------ load callbacks

struct FakeVideo {
    SlideLoadVideoInfo answer{};
    int calls = 0;
    std::string path;
};

// Reports success whatever the answer holds, so a test steers the outcome through the fields
// alone. A zero duration is therefore a successful call that supplies no duration, not a failed
// one.
int OnLoadVideo(const char *path, SlideLoadVideoInfo *info, void *user) {
    auto *f = static_cast<FakeVideo *>(user);
    f->calls++;
    f->path = path;
    EXPECT_EQ(info->duration, 0) << "the record is zero-filled before the call";
    EXPECT_EQ(info->width, 0);
    *info = f->answer;
    return 1;
}

struct FakeImage {
    SlideLoadImageInfo answer{};
    int calls = 0;
    // Starts at -1 so that a recorded 0 can only come from a call.
    int mode = -1;
    std::string path;
};

// The source arrives as an untyped pointer to the media record. Reading it as a string works only
// while path is the first member, which the first static_assert of the file guards.
int OnLoadImage(void *source, int mode, SlideLoadImageInfo *info, void *user) {
    auto *f = static_cast<FakeImage *>(user);
    f->calls++;
    f->mode = mode;
    f->path = static_cast<const char *>(source);  // the media record reads as its path
    *info = f->answer;
    return 1;
}

// Starts from a zero-filled record, so fields that a test does not name carry 0 and not stray
// bytes.
SlideLoadVideoInfo VideoInfo(int64_t duration, int w, int h, int rotation = 0, int max_input = 0) {
    SlideLoadVideoInfo v{};
    v.duration = duration;
    v.width = w;
    v.height = h;
    v.rotation = rotation;
    v.max_input_buffer_size = max_input;
    return v;
}

TEST(MediaList, TypesFromTheLoadVideoCallback) {
    struct Case {
        const char *name;
        const char *path;
        SlideLoadVideoInfo answer;
        int type;
        // Rows typed as pictures carry zeros here and in the sizes because the loop stops before
        // comparing them.
        int64_t duration;  // -1: the probed duration of the file
        int width, height;
    } cases[] = {
        {"no extension, short: a picture", "/host/item", VideoInfo(40000, 320, 240), SLIDE_MEDIA_PICTURE, 0, 0, 0},
        {"no extension, long: a stream", "/host/item", VideoInfo(5000000, 320, 240, 90, 4096),
         SLIDE_MEDIA_STREAM, 5000000, 320, 240},
        {"a single WebP picture", "/host/a.webp", VideoInfo(40000, 80, 60), SLIDE_MEDIA_PICTURE, 0, 0, 0},
        {"an animated WebP", "/host/a.webp", VideoInfo(1000000, 80, 60), SLIDE_MEDIA_WEBP, 1000000, 80, 60},
        {"WebM is not WebP", "/host/a.webm", VideoInfo(1000000, 80, 60), SLIDE_MEDIA_STREAM, 1000000, 80, 60},
        {"a width but no duration: the file is probed", nullptr, VideoInfo(0, 999, 0, 0, 4096),
         SLIDE_MEDIA_STREAM, -1, 160, 120},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh project and a fresh fake for each row keep the call count at exactly one and
        // stop one answer from leaking into the next row.
        Project p;
        FakeVideo fake;
        fake.answer = c.answer;
        ASSERT_EQ(apiSetLoadVideoCallback(p.ctx, OnLoadVideo, &fake), 1);
        // The row without a path needs a real file, because its answer has no duration and the
        // size and duration must then come from probing. Rows with a /host/ path give a duration,
        // and the answer alone is enough for them.
        const std::string path = c.path ? c.path : F("clip.mp4");
        SlideMedia *m = apiAddMediaSource(p.ctx, path.c_str(), 0, 0);
        ASSERT_NE(m, nullptr) << apiSlideGetLastError();
        EXPECT_EQ(fake.calls, 1);
        EXPECT_EQ(fake.path, path);
        EXPECT_EQ(m->type, c.type);
        if (c.type == SLIDE_MEDIA_PICTURE) continue;  // sized by the picture rules
        // The -1 marks the probed row: the clip lasts about two seconds, so the value is accepted
        // within a tenth of a second. Rows with a callback duration must match it exactly.
        if (c.duration < 0) EXPECT_NEAR(m->duration, 2000000, 100000);
        else EXPECT_EQ(m->duration, c.duration);
        EXPECT_EQ(m->width, c.width);
        EXPECT_EQ(m->height, c.height);
        if (c.type == SLIDE_MEDIA_STREAM) {
            // In the probed row the callback's width of 999 gives way to the file's 160, yet its
            // input buffer size of 4096 must survive the probe. The two sources are merged, not
            // exchanged as a whole.
            EXPECT_EQ(m->max_input_buffer_size, c.answer.max_input_buffer_size);
            // The rotation is stored beside the size without exchanging it: the answer of 320 x
            // 240 with 90 degrees stays 320 x 240. The host is expected to report the size as it
            // wants it kept.
            EXPECT_EQ(m->angleSelf, c.answer.rotation);
            EXPECT_EQ(m->src_width, c.width);
        }
    }
}

TEST(MediaList, PicturesSizedByTheLoadImageCallback) {
    Project p;
    FakeImage fake;
    // The source size and the loaded size differ by a factor of four, so a mix-up between
    // src_width and width cannot pass unnoticed.
    fake.answer.source_width = 4000;
    fake.answer.source_height = 3000;
    fake.answer.width = 1000;
    fake.answer.height = 750;
    ASSERT_EQ(apiSetLoadImageCallback(p.ctx, OnLoadImage, &fake), 1);
    SlideMedia *m = apiAddMediaSource(p.ctx, F("still.png").c_str(), 0, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(fake.calls, 1);
    EXPECT_EQ(fake.mode, 0);
    EXPECT_EQ(fake.path, F("still.png"));
    EXPECT_EQ(m->src_width, 4000);
    EXPECT_EQ(m->src_height, 3000);
    EXPECT_EQ(m->loaded_src_width, 4000);
    EXPECT_EQ(m->loaded_src_height, 3000);
    EXPECT_EQ(m->width, 1000);
    EXPECT_EQ(m->height, 750);
    EXPECT_EQ(m->display_width, 1000);

    // A picture the host cannot size is not added (kind 2, path reported).
    fake.answer.width = 0;
    SlideSetLastError(0);
    EXPECT_EQ(apiAddMediaSource(p.ctx, F("still.jpg").c_str(), 0, 0), nullptr);
    EXPECT_EQ(LastKind(), SLIDE_ERR_PICTURE_LOAD);
    char failed[1024];
    apiGetLoadFailedFilePath(p.ctx, failed);
    EXPECT_EQ(std::string(failed), F("still.jpg"));
    EXPECT_EQ(p.count(), 1);

    // Streams are not asked.
    fake.calls = 0;
    EXPECT_NE(apiAddMediaSource(p.ctx, F("clip.mp4").c_str(), 0, 0), nullptr);
    EXPECT_EQ(fake.calls, 0);
}

TEST(MediaList, CutWindowWithinTheDuration) {
    struct Case {
        int64_t start, end;
        int64_t cut_start, cut_end, play;
    } cases[] = {
        {0, 0, 0, 0, 2000000},
        {500000, 1500000, 500000, 1500000, 1000000},
        {500000, 9000000, 500000, 2000000, 1500000},   // end limited to the duration
        {5000000, 9000000, 0, 2000000, 2000000},       // start beyond the duration
    };
    Project p;
    FakeVideo fake;
    // A duration of exactly 2000000 makes the window arithmetic checkable to the microsecond. For
    // 500000 to 9000000 the end becomes 2000000 and the play length 2000000 - 500000 = 1500000; a
    // start of 5000000 lies past the duration and falls back to 0, so the whole clip plays.
    fake.answer = VideoInfo(2000000, 160, 120);
    apiSetLoadVideoCallback(p.ctx, OnLoadVideo, &fake);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start);
        SlideMedia *m = apiAddMediaSource(p.ctx, "/host/clip.mp4", c.start, c.end);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->cut_start, c.cut_start);
        EXPECT_EQ(m->cut_end, c.cut_end);
        EXPECT_EQ(m->play_duration, c.play);
    }
}

TEST(MediaList, ResourceIdsAreSharedByAllProjects) {
    Project a, b;
    SlideMedia *m1 = apiAddMediaSource(a.ctx, "Main_Video", 0, 0);
    SlideMedia *m2 = apiAddMediaSource(b.ctx, "Main_Video", 0, 0);
    uint8_t px[4] = {};
    SlideMedia *m3 = apiAddMediaSource2(a.ctx, 1, 1, SLIDE_PIX_BGRA, 4, px);
    ASSERT_TRUE(m1 && m2 && m3);
    EXPECT_GT(m1->resource_id, 0);
    // The step of exactly one across two projects shows a single process-wide counter; it holds
    // because nothing else adds media between these calls. The third addition returns to project a
    // and still continues from b's id.
    EXPECT_EQ(m2->resource_id, m1->resource_id + 1);
    EXPECT_EQ(m3->resource_id, m2->resource_id + 1);
    SlideMedia *alias = apiAddVisualMedia(a.ctx, m1);
    ASSERT_NE(alias, nullptr);
    // An alias copies its source's id and draws none from the counter, so code that looks media up
    // by this id cannot tell the alias from its source.
    EXPECT_EQ(alias->resource_id, m1->resource_id);
}

// ------------------------------------------------------------------ host buffers and cameras

TEST(MediaList, HostPixelBuffers) {
    Project p;
    std::vector<uint8_t> px(16 * 8 * 4);
    // A pattern whose neighbouring bytes differ makes a shifted or partly zeroed copy visible; the
    // cast wraps the values at 256.
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7);

    SlideMedia *m = apiAddMediaSource2(p.ctx, 16, 8, SLIDE_PIX_RGBA, static_cast<int>(px.size()), px.data());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, SLIDE_MEDIA_HOST_BUFFER);
    EXPECT_EQ(m->pixel_code, SLIDE_PIX_RGBA);
    EXPECT_EQ(m->ready.load(), 1);
    EXPECT_EQ(m->picture_size, 16 * 8 * 4);
    EXPECT_EQ(std::memcmp(m->picture_buffer, px.data(), px.size()), 0);
    EXPECT_NE(m->picture_buffer, px.data()) << "a private copy";
    EXPECT_EQ(m->display_width, 0);

    // Fewer bytes than a frame: the media still holds a whole frame, zero after the copy.
    SlideMedia *short_one = apiAddMediaSource2(p.ctx, 16, 8, SLIDE_PIX_BGRA, 100, px.data());
    ASSERT_NE(short_one, nullptr);
    EXPECT_GE(short_one->picture_size, 16 * 8 * 4);
    EXPECT_EQ(std::memcmp(short_one->picture_buffer, px.data(), 100), 0);
    for (int i = 100; i < 16 * 8 * 4; ++i) ASSERT_EQ(short_one->picture_buffer[i], 0) << i;

    const int before = p.count();
    // Each row breaks one argument. In the last one 65536 * 65536 is 2 to the power of 32, which
    // wraps to 0 in 32-bit arithmetic, so the size has to be tested before or without such a
    // product.
    struct Bad {
        int w, h, size;
        const void *pixels;
    } bad[] = {{0, 8, 4, px.data()}, {16, 0, 4, px.data()}, {16, 8, 0, px.data()},
               {16, 8, 4, nullptr},  {65536, 65536, 4, px.data()}};
    for (const auto &b : bad) {
        SlideSetLastError(0);
        EXPECT_EQ(apiAddMediaSource2(p.ctx, b.w, b.h, SLIDE_PIX_BGRA, b.size, b.pixels), nullptr);
        EXPECT_EQ(LastKind(), SLIDE_ERR_BAD_ARGUMENT);
    }
    EXPECT_EQ(apiAddMediaSource2(nullptr, 1, 1, SLIDE_PIX_BGRA, 4, px.data()), nullptr);
    EXPECT_EQ(p.count(), before);
}

int OnCamera(void *, int, int, void *) { return 1; }

TEST(MediaList, Cameras) {
    Project p;
    // The two variables serve only as distinct addresses: the camera source is opaque, and the
    // user pointer must come back unchanged in the record.
    int tag = 0, user = 0;
    SlideMedia *m = apiAddMediaCamera(p.ctx, &tag, 320, 240, OnCamera, &user);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, SLIDE_MEDIA_CAMERA);
    EXPECT_EQ(m->pcbCameraData, &OnCamera);
    EXPECT_EQ(m->camera_user_data, &user);
    EXPECT_EQ(m->display_width, 320);
    EXPECT_EQ(m->rotated_height, 240);
    EXPECT_EQ(m->ready.load(), 1);
    EXPECT_GT(m->resource_id, 0);
    for (auto [src, w, h] : {std::tuple<void *, int, int>{nullptr, 320, 240}, {&tag, 0, 240}, {&tag, 320, 0},
                             {&tag, 65536, 65536}}) {
        SlideSetLastError(0);
        EXPECT_EQ(apiAddMediaCamera(p.ctx, src, w, h, OnCamera, nullptr), nullptr);
        EXPECT_EQ(LastKind(), SLIDE_ERR_BAD_ARGUMENT);
    }
    EXPECT_EQ(p.count(), 1);
}

// ------------------------------------------------------------------ aliases

TEST(MediaList, AliasesStandForTheirSource) {
    Project p;
    SlideMedia *src = apiAddMediaSource(p.ctx, F("clip.mp4").c_str(), 0, 0);
    ASSERT_NE(src, nullptr);
    SlideMedia *dump = apiDumpMediaSource(p.ctx, src);
    SlideMedia *visual = apiAddVisualMedia(p.ctx, src);
    ASSERT_TRUE(dump && visual);
    EXPECT_EQ(dump->type, SLIDE_MEDIA_DUMP_ALIAS);
    EXPECT_EQ(visual->type, SLIDE_MEDIA_VISUAL_ALIAS);
    EXPECT_EQ(dump->alias_source, src);
    EXPECT_EQ(visual->alias_source, src);
    EXPECT_EQ(visual->width, 0) << "an alias holds only its type, source and id";
    EXPECT_EQ(visual->speed, 0.0);
    EXPECT_EQ(visual->path[0], '\0');

    EXPECT_EQ(apiAddVisualMedia(p.ctx, dump)->alias_source, src) << "visual alias of a dump";
    EXPECT_EQ(apiDumpMediaSource(p.ctx, visual)->alias_source, src) << "dump of a visual alias";
    EXPECT_EQ(apiDumpMediaSource(p.ctx, dump)->alias_source, src) << "dump of a dump";
    EXPECT_EQ(apiAddVisualMedia(p.ctx, visual)->alias_source, visual) << "a visual alias of a visual alias";
    // The visual alias made in the previous check was appended last, so aliases are linked into
    // the list like other media and also move the trail.
    EXPECT_EQ(p.ctx->media_list_trail.load()->type, SLIDE_MEDIA_VISUAL_ALIAS);

    // A zeroed record on the stack that was never linked. It is not null, so the calls have to
    // look for it on the project's list to refuse it.
    SlideMedia stray{};
    // Both functions share one signature, so the loop can take them as plain function pointers and
    // hold them to the same rules.
    for (auto add : {apiAddVisualMedia, apiDumpMediaSource}) {
        SlideSetLastError(0);
        EXPECT_EQ(add(p.ctx, &stray), nullptr);
        EXPECT_EQ(LastKind(), SLIDE_ERR_BAD_ARGUMENT);
        EXPECT_EQ(add(p.ctx, nullptr), nullptr);
        EXPECT_EQ(add(nullptr, src), nullptr);
    }
}

// ------------------------------------------------------------------ settings

TEST(MediaSettings, UnknownMediaAreRefused) {
    Project p;
    SlideMedia stray{};
    // Stored or not, as each call's contract says.
    struct Case {
        const char *name;
        int (*call)(SlideContext *, SlideMedia *);
        bool stored;
    } cases[] = {
        {"cut", [](SlideContext *c, SlideMedia *m) { return apiSetMediaCutTime(c, m, 0, 0); }, false},
        {"resource id", [](SlideContext *c, SlideMedia *m) { return apiSetMediaResourceId(c, m, 5); }, false},
        {"big image", [](SlideContext *c, SlideMedia *m) { return apiSetMediaTryBigImage(c, m, 1); }, false},
        {"ffmpeg filter", [](SlideContext *c, SlideMedia *m) { return apiSetMediaVideoFFmpegFilter(c, m, "null"); },
         false},
        {"curve", [](SlideContext *c, SlideMedia *m) { return apiSetMediaCurveRate(c, m, nullptr, 0); }, false},
        {"rotate", [](SlideContext *c, SlideMedia *m) { return apiSetMediaRotateAngle(c, m, 90); }, true},
        {"flip", [](SlideContext *c, SlideMedia *m) { return apiSetMediaFlip(c, m, 1); }, true},
        {"clip list", [](SlideContext *c, SlideMedia *m) { return apiSetMediaClipList(c, m, 0, nullptr); }, true},
        {"pixel format", [](SlideContext *c, SlideMedia *m) { return apiSetMediaOutpuPixFmt(c, m, 1000); }, true},
        {"speed", [](SlideContext *c, SlideMedia *m) { return apiSetMediaPlaySpeed(c, m, 2.0); }, true},
        {"repeat", [](SlideContext *c, SlideMedia *m) { return apiSetMediaRepeat(c, m); }, true},
        {"video filter", [](SlideContext *c, SlideMedia *m) { return apiSetMediaVideoFilter(c, m, nullptr); }, true},
        {"snapshot",
         [](SlideContext *c, SlideMedia *m) {
             uint8_t px[4];
             return apiGetMediaSnapshot(c, m, 1, 1, px);
         },
         true},
        {"clear", [](SlideContext *c, SlideMedia *m) { return apiClearMedia(c, m); }, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (SlideMedia *m : {&stray, static_cast<SlideMedia *>(nullptr)}) {
            // The marker differs from 0 and from the expected error, so afterwards it is clear
            // whether the call stored its result or left the last error alone. Where the error is
            // stored, it must equal the returned value in full, not only in kind.
            SlideSetLastError(-777);
            const int r = c.call(p.ctx, m);
            EXPECT_EQ(Kind(r), SLIDE_ERR_BAD_ARGUMENT);
            EXPECT_EQ(apiSlideGetLastError(), c.stored ? r : -777);
        }
        EXPECT_EQ(Kind(c.call(nullptr, &stray)), SLIDE_ERR_BAD_ARGUMENT);
    }
    // This call answers that it is not supported before or instead of checking the media, so it
    // cannot share the table above.
    EXPECT_EQ(Kind(apiSetMediaClipRect(p.ctx, &stray, 1, 2, 3, 4)), SLIDE_ERR_NOT_SUPPORTED);
    EXPECT_EQ(apiGetMediaResourceId(nullptr, &stray), 0);
    EXPECT_EQ(apiGetMediaResourceId(p.ctx, nullptr), 0);
    SlideSetLastError(0);
    EXPECT_EQ(apiGetMediaVideoFilter(p.ctx, &stray), nullptr);
    EXPECT_EQ(LastKind(), SLIDE_ERR_BAD_ARGUMENT);
}

TEST(MediaSettings, CutTimeWithinTheDuration) {
    struct Case {
        int64_t start, end;
        int result_kind;  // 0: accepted
        int64_t cut_start, cut_end, play;
    } cases[] = {
        {500000, 1500000, 0, 500000, 1500000, 1000000},
        {500000, 9000000, 0, 500000, 2000000, 1500000},  // end limited, play = duration - start
        {3000000, 9000000, 0, 0, 2000000, 2000000},      // start beyond the duration
        {0, 0, 0, 0, 0, 2000000},                        // end 0 keeps the play length
        {1000, 500, SLIDE_ERR_BAD_ARGUMENT, 0, 0, 2000000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start);
        // A cut stays on the media, so each row starts from a newly added one with a play length
        // of 2000000 and no cut.
        Project p;
        FakeVideo fake;
        fake.answer = VideoInfo(2000000, 160, 120);
        apiSetLoadVideoCallback(p.ctx, OnLoadVideo, &fake);
        SlideMedia *m = apiAddMediaSource(p.ctx, "/host/clip.mp4", 0, 0);
        ASSERT_NE(m, nullptr);
        const int r = apiSetMediaCutTime(p.ctx, m, c.start, c.end);
        if (c.result_kind) {
            EXPECT_EQ(Kind(r), c.result_kind);
            // A refused cut must leave the media as it was, with the changed flag still down; the
            // expected values in that row are simply those of an untouched media.
            EXPECT_EQ(m->cut_changed.load(), 0);
        } else {
            EXPECT_EQ(r, 1);
            // The flag follows the resulting window and not the fact of the call: setting 0, 0 on
            // an uncut media succeeds but leaves it down.
            EXPECT_EQ(m->cut_changed.load(), c.cut_start != 0 || c.cut_end != 0);
        }
        EXPECT_EQ(m->cut_start, c.cut_start);
        EXPECT_EQ(m->cut_end, c.cut_end);
        EXPECT_EQ(m->play_duration, c.play);
    }
}

TEST(MediaSettings, RotationExchangesSizesOnOddQuarterTurns) {
    Project p;
    FakeImage fake;
    // The first pair is the source size, 400 x 300, the second the loaded size, 200 x 150; the
    // steps below check that both pairs turn together for a picture.
    fake.answer = {400, 300, 200, 150, 0, 0, nullptr, 0, 0};
    apiSetLoadImageCallback(p.ctx, OnLoadImage, &fake);
    SlideMedia *pic = apiAddMediaSource(p.ctx, F("still.png").c_str(), 0, 0);
    SlideMedia *turned = apiAddMediaSource(p.ctx, F("turned.mp4").c_str(), 0, 0);
    ASSERT_TRUE(pic && turned);

    // The steps build on each other and their order matters. For a picture the sizes are exchanged
    // when the difference between the old and the new angle is an odd number of quarters: from
    // -180 to 270 is 450 degrees, five quarters, so 200 x 150 becomes 150 x 200. A stream keeps
    // its src size and derives only the display size.
    struct Step {
        SlideMedia *m;
        int angle;
        int display_w, display_h, src_w, src_h;
    } steps[] = {
        {pic, 180, 200, 150, 400, 300},   // an even number of quarters: no size changes
        {pic, 90, 150, 200, 300, 400},    // 180 -> 90: one quarter
        {pic, -180, 200, 150, 400, 300},  // three quarters
        {pic, 270, 150, 200, 300, 400},   // five quarters: 270 exchanges
        // A stream shown turned 90 (120 x 160): the display size follows the sum of the turns.
        {turned, 90, 160, 120, 120, 160},   // 90 + 90: the coded size
        {turned, 270, 160, 120, 120, 160},  // two quarters from 90: no change
        {turned, 0, 120, 160, 120, 160},    // 90 + 0: as the file shows it
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.angle);
        EXPECT_EQ(apiSetMediaRotateAngle(p.ctx, s.m, s.angle), 1);
        EXPECT_EQ(s.m->angleUser, s.angle);
        EXPECT_EQ(s.m->display_width, s.display_w);
        EXPECT_EQ(s.m->display_height, s.display_h);
        EXPECT_EQ(s.m->src_width, s.src_w);
        EXPECT_EQ(s.m->src_height, s.src_h);
    }
}

TEST(MediaSettings, OutputFormatAndPlainFlags) {
    Project p;
    SlideMedia *m = apiAddMediaSource(p.ctx, F("clip.mp4").c_str(), 0, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(apiSetMediaOutpuPixFmt(p.ctx, m, SLIDE_PIX_BGRA), 1);
    EXPECT_EQ(m->decoder_output_format, kSlideDecodeBGRA);
    // Records that the format was chosen by the caller and not by the typing of the file, which
    // had picked NV12 for this clip.
    EXPECT_EQ(m->user_output_format, 1);
    SlideSetLastError(0);
    EXPECT_EQ(Kind(apiSetMediaOutpuPixFmt(p.ctx, m, SLIDE_PIX_YUV420P)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(apiSlideGetLastError(), 0) << "not stored";
    EXPECT_EQ(m->decoder_output_format, kSlideDecodeBGRA) << "left as it was";
    EXPECT_EQ(apiSetMediaOutpuPixFmt(p.ctx, m, SLIDE_PIX_NV12), 1);
    EXPECT_EQ(m->decoder_output_format, kSlideDecodeNV12);

    int cb = 0, data = 0;
    EXPECT_EQ(apiSetMediaResourceId(p.ctx, m, 77), 1);
    EXPECT_EQ(apiGetMediaResourceId(p.ctx, m), 77);
    EXPECT_EQ(apiSetMediaUserDraw(p.ctx, m, &cb, &data), 1);
    EXPECT_EQ(m->user_draw, &cb);
    EXPECT_EQ(apiSetMediaRepeat2(p.ctx, m, 3), 1);
    EXPECT_EQ(m->repeat, 3);
    EXPECT_EQ(apiSetMediaRepeat(p.ctx, m), 1);
    EXPECT_EQ(m->repeat, 1);
    EXPECT_EQ(apiSetMediaPlaySpeed(p.ctx, m, -2.5), 1) << "no range test";
    EXPECT_EQ(m->speed, -2.5);
    // Raised by hand so that the call can be seen to clear it: asking for a preview again has to
    // discard the mark of an earlier one.
    m->pre_preview_done.store(1);
    EXPECT_EQ(apiSetMediaPrePreview(p.ctx, m), 1);
    EXPECT_EQ(m->pre_preview, 1);
    EXPECT_EQ(m->pre_preview_done.load(), 0);
    EXPECT_EQ(apiSetMediaQuickOuput(p.ctx, m), 1);
    EXPECT_EQ(m->quick_output, 1);
    EXPECT_EQ(apiSetMediaDecodeToStartFrame(p.ctx, m, 1), 1);
    EXPECT_EQ(m->nDecodeToStartFrame, 0) << "accepted without effect";

    // The FFmpeg filter: a copy, dropped by null or empty, "no change" when there is none.
    EXPECT_EQ(apiSetMediaVideoFFmpegFilter(p.ctx, m, nullptr), 1);
    EXPECT_EQ(m->filter_changed.load(), 0);
    // A writable array lets the test alter the text after the call; the media must still read the
    // original word.
    char text[] = "hflip";
    EXPECT_EQ(apiSetMediaVideoFFmpegFilter(p.ctx, m, text), 1);
    text[0] = 'X';
    EXPECT_STREQ(m->ffmpeg_filter, "hflip");
    EXPECT_EQ(m->filter_changed.load(), 1);
    // Lowers the flag in place of the code that would react to it. Otherwise the next check could
    // not tell a new change from the old one.
    m->filter_changed.store(0);
    EXPECT_EQ(apiSetMediaVideoFFmpegFilter(p.ctx, m, ""), 1);
    EXPECT_EQ(m->ffmpeg_filter, nullptr);
    EXPECT_EQ(m->filter_changed.load(), 1);

    // The speed curve is copied; none drops it; both mark it changed.
    SpeedCurvePoint pts[2] = {{0.0, 1.0}, {1.0, 2.0}};
    EXPECT_EQ(apiSetMediaCurveRate(p.ctx, m, pts, 2), 1);
    pts[1].speed = 9;
    ASSERT_EQ(m->curve_count, 2);
    EXPECT_EQ(m->curve_points[1].speed, 2.0);
    m->curve_changed.store(0);
    // Dropping the curve must clear the count together with the pointer, since a count left at 2
    // beside a null pointer would send readers into it.
    EXPECT_EQ(apiSetMediaCurveRate(p.ctx, m, nullptr, 0), 1);
    EXPECT_EQ(m->curve_points, nullptr);
    EXPECT_EQ(m->curve_count, 0);
    EXPECT_EQ(m->curve_changed.load(), 1);
}

TEST(MediaSettings, ClipListCopiesAndTurnsForHostSurfaces) {
    Project p;
    FakeVideo fake;
    fake.answer = VideoInfo(2000000, 1920, 1080);
    apiSetLoadVideoCallback(p.ctx, OnLoadVideo, &fake);
    SlideMedia *m = apiAddMediaSource(p.ctx, "/host/clip.mp4", 0, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(apiSetMediaClipList(p.ctx, m, 0, nullptr), 1) << "nothing to drop";

    // The first crop is left 100, top 200, right 300, bottom 400 at time 5. The second has four
    // zero edges, which stands for the whole picture and not for an empty one.
    SlideClipKeyFrame k[2] = {{100, 200, 300, 400, 5, 1, 0}, {0, 0, 0, 0, 9, 0, 0}};
    EXPECT_EQ(apiSetMediaClipList(p.ctx, m, 2, k), 1);
    ASSERT_EQ(m->clip_count, 2);
    EXPECT_NE(m->clip_list, k);
    EXPECT_EQ(std::memcmp(m->clip_list, k, sizeof k), 0) << "no turn without host surfaces";

    // Decoding into host surfaces, the host turns the picture: so do the crops.
    apiSetDecoderSurfaceCallback(p.ctx, 1);
    // Expected crops for the 1920 x 1080 picture. At 90 degrees the new left and right are the old
    // top and bottom, 200 and 400, and the new top and bottom are 1920 - 300 = 1620 and 1920 - 100
    // = 1820. At 270 they are 1080 - 400 = 680 and 1080 - 200 = 880, with 100 and 300 as top and
    // bottom. An angle that is no quarter turn gives a zeroed crop.
    struct Turn {
        int angle;
        float l, t, r, b;
    } turns[] = {
        {90, 200, 1620, 400, 1820},
        {180, 1620, 680, 1820, 880},
        {270, 680, 100, 880, 300},
        {45, 0, 0, 0, 0},
    };
    for (const auto &t : turns) {
        SCOPED_TRACE(t.angle);
        // The angle is written directly because apiSetMediaRotateAngle would also change sizes.
        // The list is then set again from the untouched k, so each turn starts from the original
        // crop and turns never add up.
        m->angleUser = t.angle;
        EXPECT_EQ(apiSetMediaClipList(p.ctx, m, 2, k), 1);
        const SlideClipKeyFrame &c = m->clip_list[0];
        EXPECT_FLOAT_EQ(c.left, t.l);
        EXPECT_FLOAT_EQ(c.top, t.t);
        EXPECT_FLOAT_EQ(c.right, t.r);
        EXPECT_FLOAT_EQ(c.bottom, t.b);
        EXPECT_EQ(c.time, 5);
        // The zero crop needs its own case: turned by the same arithmetic, its left edge would
        // become 1920 at 180 degrees and no longer mean the whole picture.
        EXPECT_EQ(m->clip_list[1].left, 0) << "a whole-picture crop stays";
    }
    // A count of zero drops the list even though a valid pointer is passed, so the count decides
    // and not the pointer.
    EXPECT_EQ(apiSetMediaClipList(p.ctx, m, 0, k), 1);
    EXPECT_EQ(m->clip_list, nullptr);
    EXPECT_EQ(m->clip_count, 0);
}

TEST(MediaSettings, VideoFilterListIsADeepCopy) {
    Project p;
    SlideMedia *m = apiAddMediaSource(p.ctx, "Main_Video", 0, 0);
    ASSERT_NE(m, nullptr);
    uint8_t owned_payload[6] = {1, 2, 3, 4, 5, 6};
    uint8_t shared_payload[3] = {7, 8, 9};
    // Built before first, which links to it. Its flags stay 0, so its payload belongs to the host
    // and the copy may only borrow the pointer; freeing a copy must not touch this stack array.
    FilterEffect second{};
    second.kind = FILTER_EFFECT_BLUR;
    second.payload = shared_payload;
    second.payload_size = 3;
    second.host_data = 99;
    FilterEffect first{};
    first.kind = FILTER_EFFECT_GRAY;
    // With this flag set the payload belongs to the effect, so the copy needs its own six bytes.
    // Sharing the pointer would leave two owners for one block.
    first.flags = 1;
    first.payload = owned_payload;
    first.payload_size = 6;
    first.value_from = 1.5f;
    first.value_to = 2.5f;
    first.value_now = 7;
    // Fills the reserved bytes with a recognisable value so that the checks can tell which of them
    // travel with the copy. The array begins at offset 36, so index 4 is offset 40 and index 11 is
    // offset 47.
    std::memset(first.reserved1, 0x5A, sizeof first.reserved1);
    first.next = &second;

    EXPECT_EQ(apiSetMediaVideoFilter(p.ctx, m, &first), 1);
    EXPECT_EQ(p.ctx->nRebuildVideoFilter.load(), 1);
    EXPECT_EQ(p.ctx->nSkipDecode.load(), 0);
    FilterEffect *copy = apiGetMediaVideoFilter(p.ctx, m);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, &first);
    EXPECT_EQ(copy->kind, FILTER_EFFECT_GRAY);
    EXPECT_EQ(copy->value_from, 1.5f);
    EXPECT_EQ(copy->value_to, 2.5f);
    EXPECT_EQ(copy->value_now, 0.0f) << "not copied";
    EXPECT_NE(copy->payload, owned_payload) << "an owned payload is copied";
    EXPECT_EQ(std::memcmp(copy->payload, owned_payload, 6), 0);
    const uint8_t *r = copy->reserved1;
    EXPECT_EQ(r[0], 0) << "offset 36 is not carried";
    EXPECT_EQ(r[4], 0x5A) << "offsets 40..47 are carried";
    EXPECT_EQ(r[11], 0x5A);
    ASSERT_NE(copy->next, nullptr);
    EXPECT_EQ(copy->next->payload, shared_payload) << "a shared payload stays the host's";
    EXPECT_EQ(copy->next->host_data, 99u);
    EXPECT_EQ(copy->next->next, nullptr);

    // The copy for blend leaves leaves the reserved words zero.
    FilterEffect *leaf = SlideCopyVideoFilterList(&first);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->reserved1[4], 0);
    SlideFreeVideoFilterList(leaf);
    EXPECT_EQ(SlideCopyVideoFilterList(nullptr), nullptr);

    // Replacing and dropping free the old copy (LeakSanitizer watches).
    EXPECT_EQ(apiSetMediaVideoFilter(p.ctx, m, &second), 1);
    EXPECT_EQ(apiGetMediaVideoFilter(p.ctx, m)->kind, FILTER_EFFECT_BLUR);
    EXPECT_EQ(apiSetMediaVideoFilter(p.ctx, m, &first), 1);
    // Lowered first because the earlier calls had already raised it; the check after the drop then
    // shows that removing a filter asks for a rebuild just as setting one does.
    p.ctx->nRebuildVideoFilter.store(0);
    EXPECT_EQ(apiSetMediaVideoFilter(p.ctx, m, nullptr), 1);
    EXPECT_EQ(apiGetMediaVideoFilter(p.ctx, m), nullptr);
    EXPECT_EQ(p.ctx->nRebuildVideoFilter.load(), 1);
    EXPECT_EQ(apiSetMediaVideoFilter(p.ctx, m, &first), 1) << "freed with the project";
}

// ------------------------------------------------------------------ snapshots

// The picture a still media holds once opened: the file read by the PNG loader.
void LoadPicture(SlideMedia *m) {
    PngImage *img = pngLoad(m->path);
    ASSERT_NE(img, nullptr);
    const size_t size = static_cast<size_t>(img->pitch) * img->height;
    m->picture_buffer = static_cast<uint8_t *>(av_malloc(size));
    std::memcpy(m->picture_buffer, img->data, size);
    m->picture_size = static_cast<int>(size);
    m->width = img->width;
    m->height = img->height;
    pngClose(img);
}

TEST(MediaSnapshot, PictureCopiedOrScaled) {
    Project p;
    SlideMedia *m = apiAddMediaSource(p.ctx, F("still.png").c_str(), 0, 0);
    ASSERT_NE(m, nullptr);
    uint8_t px[4];
    EXPECT_EQ(Kind(apiGetMediaSnapshot(p.ctx, m, 1, 1, px)), SLIDE_ERR_BAD_ARGUMENT) << "never opened";
    LoadPicture(m);

    const std::vector<uint8_t> ref = kwtest::FfmpegDecodeRaw(F("still.png"), "bgra");
    ASSERT_EQ(ref.size(), 96u * 64 * 4);
    std::vector<uint8_t> out(96 * 64 * 4);
    EXPECT_EQ(apiGetMediaSnapshot(p.ctx, m, 96, 64, out.data()), 1);
    EXPECT_EQ(out, ref) << "the same size is a copy";

    // Half the size: every pixel the box average of its 2 x 2 source pixels.
    std::vector<uint8_t> half(48 * 32 * 4);
    EXPECT_EQ(apiGetMediaSnapshot(p.ctx, m, 48, 32, half.data()), 1);
    int worst = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 48; ++x)
            for (int c = 0; c < 4; ++c) {
                auto at = [&](int sx, int sy) { return ref[(static_cast<size_t>(sy) * 96 + sx) * 4 + c]; };
                // Adding 2 before the division by 4 rounds to nearest: 10, 11, 12 and 12 sum to 45
                // and give 11. The scaler may round differently, so a difference of one step in a
                // channel is allowed.
                const int avg = (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) +
                                 at(2 * x + 1, 2 * y + 1) + 2) / 4;
                worst = std::max(worst, std::abs(avg - half[(static_cast<size_t>(y) * 48 + x) * 4 + c]));
            }
    EXPECT_LE(worst, 1);

    for (auto [w, h, buf] : {std::tuple<int, int, void *>{0, 64, out.data()}, {96, 0, out.data()},
                             {96, 64, nullptr}, {65536, 65536, out.data()}}) {
        // A bad size or buffer is only returned, unlike an unknown media, for which the same call
        // also stores the error as the table in UnknownMediaAreRefused shows. The 65536 x 65536
        // row guards the byte count against wrapping.
        SlideSetLastError(0);
        EXPECT_EQ(Kind(apiGetMediaSnapshot(p.ctx, m, w, h, buf)), SLIDE_ERR_BAD_ARGUMENT);
        EXPECT_EQ(apiSlideGetLastError(), 0) << "returned, not stored";
    }
}

TEST(MediaSnapshot, VideoFrameAgainstFFmpeg) {
    Project p;
    SlideMedia *m = apiAddMediaSource(p.ctx, F("clip.mp4").c_str(), 0, 0);
    ASSERT_NE(m, nullptr);
    // Open and decode the first frame to NV12 as the frame walk does.
    MediaDecoder *d = MediaDecoderLoad(m->path);
    ASSERT_NE(d, nullptr);
    // Handing the decoder to the media lets the snapshot find it and leaves its release to the
    // closing of the project; the test never frees it.
    m->handle = d;
    d->thread_count = 1;  // one decoder thread: nothing of FFmpeg's own runs beside the test
    // Opening runs under the process-wide decoder lock. The result is checked only after the
    // unlock, because a failed ASSERT_ in between would return with the lock held and could block
    // the close of the project.
    pthread_mutex_lock(&g_mutex_decode);
    int r = MediaDecoderOpen(d);
    if (r == 1) r = MediaDecoderOpenCoder(d);
    pthread_mutex_unlock(&g_mutex_decode);
    ASSERT_EQ(r, 1);
    MediaDecoderSetFrameSize(d, m->width, m->height);
    // Three bytes a pixel is twice what NV12 needs: 57600 bytes are reserved for 160 x 120, of
    // which a frame fills 28800.
    m->picture_size = m->width * m->height * 3;
    m->picture_buffer = static_cast<uint8_t *>(av_mallocz(m->picture_size));
    int got = 0;
    // A decoder may take several packets before it gives its first frame, so rounds without a
    // picture are normal. The limit of 50 turns a decoder that never delivers into a failed check
    // instead of an endless loop.
    for (int i = 0; i < 50 && got != 1; ++i) {
        pthread_mutex_lock(&g_mutex_decode);
        int c = MediaDecoderCheckPacket(d);
        pthread_mutex_unlock(&g_mutex_decode);
        ASSERT_GE(c, 0);
        int64_t t = 0;
        if (MediaDecoderDecodeFrame(d, &t, 0) < 1) continue;
        // These are passed by address and may be rewritten by the call, so they are set anew in
        // each round. The mask rounds the pitch down to a multiple of four, which leaves 160
        // unchanged.
        int w = 0, h = 0, pitch = m->width & ~3, size = m->picture_size;
        got = MediaDecoderGetVideoNV12FrameInner(d, &t, &w, &h, &pitch, m->picture_buffer, &size);
    }
    ASSERT_EQ(got, 1);

    std::vector<uint8_t> out(160 * 120 * 4);
    EXPECT_EQ(apiGetMediaSnapshot(p.ctx, m, 160, 120, out.data()), 1);
    const std::vector<uint8_t> ref = kwtest::FfmpegDecodeRaw(F("clip.mp4"), "bgra", {"-frames:v", "1"});
    ASSERT_EQ(ref.size(), out.size());
    // Two converters from YUV to BGRA seldom agree in each bit, so the mean difference per byte is
    // limited instead. A wrong frame or swapped channels would move it well past 3.
    double total = 0;
    for (size_t i = 0; i < out.size(); ++i) total += std::abs(int(out[i]) - int(ref[i]));
    EXPECT_LT(total / out.size(), 3.0) << "the same frame as ffmpeg's decode";

    // Another output format than NV12 and BGRA has no snapshot; NV12 needs the decoder.
    m->decoder_output_format = kSlideDecodeYUV420P;
    EXPECT_EQ(Kind(apiGetMediaSnapshot(p.ctx, m, 160, 120, out.data())), SLIDE_ERR_BAD_ARGUMENT);
    m->decoder_output_format = kSlideDecodeNV12;
    // The pixels are still in place, so this isolates the decoder: an NV12 snapshot without it
    // reports the out of memory kind, not a bad argument.
    m->handle = nullptr;
    EXPECT_EQ(Kind(apiGetMediaSnapshot(p.ctx, m, 160, 120, out.data())), SLIDE_ERR_NO_MEMORY);
    // Put back so that the decoder is reachable again when the project closes; otherwise it would
    // be leaked.
    m->handle = d;
}

// ------------------------------------------------------------------ removal

TEST(MediaClear, KeepsTheListLinked) {
    Project p;
    SlideMedia *a = apiAddMediaSource(p.ctx, "Main_Video", 0, 0);
    SlideMedia *b = apiAddMediaSource(p.ctx, "Main_Picture", 0, 0);
    SlideMedia *c = apiAddMediaSource(p.ctx, "Group_Video", 0, 0);
    ASSERT_TRUE(a && b && c);
    // The three additions raised the flag, so it is lowered to show that the removal raises it by
    // itself.
    p.ctx->structure_changed.store(0);
    EXPECT_EQ(apiClearMedia(p.ctx, b), 1);
    EXPECT_EQ(p.ctx->structure_changed.load(), 1);
    EXPECT_EQ(p.ctx->nSkipDecode.load(), 1);
    // Removes from the middle first, then the tail, then the only entry left, since each case
    // repairs different links: the neighbour's next, the trail pointer, and finally both head and
    // trail, which must return to null together.
    EXPECT_EQ(a->next.load(), c);
    EXPECT_EQ(p.ctx->media_list_trail.load(), c);
    EXPECT_EQ(apiClearMedia(p.ctx, c), 1);
    EXPECT_EQ(p.ctx->media_list_trail.load(), a);
    EXPECT_EQ(a->next.load(), nullptr);
    SlideSetLastError(0);
    EXPECT_EQ(Kind(apiClearMedia(p.ctx, c)), SLIDE_ERR_BAD_ARGUMENT) << "no longer on the list";
    EXPECT_EQ(LastKind(), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(apiClearMedia(p.ctx, a), 1);
    EXPECT_EQ(p.ctx->media_list.load(), nullptr);
    EXPECT_EQ(p.ctx->media_list_trail.load(), nullptr);
}

TEST(MediaClear, RefusedWhileOthersStillPointAtIt) {
    Project p;
    std::vector<uint8_t> px(8 * 8 * 4, 0x40);
    SlideMedia *src = apiAddMediaSource2(p.ctx, 8, 8, SLIDE_PIX_BGRA, static_cast<int>(px.size()), px.data());
    ASSERT_NE(src, nullptr);
    SlideMedia *visual = apiAddVisualMedia(p.ctx, src);
    // Made from the visual alias but attached to src, as dumps resolve to the real media. The
    // visual alias can therefore be removed first, while src stays blocked until the dump is gone
    // too.
    SlideMedia *dump = apiDumpMediaSource(p.ctx, visual);
    ASSERT_TRUE(visual && dump);

    EXPECT_EQ(Kind(apiClearMedia(p.ctx, src)), SLIDE_ERR_BAD_ARGUMENT) << "two aliases stand for it";
    EXPECT_EQ(apiClearMedia(p.ctx, visual), 1);
    EXPECT_EQ(Kind(apiClearMedia(p.ctx, src)), SLIDE_ERR_BAD_ARGUMENT) << "the dump still does";
    EXPECT_EQ(apiClearMedia(p.ctx, dump), 1);

    // Use by elements and references from masks or blend leaves are kept in separate counters, and
    // each one alone must block the removal. Testing them in turn, with the other at rest, shows
    // that neither check hides behind the other.
    src->use_count.store(1);  // an element shows it
    EXPECT_EQ(Kind(apiClearMedia(p.ctx, src)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(src->picture_buffer[0], 0x40) << "nothing freed";
    src->use_count.store(0);
    SlideMediaAddRef(src);  // a mask or blend leaf
    EXPECT_EQ(Kind(apiClearMedia(p.ctx, src)), SLIDE_ERR_BAD_ARGUMENT);
    SlideMediaRelease(src);
    EXPECT_EQ(apiClearMedia(p.ctx, src), 1);
    EXPECT_EQ(p.count(), 0);
}

TEST(MediaClear, JoinsTheDecodeAheadThreadUnderTheListLock) {
    Project p;
    SlideMedia *m = apiAddMediaSource(p.ctx, "Main_Video", 0, 0);
    ASSERT_NE(m, nullptr);
    slidetest::DecodeAhead d{p.ctx, &p.ctx->mutex_media_list};
    // The thread id goes straight into the project's own field, so the project treats the fake as
    // its decode-ahead thread. The record d lives on this stack, so the removal has to join the
    // thread before the test returns.
    ASSERT_EQ(pthread_create(&p.ctx->decode_group_pid, nullptr, slidetest::FakeDecodeAhead, &d), 0);
    EXPECT_EQ(apiClearMedia(p.ctx, m), 1);
    EXPECT_EQ(p.ctx->decode_group_pid, pthread_t{}) << "joined and cleared";
    EXPECT_EQ(p.ctx->group_decoding_over.load(), 0);
    EXPECT_EQ(d.list_was_locked.load(), 1)
        << "a frame walk could have started a new pass between the join and the removal";
}

TEST(MediaClear, ClosesAHostSurfaceDecoder) {
    Project p;
    SlideMedia *m = slidetest::StreamMedia(1, 1, 0, 1);
    // Links the hand-made media into the project, which from here on owns it; the test does not
    // delete it.
    SlideAppendMedia(p.ctx, m);
    // The counter is shared by the process, so the test compares with the value found at the start
    // and not with 0. Raising it by hand stands for the decoder that this media is set up to have
    // opened.
    const int hw = g_nHwCodecOpened.load();
    g_nHwCodecOpened++;
    EXPECT_EQ(apiClearMedia(p.ctx, m), 1);
    EXPECT_EQ(g_nHwCodecOpened.load(), hw) << "lowered exactly once";
    EXPECT_EQ(p.count(), 0);
}

}  // namespace
