// Host-encoded exports: the host's encode callback renders every frame's layers and the
// engine hands what it drew on. The files are read back with ffprobe, ffmpeg, webpmux and
// libwebp's own animation decoder.
#include <gtest/gtest.h>

#include <kerrow/audio_track.h>
#include <kerrow/export.h>
#include <kerrow/media_list.h>
#include <kerrow/settings.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "slide/export_threads.h"
#include "slide/slide_context.h"
#include "support/handles.h"
#include "support/host_render.h"
#include "support/slideshow.h"
#include "support/support.h"
#include "support/surface_encoder_fake.h"
#include "support/webp_anim.h"

namespace {

using kwtest::Kind;

constexpr int W = 160, H = 120;
constexpr size_t kFrame = size_t(W) * H * 4;
constexpr int kBand = 12;  // rows of the host's frame mark

// The host: renders the layers (or, with `solid`, paints red before 1 s and green from
// then on), marks the top rows with gray 8 x the frame index of the frame time, and keeps
// every call and every picture it drew. Called on the export's thread; read after it.
struct Host {
    struct Call {
        int kind, width, height;
        int64_t time;
        void *buffer;
    };
    std::vector<Call> calls;
    std::vector<std::vector<uint8_t>> drawn;
    int fail_on = -1;  // this call returns -5
    bool solid = false;
    bool raise_surface = false;  // a surface is ready after every call (what a host surface encoder reports)
    SlideContext *ctx = nullptr;

    static int Callback(SlideFrame *f, int kind, int w, int h, void *buffer, void *user) {
        Host &host = *static_cast<Host *>(user);
        const int index = static_cast<int>(host.calls.size());
        host.calls.push_back({kind, w, h, f->dispatching_time, buffer});
        if (index == host.fail_on) return -5;
        if (kind == SLIDE_PIX_RGBA) {
            auto *rgba = static_cast<uint8_t *>(buffer);
            if (host.solid) {
                const bool red = f->dispatching_time < 1000000;
                for (size_t i = 0; i < size_t(w) * h * 4; i += 4)
                    rgba[i] = red ? 255 : 0, rgba[i + 1] = red ? 0 : 255, rgba[i + 2] = 0, rgba[i + 3] = 255;
            } else {
                kwtest::RenderLayersRgba(f->render_list, rgba, w, h);
            }
            const uint8_t v = static_cast<uint8_t>(8 * (f->dispatching_time / 100000));
            for (size_t i = 0; i < size_t(w) * kBand * 4; i += 4) rgba[i] = rgba[i + 1] = rgba[i + 2] = v;
            host.drawn.emplace_back(rgba, rgba + size_t(w) * h * 4);
        }
        if (host.raise_surface) {
            pthread_mutex_lock(&host.ctx->mutex_hw_encode);
            host.ctx->hw_encode_pending.fetch_add(1);
            pthread_mutex_unlock(&host.ctx->mutex_hw_encode);
        }
        return 1;
    }
};

int g_null_frames = 0;
int CountNullFrames(SlideFrame *frame, void *) {
    if (!frame) g_null_frames++;
    return 0;
}

using kwtest::MeanColourDifference;

class HostExport : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(p_.get());
        host_.ctx = p_;
        ASSERT_EQ(apiSetFrameSize(p_, W, H), 1);
        ASSERT_EQ(apiSetPreviewFps(p_, 10), 1);
        // Callbacks come before content.
        ASSERT_EQ(apiSetEncodeCallback(p_, Host::Callback, &host_), 1);
    }
    void TearDown() override {
        p_.reset();
        ExportSetEncoderStartForTest(nullptr);
    }
    // A picture [0, 0.8 s), nothing until 1 s, the frame-counter clip [1 s, 3 s), music of 4 s.
    void AddShow() {
        // The timeline takes the track's end when the groups are made.
        ASSERT_EQ(apiAddAudioMedia(p_, kwtest::Fixture("tone.wav").c_str(), 1.0, 0, 0, 0, 4000000), 1);
        SlideMedia *picture = apiAddMediaSource(p_, kwtest::Fixture("red.png").c_str(), 0, 0);
        SlideMedia *clip = apiAddMediaSource(p_, kwtest::Fixture("counter.mp4").c_str(), 0, 0);
        ASSERT_TRUE(picture && clip);
        ASSERT_TRUE(kwtest::AddSlide(p_, picture, 0, 800000, W, H));
        ASSERT_TRUE(kwtest::AddSlide(p_, clip, 1000000, 3000000, W, H));
        ASSERT_EQ(p_->totaltime.load(), 4000000);
    }
    void AddPicture(int64_t end) {
        SlideMedia *picture = apiAddMediaSource(p_, kwtest::Fixture("red.png").c_str(), 0, 0);
        ASSERT_TRUE(picture);
        ASSERT_TRUE(kwtest::AddSlide(p_, picture, 0, end, W, H));
    }
    int Export(const std::string &name) {
        path_ = dir_.file(name);
        if (apiSetOutPath(p_, path_.c_str()) != 1) return 0;
        host_.calls.clear();
        host_.drawn.clear();
        return apiEditMedia(p_);
    }
    Host host_;
    kwtest::ProjectHandle p_{kwtest::NewMediaProject()};
    kwtest::TempFolder dir_;
    std::string path_;
};

