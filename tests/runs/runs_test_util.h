// A real project for the run tests (a picture, a clip with a frame counter and music on
// a one-second timeline), a host that counts what its callbacks receive, bounded waits,
// and a check of an exported file against what the project shows.
#pragma once

#include <gtest/gtest.h>

#include <kerrow/audio_track.h>
#include <kerrow/export.h>
#include <kerrow/group.h>
#include <kerrow/media_list.h>
#include <kerrow/preview.h>
#include <kerrow/settings.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "slide/export_threads.h"
#include "slide/slide_context.h"
#include "slide/slide_run.h"
#include "support/bounded.h"
#include "support/handles.h"
#include "support/wait.h"
#include "support/support.h"
#include "support/test_clock.h"

namespace runtest {

using kwtest::Kind;

constexpr int W = 160, H = 120;
constexpr int64_t kHalf = 500000;   // the picture shows before it, the clip from it
constexpr int64_t kTotal = 1000000; // the timeline
constexpr int kFrames = 10;         // at 10 frames a second
constexpr int kLimitS = 60;         // bound of any one blocking call or wait

// What the host's callbacks received; safe to read from the test's thread.
struct Host {
    std::atomic<int> frames{0};        // frames with layers
    std::atomic<int> error_calls{0};   // calls without a frame (a run failed)
    std::atomic<int64_t> audio_bytes{0};
    std::atomic<int> audio_ends{0};    // the final audio call without data
    std::array<std::atomic<int>, 4> messages{};

    static int Video(SlideFrame *frame, void *user) {
        auto *h = static_cast<Host *>(user);
        if (!frame) h->error_calls++;
        else if (frame->render_list) h->frames++;
        return 0;
    }
    static void Audio(int bytes, const int16_t *pcm, void *user) {
        auto *h = static_cast<Host *>(user);
        if (!pcm) h->audio_ends++;
        else h->audio_bytes += bytes;
    }
    static void Message(int code, int, void *user) {
        auto *h = static_cast<Host *>(user);
        if (code >= 0 && code < 4) h->messages[code]++;
    }
};

// Polls `cond` on the real clock (1 ms steps) for at most `limit_s` seconds.
inline bool WaitFor(const std::function<bool()> &cond, int limit_s = kLimitS) { return kwtest::WaitFor(cond, limit_s); }

// The project: group 1 [0, kHalf) shows red.png, group 2 [kHalf, kTotal) the counter
// clip from its start, with the tone as background music (unless `music` is false).
// Without `preview_host` it has no preview callbacks, as a host that only exports
// (the internal export then turns pictures itself).
struct Project {
    Host host;
    kwtest::ProjectHandle ctx = kwtest::NewProject();
    SlideMedia *picture = nullptr, *clip = nullptr;
    SlideGroup *first = nullptr, *second = nullptr;
    SlideGroupElement *picture_element = nullptr, *clip_element = nullptr;

    explicit Project(bool music = true, bool preview_host = true) {
        EXPECT_TRUE(ctx.get());
        if (!ctx) return;
#if defined(__SANITIZE_THREAD__)
        ctx->tasks_threads = 1;  // FFmpeg's own threads are not instrumented
#endif
        EXPECT_EQ(apiSetFrameSize(ctx, W, H), 1);
        EXPECT_EQ(apiSetPreviewFps(ctx, 10), 1);
        EXPECT_EQ(apiSetMsgCallbak(ctx, Host::Message, &host), 1);
        if (preview_host) {
            EXPECT_EQ(apiSetPreviewCallback(ctx, Host::Video, Host::Audio, &host), 1);
        }
        // The clip comes first on the media list: the picture's frames are composed
        // while the clip opens ahead.
        clip = apiAddMediaSource(ctx, kwtest::Fixture("counter.mp4").c_str(), 0, 0);
        picture = apiAddMediaSource(ctx, kwtest::Fixture("red.png").c_str(), 0, 0);
        EXPECT_TRUE(picture && clip);
        first = Group(0, kHalf, picture, &picture_element);
        second = Group(kHalf, kTotal, clip, &clip_element);
        if (music) {
            EXPECT_EQ(apiSetAudioBackgroundMuisc(ctx, kwtest::Fixture("tone.wav").c_str(), 0, 0), 1);
        }
        EXPECT_EQ(ctx->totaltime.load(), kTotal);
    }

    SlideGroup *Group(int64_t start, int64_t end, SlideMedia *media, SlideGroupElement **element) {
        FilterMoveParam layer = {};
        layer.rt_show_start[2] = layer.rt_show_end[2] = W;
        layer.rt_show_start[3] = layer.rt_show_end[3] = H;
        SlideGroup *g = apiCreateSlideGroup(ctx, start, end, &layer);
        EXPECT_TRUE(g);
        SlideElementTime t = {};
        t.timeline_end = end - start;
        EXPECT_EQ(apiAddSlideGroupElement(ctx, g, media, &t, &layer), 1);
        *element = g ? g->elements.load() : nullptr;
        return g;
    }

