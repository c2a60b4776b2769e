// Project settings, callbacks, hardware switches and the process-wide hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <kerrow/project.h>
#include <kerrow/settings.h>

#include "common/common.h"
#include "media/media.h"
#include "platform/platform.h"
#include "slide/slide_context.h"
#include "slide_test_util.h"
#include "support/support.h"

namespace {

using slidetest::Kind;
// Placed as the last error before a call. If it is still there afterwards, the call stored no code
// of its own, neither on success nor on refusal.
constexpr int kUntouched = -424242;

using slidetest::StreamMedia;

// The whole record as bytes, to show that a refused call stored nothing.
std::vector<unsigned char> Snapshot(const SlideContext *ctx) {
    // Covers the bytes of the record itself. For a pointer field this is the address and not what
    // it points to, so a changed text behind an unchanged pointer would not show.
    auto *p = reinterpret_cast<const unsigned char *>(ctx);
    return std::vector<unsigned char>(p, p + sizeof(SlideContext));
}

// Gives each test a fresh project, so values stored by one test cannot reach the next.
class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = kwtest::NewProject();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use `ctx`
        // without checking it again.
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override {
        // Closes the project first and clears the last error afterwards, so that nothing the close
        // might store is carried into another test.
        ctx.reset();
        SlideSetLastError(0);
    }
    // Owns the project. A test may reset it earlier to look at the state after the close.
    kwtest::ProjectHandle ctx;
};

// One call that must succeed, paired with a check on the record. The pair is needed because a
// return value of 1 alone would not show which value was stored.
struct Accepted {
    const char *name;
    std::function<int(SlideContext *)> call;
    std::function<bool(SlideContext *)> stored;
};