TEST_F(HostExport, TheFileShowsWhatTheCallbackDrewFrameForFrame) {
    AddShow();
    ASSERT_EQ(Export("show.mp4"), 1);
    EXPECT_EQ(apiEditProgress(p_), 1000);
    // A call for every frame with layers: 0 to 0.7 s and 1.0 to 2.9 s, one frame period apart.
    std::vector<int64_t> times;
    for (int n = 0; n < 30; n++)
        if (n < 8 || n >= 10) times.push_back(int64_t(n) * 100000);
    ASSERT_EQ(host_.calls.size(), times.size());
    for (size_t k = 0; k < times.size(); k++) {
        EXPECT_EQ(host_.calls[k].kind, SLIDE_PIX_RGBA);
        EXPECT_EQ(host_.calls[k].width, W);
        EXPECT_EQ(host_.calls[k].height, H);
        EXPECT_EQ(host_.calls[k].time, times[k]);
        EXPECT_EQ(host_.calls[k].buffer, p_->frame_buffer);
    }
    // Black frames at 0.8 and 0.9 s, none after the last group's end although the music
    // goes on to 4 s.
    auto probe = kwtest::Ffprobe(path_, {"-count_frames"});
    ASSERT_EQ(probe["streams"].size(), 2u);
    EXPECT_EQ(std::stoi(probe["streams"][0]["nb_read_frames"].get<std::string>()), 30);
    EXPECT_NEAR(std::stod(probe["streams"][1]["duration"].get<std::string>()), 4.0, 0.1);
    auto packets = kwtest::FfprobeVideoPackets(path_);
    std::vector<double> pts;
    for (auto &pk : packets) pts.push_back(pk.pts_time);
    std::sort(pts.begin(), pts.end());
    ASSERT_EQ(pts.size(), 30u);
    for (size_t n = 0; n < 30; n++) EXPECT_NEAR(pts[n], 0.1 * n, 0.001);

    std::vector<uint8_t> rgba = kwtest::FfmpegDecodeRaw(path_, "rgba");
    ASSERT_EQ(rgba.size(), 30 * kFrame);
    size_t call = 0;
    for (int n = 0; n < 30; n++) {
        const uint8_t *f = &rgba[n * kFrame];
        if (n == 8 || n == 9) {
            int brightest = 0;
            for (size_t i = 0; i < kFrame; i += 4) brightest = std::max({brightest, int(f[i]), int(f[i + 1]), int(f[i + 2])});
            EXPECT_LT(brightest, 24) << "frame " << n;
            continue;
        }
        EXPECT_NEAR(f[(4 * W + 80) * 4], 8 * n, 6) << "mark of frame " << n;
        EXPECT_LT(MeanColourDifference(f, host_.drawn[call++].data(), kFrame), 6) << "frame " << n;
        if (n < 8) {
            EXPECT_GT(f[(60 * W + 80) * 4], 200) << "red picture, frame " << n;
        } else {
            EXPECT_NEAR(f[(60 * W + 80) * 4 + 1], 8 * (n - 10), 6) << "clip frame counter, frame " << n;
        }
    }
}

TEST_F(HostExport, FrameQueueModeGivesTheSameFramesAsThePlainMode) {
    AddShow();
    ASSERT_EQ(Export("plain.mp4"), 1);
    const std::vector<uint8_t> plain = kwtest::FfmpegDecodeRaw(path_, "rgba");
    ASSERT_EQ(plain.size(), 30 * kFrame);
    // Frame-queue mode comes with the hardware encoder switch (none here: libx264).
    kwtest::TempFolder config;
    kw::platform::SetFolderOverride(kw::platform::Folder::Config, config.path().c_str());
    ASSERT_EQ(apiEnableHWEncoder(p_, 1), 1);
    const int r = Export("queue.mp4");
    kw::platform::SetFolderOverride(kw::platform::Folder::Config, nullptr);
    ASSERT_EQ(r, 1);
    EXPECT_EQ(p_->video_encode_use_cache, 2);
    ASSERT_EQ(host_.calls.size(), 28u);
    // The host drew straight into the encoder's frame slots.
    for (auto &c : host_.calls) EXPECT_NE(c.buffer, p_->frame_buffer);
    const std::vector<uint8_t> queued = kwtest::FfmpegDecodeRaw(path_, "rgba");
    ASSERT_EQ(queued.size(), plain.size());
    for (int n = 0; n < 30; n++)
        EXPECT_LT(MeanColourDifference(&queued[n * kFrame], &plain[n * kFrame], kFrame), 1.0) << "frame " << n;
}

