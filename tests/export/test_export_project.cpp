// A whole project through the C interface and the real frame walk: a picture group, a
// video group and background music, rendered to MP4 and checked with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <kerrow/audio_track.h>
#include <kerrow/export.h>
#include <kerrow/group.h>
#include <kerrow/media_list.h>
#include <kerrow/settings.h>

#include <cstring>
#include <vector>

#include "support/handles.h"
#include "support/slideshow.h"
#include "support/support.h"

namespace {

constexpr int W = 160, H = 120;

// The result is compared with null so that a call can stand in ASSERT_TRUE. Times are in
// microseconds: 1500000 is 1.5 s.
bool AddSlide(SlideContext *p, SlideMedia *m, int64_t start, int64_t end) {
    return kwtest::AddSlide(p, m, start, end, W, H) != nullptr;
}

TEST(ExportProject, APictureAClipAndMusicRenderAsTheyAreShown) {
    kwtest::ProjectHandle p = kwtest::NewMediaProject();
    kwtest::TempFolder dir;
    ASSERT_EQ(apiSetFrameSize(p, W, H), 1);
    ASSERT_EQ(apiSetPreviewFps(p, 10), 1);
    SlideMedia *picture = apiAddMediaSource(p, kwtest::Fixture("red.png").c_str(), 0, 0);
    SlideMedia *clip = apiAddMediaSource(p, kwtest::Fixture("counter.mp4").c_str(), 0, 0);
    ASSERT_TRUE(picture && clip);
    ASSERT_TRUE(AddSlide(p, picture, 0, 1500000));
    // At 10 frames a second, 1.5 s is frame 15, so the picture covers output frames 0 to 14 and
    // the clip covers 15 to 29.
    ASSERT_TRUE(AddSlide(p, clip, 1500000, 3000000));
    ASSERT_EQ(apiSetAudioBackgroundMuisc(p, kwtest::Fixture("tone.wav").c_str(), 0, 0), 1);
    const std::string out = dir.file("show.mp4");
    ASSERT_EQ(apiSetOutPath(p, out.c_str()), 1);
    ASSERT_EQ(apiEditMedia(p), 1);
    EXPECT_EQ(apiEditProgress(p), 1000);

    // ffprobe reports nb_read_frames only when -count_frames makes it decode the stream.
    auto probe = kwtest::Ffprobe(out, {"-count_frames"});
    ASSERT_EQ(probe["streams"].size(), 2u);
    auto &v = probe["streams"][0];
    auto &a = probe["streams"][1];
    EXPECT_EQ(v["width"], W);
    EXPECT_EQ(v["height"], H);
    EXPECT_EQ(std::stoi(v["nb_read_frames"].get<std::string>()), 30);  // 3 s at 10 fps
    EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 3.0, 0.1);
    EXPECT_EQ(a["sample_rate"], "44100");
    EXPECT_EQ(a["channels"], 2);

    // The picture's red, then the clip frame of the time shown (luma 8 per frame).
    std::vector<uint8_t> rgb = kwtest::FfmpegDecodeRaw(out, "rgb24");
    ASSERT_EQ(rgb.size(), size_t(30) * W * H * 3);
    // Row 60, column 80 is the middle of the output, and frame 5 is at 0.5 s, well inside the
    // picture's group.
    const uint8_t *f5 = &rgb[(size_t(5) * W * H + 60 * W + 80) * 3];
    EXPECT_GT(f5[0], 200);
    EXPECT_LT(f5[1], 40);
    EXPECT_LT(f5[2], 40);
    std::vector<uint8_t> gray = kwtest::FfmpegDecodeRaw(out, "gray");
    ASSERT_EQ(gray.size(), size_t(30) * W * H);
    for (int n : {15, 20, 29}) {
        // Output frame 20 is clip frame 5, so its gray should be near 40; output frame 29 is clip
        // frame 14, near 112.
        const int clip_frame = n - 15;
        EXPECT_NEAR(gray[size_t(n) * W * H + 60 * W + 80], 8 * clip_frame, 3) << "frame " << n;
    }

    // The music's tone.
    kwtest::CommandResult r = kwtest::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", out, "-ac", "1", "-ar",
                                           "44100", "-f", "s16le", "-"});
    std::vector<int16_t> s(r.out.size() / 2);
    memcpy(s.data(), r.out.data(), s.size() * 2);
    // This also keeps the loop below in bounds: it reads up to sample 48509, and more than 88200
    // are present.
    ASSERT_GT(s.size(), 44100u * 2);
    int crossings = 0;
    // Counts sign changes over about one second, starting 0.1 s in. A tone crosses zero twice per
    // cycle, so 440 Hz gives about 880 changes, and half of that is the frequency.
    for (size_t i = 4411; i < 44100 + 4410; i++)
        if ((s[i - 1] < 0) != (s[i] < 0)) crossings++;
    EXPECT_NEAR(crossings / 2.0, 440, 5);
}

}  // namespace

namespace {

TEST(ExportProject, ATurnedPictureIsTurnedOnce) {
    kwtest::ProjectHandle p = kwtest::NewMediaProject();
    kwtest::TempFolder dir;
    ASSERT_EQ(apiSetFrameSize(p, W, H), 1);
    ASSERT_EQ(apiSetPreviewFps(p, 10), 1);
    SlideMedia *picture = apiAddMediaSource(p, kwtest::Fixture("halves.png").c_str(), 0, 0);
    ASSERT_TRUE(picture);
    ASSERT_EQ(apiSetMediaRotateAngle(p, picture, 90), 1);
    ASSERT_TRUE(AddSlide(p, picture, 0, 500000));
    const std::string out = dir.file("turned.png");
    ASSERT_EQ(apiSetOutPath(p, out.c_str()), 1);
    ASSERT_EQ(apiEditMedia(p), 1);
    std::vector<uint8_t> rgb = kwtest::FfmpegDecodeRaw(out, "rgb24");
    ASSERT_GE(rgb.size(), size_t(W) * H * 3);
    // Clockwise: the left half (blue) is now at the top, the right (red) at the bottom.
    const uint8_t *top = &rgb[(size_t(10) * W + 80) * 3];
    // Both samples lie in column 80. A picture left unturned, or turned twice, has its halves side
    // by side, so both samples would show one colour and a check below would fail.
    const uint8_t *bottom = &rgb[(size_t(110) * W + 80) * 3];
    EXPECT_GT(top[2], 200);
    EXPECT_LT(top[0], 40);
    EXPECT_GT(bottom[0], 200);
    EXPECT_LT(bottom[2], 40);
}

}  // namespace
