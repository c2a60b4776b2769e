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

#include "common/common.h"
#include "slide/slide_context.h"
#include "slide_test_util.h"
#include "support/support.h"

static_assert(offsetof(SlideMedia, path) == 0, "the load callbacks read the record as a path");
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
    ~Project() { apiCloseMediaEditor(ctx); }
    int count() const {
        int n = 0;
        for (SlideMedia *m = ctx->media_list.load(); m; m = m->next.load()) ++n;
        return n;
    }
};

std::string F(const char *name) { return kwtest::Fixture(name); }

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
    EXPECT_EQ(p.ctx->structure_changed.load(), 1);
}

TEST(MediaList, StreamDurationAndRotationFromTheFile) {
    Project p;
    SlideMedia *m = apiAddMediaSource(p.ctx, F("clip.mp4").c_str(), 0, 0);
    ASSERT_NE(m, nullptr);
    const double probed = std::stod(kwtest::Ffprobe(F("clip.mp4"))["format"]["duration"].get<std::string>());
    EXPECT_NEAR(m->duration, probed * 1e6, 1000);
    EXPECT_EQ(m->angleSelf, 0);

    // Shown turned a quarter: the displayed size is the coded one exchanged.
    SlideMedia *t = apiAddMediaSource(p.ctx, F("turned.mp4").c_str(), 0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->angleSelf, 90);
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
        EXPECT_EQ(m->ready.load(), 1);
        EXPECT_EQ(m->width, 0);
        EXPECT_EQ(m->duration, 0);
        EXPECT_GT(m->resource_id, 0);
    }
    // Only the exact name is a placeholder; another case is probed as a file.
    SlideSetLastError(0);
    EXPECT_EQ(apiAddMediaSource(p.ctx, "main_picture", 0, 0), nullptr);
    EXPECT_EQ(LastKind(), SLIDE_ERR_MEDIA_OPEN);
    char failed[1024];
    apiGetLoadFailedFilePath(p.ctx, failed);
    EXPECT_STREQ(failed, "main_picture");
    EXPECT_EQ(p.count(), 3);
}

TEST(MediaList, RefusedAdditionsAddNothing) {
    Project p;
    const std::string longest(2047, 'a');
    const std::string too_long(2048, 'a');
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
    int mode = -1;
    std::string path;
};

int OnLoadImage(void *source, int mode, SlideLoadImageInfo *info, void *user) {
    auto *f = static_cast<FakeImage *>(user);
    f->calls++;
    f->mode = mode;
    f->path = static_cast<const char *>(source);  // the media record reads as its path
    *info = f->answer;
    return 1;
}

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
        Project p;
        FakeVideo fake;
        fake.answer = c.answer;
        ASSERT_EQ(apiSetLoadVideoCallback(p.ctx, OnLoadVideo, &fake), 1);
        const std::string path = c.path ? c.path : F("clip.mp4");
        SlideMedia *m = apiAddMediaSource(p.ctx, path.c_str(), 0, 0);
        ASSERT_NE(m, nullptr) << apiSlideGetLastError();
        EXPECT_EQ(fake.calls, 1);
        EXPECT_EQ(fake.path, path);
        EXPECT_EQ(m->type, c.type);
        if (c.type == SLIDE_MEDIA_PICTURE) continue;  // sized by the picture rules
        if (c.duration < 0) EXPECT_NEAR(m->duration, 2000000, 100000);
        else EXPECT_EQ(m->duration, c.duration);
        EXPECT_EQ(m->width, c.width);
        EXPECT_EQ(m->height, c.height);
        if (c.type == SLIDE_MEDIA_STREAM) {
            EXPECT_EQ(m->max_input_buffer_size, c.answer.max_input_buffer_size);
            EXPECT_EQ(m->angleSelf, c.answer.rotation);
            EXPECT_EQ(m->src_width, c.width);
        }
    }
}

TEST(MediaList, PicturesSizedByTheLoadImageCallback) {
    Project p;
    FakeImage fake;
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
    EXPECT_EQ(m2->resource_id, m1->resource_id + 1);
    EXPECT_EQ(m3->resource_id, m2->resource_id + 1);
    SlideMedia *alias = apiAddVisualMedia(a.ctx, m1);
    ASSERT_NE(alias, nullptr);
    EXPECT_EQ(alias->resource_id, m1->resource_id);
}

// ------------------------------------------------------------------ host buffers and cameras

TEST(MediaList, HostPixelBuffers) {
    Project p;
    std::vector<uint8_t> px(16 * 8 * 4);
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
    EXPECT_EQ(p.ctx->media_list_trail.load()->type, SLIDE_MEDIA_VISUAL_ALIAS);

    SlideMedia stray{};
    for (auto add : {apiAddVisualMedia, apiDumpMediaSource}) {
        SlideSetLastError(0);
        EXPECT_EQ(add(p.ctx, &stray), nullptr);
        EXPECT_EQ(LastKind(), SLIDE_ERR_BAD_ARGUMENT);
        EXPECT_EQ(add(p.ctx, nullptr), nullptr);
        EXPECT_EQ(add(nullptr, src), nullptr);
    }
}

}  // namespace