TEST_F(HostExport, ANegativeCallbackResultEndsTheExportWithIt) {
    AddShow();
    g_null_frames = 0;
    ASSERT_EQ(apiSetPreviewCallback(p_, CountNullFrames, nullptr, nullptr), 1);
    host_.fail_on = 9;
    EXPECT_EQ(Export("failed.mp4"), -5);
    EXPECT_EQ(host_.calls.size(), 10u);
    EXPECT_GE(g_null_frames, 1);  // the audio thread may report the failure too
    EXPECT_EQ(p_->dispatch_pid.load(), pthread_t(0));
    EXPECT_EQ(p_->audio_dispatch_pid.load(), pthread_t(0));
    p_.reset();
}

TEST_F(HostExport, WithAnEncoderSurfaceTheHostEncodesAndTheEngineDeliversNothing) {
    AddPicture(1000000);
    ASSERT_EQ(apiSetEncoderSurfaceCallback(p_, 7), 1);
    // This FFmpeg has no surface-capable encoder.
    EXPECT_EQ(Kind(Export("surface.mp4")), SLIDE_ERR_NOT_SUPPORTED);
    EXPECT_EQ(p_->hw_encode_pid.load(), pthread_t(0));

    ExportSetEncoderStartForTest(kwtest::FakeSurfaceEncoderStart);
    const int r = Export("surface.mp4");
    ASSERT_EQ(host_.calls.size(), 10u);
    for (auto &c : host_.calls) {
        EXPECT_EQ(c.kind, SLIDE_PIX_HOST_SURFACE);
        EXPECT_EQ(c.buffer, p_->frame_buffer);
    }
    // The video stream got no frame of the engine's.
    EXPECT_EQ(Kind(r), SLIDE_ERR_WRITE);
    EXPECT_TRUE(kwtest::FfprobeVideoPackets(path_).empty());
    EXPECT_EQ(p_->hw_encode_pid.load(), pthread_t(0));

    // Surfaces the host reports ready are pushed by the surface thread; this encoder
    // refuses them, which ends the run with that code.
    host_.raise_surface = true;
    EXPECT_EQ(Kind(Export("surface2.mp4")), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(p_->hw_encode_pid.load(), pthread_t(0));
}

TEST_F(HostExport, GifStillAndWebpShowWhatTheCallbackDrew) {
    host_.solid = true;
    AddPicture(2000000);
    ASSERT_EQ(apiSetFrameAppendBlackSize(p_, 10, 10, 10, 10), 1);
    const int OW = W + 20, OH = H + 20;
    const size_t out_frame = size_t(OW) * OH * 4;
    auto pixel = [&](const uint8_t *f, int x, int y) { return f + (size_t(y) * OW + x) * 4; };

    // A host encoder surface is for the host's encoder: the writers take the pixels.
    ASSERT_EQ(apiSetEncoderSurfaceCallback(p_, 7), 1);
    ASSERT_EQ(Export("out.gif"), 1);
    EXPECT_EQ(host_.calls.size(), 20u);
    for (auto &c : host_.calls) EXPECT_EQ(c.kind, SLIDE_PIX_RGBA);
    const std::vector<uint8_t> gif = kwtest::FfmpegDecodeRaw(path_, "rgba", {"-fps_mode", "passthrough"});
    ASSERT_EQ(gif.size(), 20 * out_frame);
    EXPECT_GT(pixel(&gif[0], 90, 70)[0], 200);             // red, as drawn (red first)
    EXPECT_LT(pixel(&gif[0], 90, 70)[2], 50);
    EXPECT_GT(pixel(&gif[19 * out_frame], 90, 70)[1], 200);  // green
    EXPECT_LT(pixel(&gif[0], 3, 3)[0], 30);                  // the black border

    ASSERT_EQ(Export("out.webp"), 1);
    kwtest::WebpmuxInfo info;
    ASSERT_TRUE(kwtest::WebpmuxReadInfo(path_, &info));
    EXPECT_EQ(info.width, OW);
    EXPECT_EQ(info.height, OH);
    EXPECT_EQ(info.durations, std::vector<int>(20, 100));
    kwtest::AnimatedWebp webp;
    ASSERT_TRUE(kwtest::DecodeAnimatedWebp(path_, &webp));
    ASSERT_EQ(webp.frames.size(), 20u);
    for (size_t k = 0; k < 20; k++)
        EXPECT_LT(MeanColourDifference(webp.frames[k].rgba.data(), &gif[k * out_frame], out_frame), 3) << "frame " << k;
    // Opaque, the black border included, as a GIF shows it.
    EXPECT_EQ(pixel(webp.frames[0].rgba.data(), 3, 3)[3], 255);

    ASSERT_EQ(Export("still.png"), 1);
    EXPECT_EQ(host_.calls.size(), 1u);
    const std::vector<uint8_t> still = kwtest::FfmpegDecodeRaw(path_, "rgba");
    ASSERT_EQ(still.size(), out_frame);
    EXPECT_GT(pixel(still.data(), 90, 70)[0], 200);
    EXPECT_LT(pixel(still.data(), 90, 70)[2], 50);
}

}  // namespace