    // apiEditMedia into `path`, bounded.
    int Export(const std::string &path) {
        if (apiSetOutPath(ctx, path.c_str()) != 1) return 0;
        SlideContext *c = ctx.get();
        return kwtest::Bounded("apiEditMedia", kLimitS, [c] { return apiEditMedia(c); });
    }
    // Preview from the start; true once it runs.
    bool StartPreview() {
        if (apiPreviewInit(ctx) != 1) return false;
        return apiPreview(ctx) == 1;
    }
    // Both preview threads have finished.
    bool PreviewOver() const {
        return ctx->video_dispatch_over.load() && ctx->audio_dispatch_over.load();
    }
    // Waits until the preview has played to its end by itself (end of playback sent).
    bool WaitPreviewEnd(int ends_before) {
        return WaitFor([&] { return host.messages[SLIDE_MSG_END].load() > ends_before && PreviewOver(); });
    }
};

// The projects whose next export is paused as it starts, before any of its threads
// runs: a short export cannot end before the test has seen it.
struct PauseAtStart {
    static std::mutex &Lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<SlideContext *> &Projects() {
        static std::vector<SlideContext *> list;
        return list;
    }
    static void Hook(SlideContext *ctx) {
        std::lock_guard<std::mutex> lock(Lock());
        auto &list = Projects();
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i] == ctx) {
                apiEditMediaPause(ctx);
                list.erase(list.begin() + long(i));
                return;
            }
    }
    static void Add(SlideContext *ctx) {
        ExportSetRunStartForTest(Hook);
        std::lock_guard<std::mutex> lock(Lock());
        Projects().push_back(ctx);
    }
    static void Remove(SlideContext *ctx) {
        std::lock_guard<std::mutex> lock(Lock());
        auto &list = Projects();
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i] == ctx) list.erase(list.begin() + long(i--));
    }
};

// An export of a project on a thread of its own, held paused from its start (unless
// `pause` is false), so that calls can be made beside it for as long as a test needs.
struct PausedExport {
    SlideContext *ctx;
    std::string path;
    std::atomic<int> result{0};
    std::atomic<bool> returned{false};
    std::thread thread;

    PausedExport(SlideContext *project, const std::string &out, bool pause = true) : ctx(project), path(out) {
        EXPECT_EQ(apiSetOutPath(ctx, path.c_str()), 1);
        if (pause) PauseAtStart::Add(ctx);
        thread = std::thread([this] {
            result = apiEditMedia(ctx);
            returned = true;
        });
        EXPECT_TRUE(WaitFor([this] { return Writing() || returned.load(); }));
        EXPECT_FALSE(pause && returned.load()) << "the export ended before it was paused: " << result.load();
        PauseAtStart::Remove(ctx);
    }
    ~PausedExport() {
        if (!thread.joinable()) return;
        apiEditMediaContinue(ctx);
        thread.join();
    }
    // The export's video or audio thread runs.
    bool Writing() const {
        return ctx->run_kind.load() == SLIDE_RUN_EXPORT && (ctx->dispatch_pid.load() != 0 || ctx->audio_dispatch_pid.load() != 0);
    }
    // Lets it go on (unless `resume` is false: the project was closed meanwhile) and gives
    // apiEditMedia's answer.
    int Finish(bool resume = true) {
        if (resume) {
            EXPECT_EQ(apiEditMediaContinue(ctx), 1);
        }
        kwtest::Bounded("apiEditMedia", kLimitS, [this] {
            thread.join();
            return 0;
        });
        return result.load();
    }
};

// An exported file of the project: kFrames frames of W x H, the picture's red first and
// the clip's counter in the second half, and (with music) an audio stream of the
// timeline's length.
inline void ExpectWholeExport(const std::string &path, bool music = true) {
    SCOPED_TRACE(path);
    auto probe = kwtest::Ffprobe(path, {"-count_frames"});
    ASSERT_FALSE(probe.empty()) << "no readable file";
    int video = -1, audio = -1;
    for (size_t i = 0; i < probe["streams"].size(); ++i) {
        if (probe["streams"][i]["codec_type"] == "video") video = static_cast<int>(i);
        if (probe["streams"][i]["codec_type"] == "audio") audio = static_cast<int>(i);
    }
    ASSERT_GE(video, 0);
    EXPECT_EQ(std::stoi(probe["streams"][video]["nb_read_frames"].get<std::string>()), kFrames);
    EXPECT_EQ(audio >= 0, music);
    if (music && audio >= 0) {
        EXPECT_NEAR(std::stod(probe["streams"][audio]["duration"].get<std::string>()), kTotal / 1e6, 0.1);
    }
    const std::vector<uint8_t> rgb = kwtest::FfmpegDecodeRaw(path, "rgb24", {"-fps_mode", "passthrough"});
    const size_t frame = size_t(W) * H * 3;
    ASSERT_EQ(rgb.size(), frame * kFrames);
    auto at = [&](int n) { return &rgb[frame * n + (size_t(H / 2) * W + W / 2) * 3]; };
    EXPECT_GT(at(0)[0], 200);
    EXPECT_LT(at(0)[1], 60);
    // The clip's frames are gray and go forward (which frame exactly is the frame
    // walk's matter, not the run's).
    int last = -1;
    for (int n = kFrames / 2; n < kFrames; ++n) {
        const uint8_t *p = at(n);
        EXPECT_LT(std::abs(int(p[0]) - int(p[1])), 20) << "frame " << n;
        EXPECT_GE(int(p[1]), last) << "frame " << n;
        last = p[1];
    }
    EXPECT_GT(last, int(at(kFrames / 2)[1]));
}

}  // namespace runtest
