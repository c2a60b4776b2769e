// Projects of the frame-for-frame tests, built from a small description, and the two
// roads that show them: preview (the engine's preview thread on a fast clock, every
// delivered frame read as the host would draw it) and export (the written file decoded
// by the ffmpeg tool, every frame read with its time stamp).
#pragma once

#include <kerrow/export.h>
#include <kerrow/group.h>
#include <kerrow/media_list.h>
#include <kerrow/preview.h>
#include <kerrow/settings.h>
#include <kerrow/timeline_snapshot.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "slide/slide_context.h"
#include "support/frame_pattern.h"
#include "support/handles.h"
#include "support/wait.h"
#include "support/host_render.h"
#include "support/support.h"

namespace framestest {

constexpr int64_t kS = 1000000;
constexpr int W = kwtest::kPatternWidth, H = kwtest::kPatternHeight;
constexpr int kClipFps = 25;

struct MediaDesc {
    std::string file;  // fixture name
    int64_t cut_start = 0, cut_end = 0;
    double speed = 1.0;
    bool repeat = false;
    int flip = 0;
    bool quick = false;  // stream copy
};
struct ElementDesc {
    int media = 0;  // index into the case's media
    int64_t start = 0, end = 0;
    int64_t media_start = 0, media_end = 0;
};
struct GroupDesc {
    int64_t start = 0, end = 0;
    std::vector<ElementDesc> elements;
};

// What the timeline gives at time t (µs).
using Expect = std::function<kwtest::Seen(int64_t t)>;

// The counter clip's frame at media time `media_us` (from the start of the file).
inline kwtest::Seen ClipFrame(int64_t media_us, int flip = 0) {
    return kwtest::Seen::Of(kwtest::Seen::Counter, static_cast<int>(media_us * kClipFps / kS), flip);
}

struct Project {
    std::vector<MediaDesc> media;
    std::vector<GroupDesc> groups;
    double fps = 25;
};

// One delivered preview frame as the host draws it.
struct Shown {
    int64_t time = 0;
    int flags = 0;
    kwtest::Seen seen;
};

// What the preview callbacks saw (written on the preview thread).
struct Recorder {
    std::mutex mu;
    std::vector<Shown> frames;
    std::vector<int> messages;
    int null_frames = 0;
    // Runs on the preview thread after each frame is recorded (index of the frame).
    std::function<void(SlideContext *, size_t)> after_frame;
    SlideContext *ctx = nullptr;