// The cases share one project and run in order, so each finds the values its predecessors left.
// Where the expected value could already be there, the case first stores another one: "tasks 0"
// starts from 3 and "video codec empty" from "x".
TEST_F(Settings, AcceptedValuesAreStored) {
    // The longest texts that fit: 31 characters and a terminator fill 32 bytes, 1023 and a
    // terminator fill 1024.
    const std::string name31(31, 'c'), path1023(1023, 'p');
    // Some accepted values are adjusted, not stored as given: 9 task threads become 4 and a limit
    // start of -5 becomes 0. The call still returns 1, so the caller is not told. Others go in
    // unchanged even when negative, such as the video bit rate or the top border.
    const Accepted cases[] = {
        {"probe size 32", [](auto c) { return apiSetProbesize(c, 32); }, [](auto c) { return c->probe_size == 32; }},
        {"tasks 9 stores 4", [](auto c) { return apiSetTasksThreads(c, 9); }, [](auto c) { return c->tasks_threads == 4; }},
        {"tasks 4", [](auto c) { return apiSetTasksThreads(c, 4); }, [](auto c) { return c->tasks_threads == 4; }},
        {"tasks 0", [](auto c) { c->tasks_threads = 3; return apiSetTasksThreads(c, 0); },
         [](auto c) { return c->tasks_threads == 0; }},
        {"use cache", [](auto c) { return apiSetVideoEncodeUseCache(c, 2); },
         [](auto c) { return c->video_encode_use_cache == 2; }},
        {"software decode size 1", [](auto c) { return apiSetSoftwareDecodeSize(c, 1); },
         [](auto c) { return c->software_decode_size == 1; }},
        {"decoder surface", [](auto c) { return apiSetDecoderSurfaceCallback(c, -7); },
         [](auto c) { return c->decoder_surface == -7 && c->decoder_surface_mode == 2; }},
        {"encoder surface", [](auto c) { return apiSetEncoderSurfaceCallback(c, 0x7fffffff); },
         [](auto c) { return c->encoder_surface == 0x7fffffff; }},
        {"frame size 1x1", [](auto c) { return apiSetFrameSize(c, 1, 1); },
         [](auto c) { return c->frame_width == 1 && c->frame_height == 1 && apiGetFrameWidth(c) == 1; }},
        {"black border, negative top", [](auto c) { return apiSetFrameAppendBlackSize(c, 0, -4, 2, 0); },
         [](auto c) { return c->black_left == 0 && c->black_top == -4 && c->black_right == 2 && c->black_bottom == 0; }},
        {"aspect", [](auto c) { return apiSetFrameAspect(c, 16.0 / 9); },
         [](auto c) { return c->frame_aspect == 16.0 / 9; }},
        {"video bit rate any", [](auto c) { return apiSetVideoBitrate(c, -1); }, [](auto c) { return c->video_bitrate == -1; }},
        {"video codec 31 bytes", [&](auto c) { return apiSetVideoCodec(c, name31.c_str()); },
         [&](auto c) { return name31 == c->video_codec; }},
        {"video codec empty", [](auto c) { std::strcpy(c->video_codec, "x"); return apiSetVideoCodec(c, ""); },
         [](auto c) { return c->video_codec[0] == '\0'; }},
        {"preset 31 bytes", [&](auto c) { return apiSetX264Preset(c, name31.c_str()); },
         [&](auto c) { return name31 == c->x264_preset; }},
        {"profile", [](auto c) { return apiSetVideoProfile(c, "high"); },
         [](auto c) { return std::string("high") == c->video_profile; }},
        {"audio codec 31 bytes", [&](auto c) { return apiSetAudioCodec(c, name31.c_str()); },
         [&](auto c) { return name31 == c->audio_codec; }},
        {"key frame time", [](auto c) { return apiSetKeyFrameTime(c, 2.5); }, [](auto c) { return c->key_frame_time == 2.5; }},
        {"optimize for net", [](auto c) { return apiSetOptimizeForNet(c); }, [](auto c) { return c->optimize_for_net == 1; }},
        {"gif fps 1", [](auto c) { return apiSetGifFps(c, 1.0); }, [](auto c) { return c->fps == 1.0; }},
        {"gif fps 60", [](auto c) { return apiSetGifFps(c, 60.0); }, [](auto c) { return c->fps == 60.0; }},
        {"preview fps 0", [](auto c) { return apiSetPreviewFps(c, 0.0); }, [](auto c) { return c->fps == 0.0; }},
        {"preview fps 240", [](auto c) { return apiSetPreviewFps(c, 240.0); }, [](auto c) { return c->fps == 240.0; }},
        {"gif repeat", [](auto c) { return apiSetGifRepeat(c); }, [](auto c) { return c->gif_repeat == 1; }},
        {"webp 1", [](auto c) { return apiSetWebPQuality(c, 1); }, [](auto c) { return c->webp_quality == 1; }},
        {"webp 100", [](auto c) { return apiSetWebPQuality(c, 100); }, [](auto c) { return c->webp_quality == 100; }},
        {"audio bit rate 1", [](auto c) { return apiSetAudioBitrate(c, 1); }, [](auto c) { return c->audio_bitrate == 1; }},
        {"audio bit rate 644000", [](auto c) { return apiSetAudioBitrate(c, 644000); },
         [](auto c) { return c->audio_bitrate == 644000; }},
        {"channels 1", [](auto c) { return apiSetAudioChannels(c, 1); }, [](auto c) { return c->audio_channels == 1; }},
        {"channels 6", [](auto c) { return apiSetAudioChannels(c, 6); }, [](auto c) { return c->audio_channels == 6; }},
        {"samples 1", [](auto c) { return apiSetAudioSamples(c, 1); }, [](auto c) { return c->audio_samples == 1; }},
        {"samples 48000", [](auto c) { return apiSetAudioSamples(c, 48000); },
         [](auto c) { return c->audio_samples == 48000; }},
        {"out path 1023 bytes", [&](auto c) { return apiSetOutPath(c, path1023.c_str()); },
         [&](auto c) { return path1023 == c->out_path; }},
        {"free space tiny", [](auto c) { return apiSetFreeSpaceSize(c, 0.001); },
         [](auto c) { return c->free_space_size == 0.001; }},
        {"limit start -5 stores 0", [](auto c) { return apiSetLimitOutTime(c, -5, 9); },
         [](auto c) { return c->limit_out_start == 0 && c->limit_out_end == 9; }},
        {"limit window", [](auto c) { return apiSetLimitOutTime(c, 1000000, 2000000); },
         [](auto c) { return c->limit_out_start == 1000000 && c->limit_out_end == 2000000; }},
        {"agent process", [](auto c) { return apiEditMediaUseAgentProcess(c); }, [](auto c) { return c->use_agent_process == 1; }},
        {"recycle to audio", [](auto c) { return apiSetSlideRecyleToAudio(c); }, [](auto c) { return c->recycle_to_audio == 1; }},
        {"close decoder thread mode", [](auto c) { return apiSetCloseDecoderThreadMode(c, 0); },
         [](auto c) { return c->close_decoder_thread_mode == 0; }},
        {"frame size per buffer", [](auto c) { return apiPrevewSetFrameSizePerBuffer(c, 3); },
         [](auto c) { return c->frame_size_per_buffer == 3; }},
        {"recycle", [](auto c) { return apiPreviewEnableRecycle(c, 1); }, [](auto c) { return c->recycle.load() == 1; }},
        {"hw decoder", [](auto c) { return apiEnableHWDecoder(c, 1); }, [](auto c) { return c->hw_decoder_enable.load() == 1; }},
        {"hw encoder", [](auto c) { return apiEnableHWEncoder(c, 1); }, [](auto c) { return c->hw_encoder_enable.load() == 1; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Planted again for each case, so that a stored code is blamed on the right call.
        SlideSetLastError(kUntouched);
        EXPECT_EQ(c.call(ctx), 1);
        EXPECT_TRUE(c.stored(ctx));
        EXPECT_EQ(apiSlideGetLastError(), kUntouched);
    }
}

// One call that must be refused. No check of a field is needed here, because the test compares the
// whole record.
struct Refused {
    const char *name;
    std::function<int(SlideContext *)> call;
};

// The values sit just outside the limits that the accepted cases use: 31 against 32 for the probe
// size, 101 against 100 for WebP quality, 644001 against 644000 for the audio bit rate. Moving a
// limit by one breaks one of the two tests.
TEST_F(Settings, RefusedValuesStoreNothing) {
    // One character more than the accepted lengths, so that only the terminator no longer fits.
    const std::string name32(32, 'c'), path1024(1024, 'p');
    // NaN has cases of its own because every ordered comparison with it is false: a check written
    // as "below 1 or above 60" would let it through.
    const Refused cases[] = {
        {"probe size 31", [](auto c) { return apiSetProbesize(c, 31); }},
        {"load image null", [](auto c) { return apiSetLoadImageCallback(c, nullptr, c); }},
        {"load big image null", [](auto c) { return apiSetLoadBigImageCallback(c, nullptr, c); }},
        {"load video null", [](auto c) { return apiSetLoadVideoCallback(c, nullptr, c); }},
        {"encode null", [](auto c) { return apiSetEncodeCallback(c, nullptr, c); }},
        {"tasks -1", [](auto c) { return apiSetTasksThreads(c, -1); }},
        {"software decode size 0", [](auto c) { return apiSetSoftwareDecodeSize(c, 0); }},
        {"software decode size -1", [](auto c) { return apiSetSoftwareDecodeSize(c, -1); }},
        {"description null", [](auto c) { return apiSetDescription(c, nullptr); }},
        {"description empty", [](auto c) { return apiSetDescription(c, ""); }},
        {"frame width 0", [](auto c) { return apiSetFrameSize(c, 0, 360); }},
        {"frame height -1", [](auto c) { return apiSetFrameSize(c, 640, -1); }},
        {"black left", [](auto c) { return apiSetFrameAppendBlackSize(c, -1, 0, 0, 0); }},
        {"black right", [](auto c) { return apiSetFrameAppendBlackSize(c, 0, 0, -1, 0); }},
        {"black bottom", [](auto c) { return apiSetFrameAppendBlackSize(c, 0, 0, 0, -1); }},
        {"video codec null", [](auto c) { return apiSetVideoCodec(c, nullptr); }},
        {"video codec 32 bytes", [&](auto c) { return apiSetVideoCodec(c, name32.c_str()); }},
        {"preset null", [](auto c) { return apiSetX264Preset(c, nullptr); }},
        {"preset 32 bytes", [&](auto c) { return apiSetX264Preset(c, name32.c_str()); }},
        {"profile null", [](auto c) { return apiSetVideoProfile(c, nullptr); }},
        {"profile 32 bytes", [&](auto c) { return apiSetVideoProfile(c, name32.c_str()); }},
        {"audio codec null", [](auto c) { return apiSetAudioCodec(c, nullptr); }},
        {"audio codec 32 bytes", [&](auto c) { return apiSetAudioCodec(c, name32.c_str()); }},
        {"gif fps 0.99", [](auto c) { return apiSetGifFps(c, 0.99); }},
        {"gif fps 60.5", [](auto c) { return apiSetGifFps(c, 60.5); }},
        {"gif fps NaN", [](auto c) { return apiSetGifFps(c, std::nan("")); }},
        {"webp 0", [](auto c) { return apiSetWebPQuality(c, 0); }},
        {"webp 101", [](auto c) { return apiSetWebPQuality(c, 101); }},
        {"audio bit rate 0", [](auto c) { return apiSetAudioBitrate(c, 0); }},
        {"audio bit rate 644001", [](auto c) { return apiSetAudioBitrate(c, 644001); }},
        {"channels 0", [](auto c) { return apiSetAudioChannels(c, 0); }},
        {"channels 7", [](auto c) { return apiSetAudioChannels(c, 7); }},
        {"samples 0", [](auto c) { return apiSetAudioSamples(c, 0); }},
        {"samples 48001", [](auto c) { return apiSetAudioSamples(c, 48001); }},
        {"out path null", [](auto c) { return apiSetOutPath(c, nullptr); }},
        {"out path empty", [](auto c) { return apiSetOutPath(c, ""); }},
        {"out path 1024 bytes", [&](auto c) { return apiSetOutPath(c, path1024.c_str()); }},
        {"free space 0", [](auto c) { return apiSetFreeSpaceSize(c, 0.0); }},
        {"free space negative", [](auto c) { return apiSetFreeSpaceSize(c, -1.0); }},
        {"free space NaN", [](auto c) { return apiSetFreeSpaceSize(c, std::nan("")); }},
    };
    // Start from non-default values so that a refused call that resets a field shows.
    ASSERT_EQ(apiSetProbesize(ctx, 4096), 1);
    ASSERT_EQ(apiSetVideoCodec(ctx, "libx264"), 1);
    ASSERT_EQ(apiSetOutPath(ctx, "/tmp/out.mp4"), 1);
    ASSERT_EQ(apiSetDescription(ctx, "kept"), 1);
    // Four different non-zero borders, so that clearing or swapping any of them changes the
    // record.
    ASSERT_EQ(apiSetFrameAppendBlackSize(ctx, 1, 2, 3, 4), 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, so that one faulty setter does not make all the following
        // cases fail too.
        auto before = Snapshot(ctx);
        SlideSetLastError(kUntouched);
        int r = c.call(ctx);
        EXPECT_LT(r, 0);
        // Refused values have the same kind, 17, as a null project. What tells the two apart is
        // the site part of the code.
        EXPECT_EQ(Kind(r), 17);
        EXPECT_EQ(apiSlideGetLastError(), kUntouched);
        // Compared inside EXPECT_TRUE, so a failure shows the message and not a listing of the two
        // byte vectors.
        EXPECT_TRUE(Snapshot(ctx) == before) << "a refused call changed the project";
    }
    // The snapshots hold just the address of the description, so its text is checked separately
    // after the refused null and empty ones.
    EXPECT_STREQ(ctx->description, "kept");
}

// An error code carries the place it came from besides its kind. Different checks must keep
// different sites, or a reported code could not be traced back to the check that refused the call.
TEST_F(Settings, RangeChecksHaveTheirOwnSites) {
    int lr = apiSetFrameAppendBlackSize(ctx, -1, 0, 0, 0);
    int b = apiSetFrameAppendBlackSize(ctx, 0, 0, 0, -1);
    EXPECT_NE(SLIDE_ERROR_SITE(lr), SLIDE_ERROR_SITE(b));
    // The same setter, refused once for the null project and once for the value 1, which is below
    // the minimum of 32.
    EXPECT_NE(SLIDE_ERROR_SITE(apiSetProbesize(nullptr, 64)), SLIDE_ERROR_SITE(apiSetProbesize(ctx, 1)));
}

// Uses no fixture, since no project is needed. The plain values passed are ones the setters
// accept, for example 64 for the probe size, so the refusal there comes from the null project and
// not from the argument.
TEST(SettingsNullHandle, EverySetterRefusesIt) {
    SlideSetLastError(kUntouched);
    // The calls run while the array is being filled, from top to bottom. The index printed on a
    // failure is therefore the position in this list, counted from 0.
    const int codes[] = {
        apiSetProbesize(nullptr, 64),
        apiSetMsgCallbak(nullptr, nullptr, nullptr),
        apiSetLoadImageCallback(nullptr, nullptr, nullptr),
        apiSetLoadBigImageCallback(nullptr, nullptr, nullptr),
        apiSetLoadVideoCallback(nullptr, nullptr, nullptr),
        apiSetPreviewCallback(nullptr, nullptr, nullptr, nullptr),
        apiSetEncodeCallback(nullptr, nullptr, nullptr),
        apiSetDecoderSurfaceCallback(nullptr, 1),
        apiSetEncoderSurfaceCallback(nullptr, 1),
        apiSetTasksThreads(nullptr, 1),
        apiSetVideoEncodeUseCache(nullptr, 1),
        apiSetSoftwareDecodeSize(nullptr, 1),
        apiSetDescription(nullptr, "x"),
        apiSetFrameSize(nullptr, 1, 1),
        apiSetFrameAppendBlackSize(nullptr, 0, 0, 0, 0),
        apiSetFrameAspect(nullptr, 1.0),
        apiSetVideoBitrate(nullptr, 1),
        apiSetVideoCodec(nullptr, "x"),
        apiSetX264Preset(nullptr, "x"),
        apiSetVideoProfile(nullptr, "x"),
        apiSetKeyFrameTime(nullptr, 1.0),
        apiSetOptimizeForNet(nullptr),
        apiSetGifFps(nullptr, 10.0),
        apiSetPreviewFps(nullptr, 10.0),
        apiSetGifRepeat(nullptr),
        apiSetWebPQuality(nullptr, 50),
        apiSetAudioBitrate(nullptr, 128000),
        apiSetAudioChannels(nullptr, 2),
        apiSetAudioSamples(nullptr, 44100),
        apiSetAudioCodec(nullptr, "aac"),
        apiSetOutPath(nullptr, "/tmp/x.mp4"),
        apiSetFreeSpaceSize(nullptr, 1.0),
        apiSetLimitOutTime(nullptr, 0, 0),
        apiEditMediaUseAgentProcess(nullptr),
        apiSetSlideRecyleToAudio(nullptr),
        apiSetCloseDecoderThreadMode(nullptr, 1),
        apiPrevewSetFrameSizePerBuffer(nullptr, 1),
        apiPreviewEnableRecycle(nullptr, 1),
        apiCloseAllHWDecoder(nullptr),
    };
    for (size_t i = 0; i < sizeof(codes) / sizeof(codes[0]); ++i) {
        EXPECT_LT(codes[i], 0) << "call " << i;
        EXPECT_EQ(Kind(codes[i]), 17) << "call " << i;
    }
    // These three answer a null project with 0, not with a negative code, so they cannot be part
    // of the array above.
    EXPECT_EQ(apiGetSlidePlayStatus(nullptr), 0);
    EXPECT_EQ(apiEnableHWDecoder(nullptr, 1), 0);
    EXPECT_EQ(apiEnableHWEncoder(nullptr, 1), 0);
    // Returns nothing, so the test can merely show that a null project is tolerated and, by the
    // next check, that no last error is stored.
    apiSetCloseSurfaceCallback(nullptr, nullptr, nullptr);
    EXPECT_EQ(apiSlideGetLastError(), kUntouched);
    SlideSetLastError(0);
}

TEST_F(Settings, DescriptionIsReplacedByACopy) {
    // An array and not a string literal, because the test writes to it below.
    char text[] = "first";
    ASSERT_EQ(apiSetDescription(ctx, text), 1);
    // Changes the caller's text after the call. The project still reads "first", which shows that
    // it keeps a copy and that callers may reuse or free their buffer.
    text[0] = 'F';
    EXPECT_STREQ(ctx->description, "first");
    // The second call replaces the first copy, which the setter has to free, or a leak checker
    // would report it.
    ASSERT_EQ(apiSetDescription(ctx, "second"), 1);
    EXPECT_STREQ(ctx->description, "second");
}

TEST_F(Settings, PlayStatusIsReadBack) {
    for (int s : {SLIDE_STATUS_PLAYING, SLIDE_STATUS_PAUSED, SLIDE_STATUS_STOPPED, SLIDE_STATUS_IDLE}) {
        // Written straight into the record, as no preview is started. IDLE comes last, so the
        // fixture closes a project in its creation status.
        ctx->play_status.store(s);
        EXPECT_EQ(apiGetSlidePlayStatus(ctx), s);
    }
}

// ------------------------------------------------------------------ callbacks

void Msg(int, int, void *) {}
// The stubs in this group are never run by the test below. They exist to have distinct addresses
// of the right types that can be compared with the stored pointers.
int Video(SlideFrame *, void *) { return 0; }
void Audio(int, const int16_t *, void *) {}
int LoadImage(void *, int, SlideLoadImageInfo *, void *) { return 1; }
int LoadBigImage(SlideMedia *, int, SlideLoadImageInfo *, void *) { return 1; }
int LoadVideo(const char *, SlideLoadVideoInfo *, void *) { return 1; }
int Encode(SlideFrame *, int, int, int, void *, void *) { return 0; }
void CloseSurface(int, void *) {}

TEST_F(Settings, CallbacksAreStoredWithTheirUserValues) {
    // Left without values, because just their addresses matter. Seven separate variables make it
    // visible if a setter stores its user pointer in another callback's field.
    int u1, u2, u3, u4, u5, u6, u7;
    ASSERT_EQ(apiSetMsgCallbak(ctx, Msg, &u1), 1);
    // The video and audio callbacks are set by one call and share one user pointer.
    ASSERT_EQ(apiSetPreviewCallback(ctx, Video, Audio, &u2), 1);
    ASSERT_EQ(apiSetLoadImageCallback(ctx, LoadImage, &u3), 1);
    ASSERT_EQ(apiSetLoadBigImageCallback(ctx, LoadBigImage, &u4), 1);
    ASSERT_EQ(apiSetLoadVideoCallback(ctx, LoadVideo, &u5), 1);
    ASSERT_EQ(apiSetEncodeCallback(ctx, Encode, &u6), 1);
    // This setter has no result to check, so the stored fields below are the only evidence that it
    // worked.
    apiSetCloseSurfaceCallback(ctx, CloseSurface, &u7);

    EXPECT_EQ(ctx->msg_callback, Msg);
    EXPECT_EQ(ctx->msg_user_data, &u1);
    EXPECT_EQ(ctx->cb_video_frame_ui, Video);
    EXPECT_EQ(ctx->preview_audio_callback, Audio);
    EXPECT_EQ(ctx->preview_user_data, &u2);
    EXPECT_EQ(ctx->pCBLoadImage, LoadImage);
    EXPECT_EQ(ctx->load_image_user_data, &u3);
    EXPECT_EQ(ctx->pCBLoadBigImage, LoadBigImage);
    EXPECT_EQ(ctx->load_big_image_user_data, &u4);
    EXPECT_EQ(ctx->pCBLoadVieo, LoadVideo);
    EXPECT_EQ(ctx->load_video_user_data, &u5);
    EXPECT_EQ(ctx->cb_video_encode_frame, Encode);
    EXPECT_EQ(ctx->encode_user_data, &u6);
    EXPECT_EQ(ctx->close_surface_callback, CloseSurface);
    EXPECT_EQ(ctx->close_surface_user_data, &u7);

    // The message, preview and close-surface callbacks can be cleared.
    EXPECT_EQ(apiSetMsgCallbak(ctx, nullptr, nullptr), 1);
    // Clears both preview callbacks and their user pointer in one go.
    EXPECT_EQ(apiSetPreviewCallback(ctx, nullptr, nullptr, nullptr), 1);
    apiSetCloseSurfaceCallback(ctx, nullptr, nullptr);
    EXPECT_EQ(ctx->msg_callback, nullptr);
    EXPECT_EQ(ctx->cb_video_frame_ui, nullptr);
    EXPECT_EQ(ctx->preview_audio_callback, nullptr);
    EXPECT_EQ(ctx->preview_user_data, nullptr);
    EXPECT_EQ(ctx->close_surface_callback, nullptr);
    // The load and encode callbacks stay as they are when null is offered.
    EXPECT_EQ(ctx->pCBLoadImage, LoadImage);
    EXPECT_EQ(ctx->cb_video_encode_frame, Encode);
}

// ------------------------------------------------------------------ process-wide hooks

void Overlay(int, int, void *, int, int, const void *, int, int, int) {}
// As with the callbacks above, these bodies do not matter to the test, which stores the hooks and
// compares their addresses.
int OverlayEx(int, int, void *, float, float, float, float, int, int, const void *, float, float, float, float,
              int, int) {
    return 1;
}
int Stretch(int, int, const void *, int, int, void *) { return 1; }
void StretchRotate(int, int, const void *, int, int, int, int, void *) {}
void Interpolate(float *p, int) { *p = 50.0f; }

// The hooks belong to the process and not to a project. They must be cleared before the test ends,
// or later tests that draw would call these empty stubs and get no picture.
TEST(Hooks, StoredAndCleared) {
    apiSetOverlayRGB32Callback(Overlay);
    apiSetOverlayRGB32ExCallback(OverlayEx);
    apiSetStretchRGB32Callback(Stretch);
    apiSetStretchRGB32AndRotateCallback(StretchRotate);
    apiSetInterpolationCallback(Interpolate);
    // The hooks are atomics, so they are read with load() before the comparison.
    EXPECT_EQ(kw::g_hooks.overlay.load(), Overlay);
    EXPECT_EQ(kw::g_hooks.overlay_ex.load(), OverlayEx);
    EXPECT_EQ(kw::g_hooks.stretch.load(), Stretch);
    EXPECT_EQ(kw::g_hooks.stretch_rotate.load(), StretchRotate);
    EXPECT_EQ(kw::g_hooks.interpolation.load(), Interpolate);

    // The calls without effect leave every hook in place.
    int anything;
    apiSetVideoFilterCallback(&anything);
    apiSetOverlayRGB32ExCommonCallback(&anything);
    EXPECT_EQ(kw::g_hooks.overlay_ex.load(), OverlayEx);
    EXPECT_EQ(kw::g_hooks.overlay.load(), Overlay);

    // Null is accepted here and removes a hook, unlike the load and encode callbacks of a project,
    // which refuse it.
    apiSetOverlayRGB32Callback(nullptr);
    apiSetOverlayRGB32ExCallback(nullptr);
    apiSetStretchRGB32Callback(nullptr);
    apiSetStretchRGB32AndRotateCallback(nullptr);
    apiSetInterpolationCallback(nullptr);
    EXPECT_EQ(kw::g_hooks.overlay.load(), nullptr);
    EXPECT_EQ(kw::g_hooks.overlay_ex.load(), nullptr);
    EXPECT_EQ(kw::g_hooks.stretch.load(), nullptr);
    EXPECT_EQ(kw::g_hooks.stretch_rotate.load(), nullptr);
    EXPECT_EQ(kw::g_hooks.interpolation.load(), nullptr);
}

// Any number is stored as given, even 0 and a negative one, so whoever reads the budget has to
// cope with such values.
TEST(Hooks, HardwareDecoderBudgetIsUnchecked) {
    int before = g_nHwCodecMax.load();
    for (int v : {0, 3, -2}) {
        apiSetSupportHWCodecMaxCount(v);
        EXPECT_EQ(g_nHwCodecMax.load(), v);
    }
    // Puts the former budget back, since it applies to all projects in the process.
    apiSetSupportHWCodecMaxCount(before);
}

// Counters at file scope, because FFmpeg's log callback has no user pointer through which a test
// could pass its own. They are atomic since any thread may log.
std::atomic<int> g_log_lines{0};
std::atomic<int> g_log_marked{0};
void HostLog(void *, int, const char *fmt, va_list) {
    g_log_lines++;
    // Looks at the format string, before the arguments are filled in. A line that prints the
    // function name through %s does not contain that name here, so the second pattern matches the
    // format itself. Either way a line is counted once at most.
    if (std::strstr(fmt, "apiEnableHWDecoder") || std::strstr(fmt, "%s nEnable")) g_log_marked++;
}

TEST(Hooks, LogCallbackReceivesTheLibraryLog) {
    // FFmpeg's log level is shared by the whole process, so it is saved here and put back below.
    int level = av_log_get_level();
    av_log_set_level(AV_LOG_DEBUG);
    apiSetLogCallback(HostLog);
    kwtest::ProjectHandle ctx = kwtest::NewProject();
    ASSERT_NE(ctx, nullptr);
    // The call whose log line HostLog looks for. Without it g_log_marked would stay 0.
    apiEnableHWDecoder(ctx, 0);
    ctx.reset();
    apiSetLogCallback(nullptr);  // back to FFmpeg's printer
    av_log_set_level(level);
    EXPECT_GT(g_log_lines.load(), 0);
    EXPECT_GT(g_log_marked.load(), 0);
    // The total so far. The next message must leave it as it is, which shows that clearing the
    // callback really took HostLog out.
    int lines = g_log_lines.load();
    // TRACE is FFmpeg's most verbose level, so at an ordinary log level the default printer keeps
    // this line off the test output.
    av_log(nullptr, AV_LOG_TRACE, "not routed any more\n");
    EXPECT_EQ(g_log_lines.load(), lines);
}

// ------------------------------------------------------------------ apiCloseAllHWDecoder

TEST_F(Settings, CloseAllHWDecoderRefusals) {
    SlideSetLastError(kUntouched);
    // A new project has an empty media list, and that alone is enough for a refusal.
    EXPECT_EQ(Kind(apiCloseAllHWDecoder(ctx)), 17) << "no media";
    // With one media on the list the first reason is gone, so the next refusal must come from the
    // PLAYING status.
    SlideMedia *m = SlideMediaNew();
    m->type = SLIDE_MEDIA_STREAM;
    ctx->media_list.store(m);
    ctx->play_status.store(SLIDE_STATUS_PLAYING);
    EXPECT_EQ(Kind(apiCloseAllHWDecoder(ctx)), 17) << "playing";
    EXPECT_EQ(apiSlideGetLastError(), kUntouched);
}

// No preview video thread: nothing can park, so the call must not wait. (It would
// hang forever otherwise; the test's timeout is the bound.)
TEST_F(Settings, CloseAllHWDecoderWithoutPreviewThreadReturns) {
    int hw_before = g_nHwCodecOpened.load();
    SlideMedia *surface = StreamMedia(1, 1, 0, 1);
    // A decoder on the hardware budget that does not decode into host surfaces stays.
    SlideMedia *gpu = StreamMedia(0, 1, 0, 1);
    SlideMedia *picture = SlideMediaNew();
    picture->type = SLIDE_MEDIA_PICTURE;
    // Marked ready by hand, so that a call which wrongly resets media of other types shows below.
    picture->ready.store(1);
    surface->next.store(gpu);
    gpu->next.store(picture);
    ctx->media_list.store(surface);
    // One for each of the two stream media that are marked as counted. The marks and the counter
    // have to agree, or the differences below mean nothing.
    g_nHwCodecOpened += 2;

    for (int status : {SLIDE_STATUS_IDLE, SLIDE_STATUS_PAUSED, SLIDE_STATUS_STOPPED}) {
        ctx->play_status.store(status);
        // Runs three times on the same media. The second and third runs find nothing left to close
        // and still return 1.
        EXPECT_EQ(apiCloseAllHWDecoder(ctx), 1);
    }
    // The decoder left the hardware count once, however often the call ran, and
    // the media waits to be reopened; the picture is untouched.
    EXPECT_EQ(g_nHwCodecOpened.load(), hw_before + 1);
    // The mark is cleared together with the count. If it stayed set, the project's close would
    // lower the count again for the same decoder.
    EXPECT_EQ(surface->hw_decoder_counted, 0);
    // No longer ready although the handle is kept, so the media has to be opened again before it
    // can deliver pictures.
    EXPECT_EQ(surface->ready.load(), 0);
    EXPECT_NE(surface->handle, nullptr) << "the decoder itself stays open";
    EXPECT_EQ(gpu->ready.load(), 1);
    EXPECT_EQ(gpu->hw_decoder_counted, 1);
    EXPECT_EQ(picture->ready.load(), 1);
    // Closing the project afterwards lowers the count only for the decoder still in it.
    ctx.reset();
    // Gives the fixture an open project again in place of the closed one. Creating it does not
    // touch the hardware count, as the next check needs.
    ctx = kwtest::NewProject();
    // Raised by 2, lowered once by the calls and once by the close for `gpu`, which brings it back
    // to the starting value.
    EXPECT_EQ(g_nHwCodecOpened.load(), hw_before);
}

// Plays a preview thread that takes a while to park: 30 sleeps of 1 ms, then the flag. It ends
// right after that, which is enough because the waiting call looks at the flag.
void *ParkLater(void *p) {
    auto *ctx = static_cast<SlideContext *>(p);
    for (int i = 0; i < 30; ++i) kw::platform::SleepMs(1);
    ctx->video_parked.store(1);
    return nullptr;
}

TEST_F(Settings, CloseAllHWDecoderWaitsForAParkedPreviewThread) {
    // Needed just to make the media list non-empty, as the call would otherwise be refused at once
    // and never wait.
    SlideMedia *m = SlideMediaNew();
    m->type = SLIDE_MEDIA_STREAM;
    ctx->media_list.store(m);
    ctx->play_status.store(SLIDE_STATUS_PAUSED);
    // Storing the thread id in the project is what makes this case differ from the one before: now
    // there is a preview thread that can park, so the call has to wait for it.
    ASSERT_EQ(kwtest::StartThread(ctx->preview_video_pid, ParkLater, ctx), 0);
    // Read after the thread was started, so part of its 30 ms may already be over. The limit below
    // is therefore 25 and not 30.
    int64_t t0 = kw::platform::MonotonicMs();
    EXPECT_EQ(apiCloseAllHWDecoder(ctx), 1);
    EXPECT_EQ(ctx->video_parked.load(), 1) << "returned before the preview thread parked";
    EXPECT_GE(kw::platform::MonotonicMs() - t0, 25);
    // Joined here because the thread works on the project, which the fixture closes next.
    SlideJoinThread(ctx->preview_video_pid);
}

}  // namespace

namespace {

// A decoder that really opened a file and its codecs: the call closes the codecs of
// one that decodes into host surfaces and keeps the decoder; the project's close
// then frees it.
TEST_F(Settings, CloseAllHWDecoderClosesTheCodecsOfAnOpenDecoder) {
    MediaDecoder *d = MediaDecoderLoad(kwtest::Fixture("clip.mp4").c_str());
    // Checked before the mutex is taken, so a missing fixture file ends the test with no lock
    // held.
    ASSERT_NE(d, nullptr);
    pthread_mutex_lock(&g_mutex_decode);
    int opened = MediaDecoderOpen(d);
    // If the file did not open, its code is passed on and the coders are not tried.
    int coders = opened == 1 ? MediaDecoderOpenCoder(d) : opened;
    pthread_mutex_unlock(&g_mutex_decode);
    SlideMedia *m = SlideMediaNew();
    m->type = SLIDE_MEDIA_STREAM;
    m->handle = d;
    // The decoder belongs to the project from here on. The results are asserted only afterwards,
    // so a failed open still gets its decoder freed when the fixture closes the project.
    ctx->media_list.store(m);
    ASSERT_EQ(opened, 1);
    ASSERT_EQ(coders, 1);
    ASSERT_EQ(d->coders_open, 1);
    // These marks are set by hand: they make the decoder count as one that decodes into host
    // surfaces and is on the hardware budget, which is what the call looks for.
    d->opaque = 1;
    m->hw_decoder_counted = 1;
    m->ready.store(1);
    // fetch_add returns the value before the addition, so one statement raises the count to match
    // the mark and keeps the number to return to.
    int hw_before = g_nHwCodecOpened.fetch_add(1);

    // Paused, but with no preview thread started, so the call goes ahead without waiting.
    ctx->play_status.store(SLIDE_STATUS_PAUSED);
    EXPECT_EQ(apiCloseAllHWDecoder(ctx), 1);
    // The codecs are gone while the same decoder stays attached to the media, so it can be opened
    // again without loading the file anew.
    EXPECT_EQ(d->coders_open, 0);
    EXPECT_EQ(m->handle, d);
    EXPECT_EQ(m->ready.load(), 0);
    EXPECT_EQ(g_nHwCodecOpened.load(), hw_before);
}

}  // namespace