    std::vector<Shown> frames_copy() {
        std::lock_guard<std::mutex> l(mu);
        return frames;
    }
    std::vector<int> messages_copy() {
        std::lock_guard<std::mutex> l(mu);
        return messages;
    }
    size_t frame_count() {
        std::lock_guard<std::mutex> l(mu);
        return frames.size();
    }
};

// The top item of a frame as the host draws it (its flip applied), black without one.
inline kwtest::Seen ReadFrame(const SlideFrame *frame) {
    const RenderItem *top = nullptr;
    for (const RenderItem *it = frame->render_list; it; it = it->next) top = it;
    if (!top) return kwtest::Seen::Of(kwtest::Seen::Black);
    if (top->w != W || top->h != H || !top->buff) return kwtest::Seen{};
    kwtest::Seen s;
    if (top->fmt == SLIDE_PIX_NV12 || top->fmt == SLIDE_PIX_YUV420P)
        s = kwtest::ReadPacked(top->buff, top->pitch, 1, 0, 0, 0);
    else if (top->fmt == SLIDE_PIX_BGRA || top->fmt == SLIDE_PIX_HOST_BGRA)
        s = kwtest::ReadPacked(top->buff, top->pitch, 4, 2, 1, 0);
    if (s.kind == kwtest::Seen::Counter || s.kind == kwtest::Seen::Quad) s.flip ^= top->flip & 3;
    return s;
}

inline int OnFrame(SlideFrame *frame, void *user) {
    auto *r = static_cast<Recorder *>(user);
    size_t index;
    {
        std::lock_guard<std::mutex> l(r->mu);
        if (!frame) {
            r->null_frames++;
            return 0;
        }
        if (frame->flags & 2) return 0;  // the end-of-loop marker
        r->frames.push_back(Shown{frame->dispatching_time, frame->flags, ReadFrame(frame)});
        index = r->frames.size() - 1;
    }
    if (r->after_frame) r->after_frame(r->ctx, index);
    return 0;
}
inline void OnMessage(int code, int, void *user) {
    auto *r = static_cast<Recorder *>(user);
    std::lock_guard<std::mutex> l(r->mu);
    r->messages.push_back(code);
}

// The host's encode callback: draws the frame's layers as a host does.
inline int HostDraws(SlideFrame *frame, int kind, int width, int height, void *buffer, void *) {
    if (kind == SLIDE_PIX_RGBA) kwtest::RenderLayersRgba(frame->render_list, static_cast<uint8_t *>(buffer), width, height);
    return 1;
}

// Builds the project; with `rec` its preview callbacks report there, with
// `host_encodes` the host draws the frames of exports and rendered snapshots (the
// callbacks are set before any content, as hosts must).
inline kwtest::ProjectHandle Build(const Project &desc, Recorder *rec, bool host_encodes = false) {
    kwtest::ProjectHandle p = kwtest::NewProject();
    if (!p) return p;
#if defined(__SANITIZE_THREAD__)
    p->tasks_threads = 1;  // FFmpeg's own threads are not instrumented
#endif
    EXPECT_EQ(apiSetFrameSize(p, W, H), 1);
    EXPECT_EQ(apiSetPreviewFps(p, desc.fps), 1);
    if (host_encodes) {
        EXPECT_EQ(apiSetEncodeCallback(p, HostDraws, nullptr), 1);
    }
    if (rec) {
        rec->ctx = p;
        EXPECT_EQ(apiSetMsgCallbak(p, OnMessage, rec), 1);
        EXPECT_EQ(apiSetPreviewCallback(p, OnFrame, nullptr, rec), 1);
    }
    std::vector<SlideMedia *> media;
    for (const MediaDesc &m : desc.media) {
        SlideMedia *h = apiAddMediaSource(p, kwtest::Fixture(m.file).c_str(), m.cut_start, m.cut_end);
        EXPECT_NE(h, nullptr) << m.file;
        if (!h) return kwtest::ProjectHandle();
        if (m.speed != 1.0) {
            EXPECT_EQ(apiSetMediaPlaySpeed(p, h, m.speed), 1);
        }
        if (m.repeat) {
            EXPECT_EQ(apiSetMediaRepeat(p, h), 1);
        }
        if (m.flip) {
            EXPECT_EQ(apiSetMediaFlip(p, h, m.flip), 1);
        }
        if (m.quick) {
            EXPECT_EQ(apiSetMediaQuickOuput(p, h), 1);
        }
        media.push_back(h);
    }
    for (const GroupDesc &g : desc.groups) {
        FilterMoveParam gp{};
        SlideGroup *group = apiCreateSlideGroup(p, g.start, g.end, &gp);
        EXPECT_NE(group, nullptr);
        if (!group) return kwtest::ProjectHandle();
        for (const ElementDesc &e : g.elements) {
            FilterMoveParam ep{};
            const float full[4] = {0, 0, float(W), float(H)};
            std::copy(full, full + 4, ep.rt_show_start);
            std::copy(full, full + 4, ep.rt_show_end);
            const SlideElementTime t{0, 0, e.media_start, e.media_end, e.start, e.end};
            EXPECT_EQ(apiAddSlideGroupElement(p, group, media[e.media], &t, &ep), 1);
        }
    }
    return p;
}

// Polls `cond` on the real clock (1 ms steps) for at most `limit_s` seconds.
inline bool WaitFor(const std::function<bool()> &cond, int limit_s = 60) { return kwtest::WaitFor(cond, limit_s); }

// Frame time of frame n at `fps`, as the engine's frame counters give it (µs).
inline int64_t GridTime(int64_t n, double fps) { return static_cast<int64_t>(static_cast<double>(n) * 1e6 / fps); }

// One frame of an exported file: its time stamp and what it shows.
struct Written {
    double pts = 0;  // seconds
    kwtest::Seen seen;
};

// Decodes every frame of `path` (as stored, no frame rate conversion) with its time.
inline std::vector<Written> ReadWritten(const std::string &path) {
    std::vector<Written> out;
    const std::vector<uint8_t> raw = kwtest::FfmpegDecodeRaw(path, "rgb24", {"-fps_mode", "passthrough"});
    const std::vector<double> times = kwtest::FfprobeVideoFrameTimes(path);
    const size_t frame = static_cast<size_t>(W) * H * 3;
    size_t k = 0;
    for (size_t off = 0; off + frame <= raw.size(); off += frame, ++k) {
        Written w;
        w.seen = kwtest::ReadPacked(&raw[off], W * 3, 3, 0, 1, 2);
        w.pts = k < times.size() ? times[k] : -1;
        out.push_back(w);
    }
    return out;
}

}  // namespace framestest
