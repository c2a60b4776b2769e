// A ten-minute export of a still picture with clicks: every click lands on its
// sample frame at every project rate, however long the timeline runs.
#include "mix_test_util.h"

#include <kerrow/export.h>
#include <kerrow/group.h>
#include <kerrow/media_list.h>
#include <kerrow/settings.h>

#include "support/pcm.h"
#include "support/test_clock.h"

using namespace mixtest;

namespace {

double StartTime(const nlohmann::json &probe, const char *type) {
    for (auto &s : probe["streams"])
        if (s.value("codec_type", "") == type && s.contains("start_time")) return std::stod(s["start_time"].get<std::string>());
    return -1;
}

// The mixing thread's clock over ten minutes of export at each rate, and clicks
// under a still picture: each lands on the frame that its time names. The long
// exports are audio-only and their waits run on a test clock, so that the encoder's
// pacing does not set the test's length.
struct Long {
    std::string file;
    bool video;
};

int RunLong(const std::string &out, int rate, bool video, int64_t length, const std::vector<int64_t> &clicks) {
    kwtest::ProjectHandle p = kwtest::NewProject();
    if (video) {
        if (apiSetFrameSize(p, 64, 48) != 1 || apiSetPreviewFps(p, 5.0) != 1 || apiSetVideoCodec(p, "mpeg4") != 1 ||
            apiSetAudioCodec(p, "pcm_s16le") != 1)
            return -1;
        SlideMedia *m = apiAddMediaSource(p, kwtest::Fixture("still.png").c_str(), 0, 0);
        FilterMoveParam param{};
        SlideGroup *g = m ? apiCreateSlideGroup(p, 0, length, &param) : nullptr;
        SlideElementTime t{};
        t.timeline_end = length;
        if (!g || apiAddSlideGroupElement(p, g, m, &t, &param) != 1) return -1;
    }
    if (apiSetAudioSamples(p, rate) != 1) return -1;
    for (int64_t at : clicks)
        if (apiAddAudioMedia(p, kwtest::Fixture("click.wav").c_str(), 1.0, 0, 0, at, at + 50000) != 1) return -1;
    if (!video) p->totaltime.store(length);
    if (apiSetOutPath(p, out.c_str()) != 1) return -1;
    return apiEditMedia(p);
}

void ExpectClicks(const std::string &out, int rate, const std::vector<int64_t> &clicks, const std::string &label) {
    const auto probe = kwtest::Ffprobe(out);
    // Where the audio starts against the first picture, in frames (0 without pictures).
    const double video_start = StartTime(probe, "video");
    const double offset = video_start < 0 ? 0 : (StartTime(probe, "audio") - video_start) * rate;
    const auto pcm = kwtest::FfmpegPcm(out, {"-vn"});
    // (Resampled to a quarter of its rate a one-frame click keeps about a quarter of
    // its height.)
    const auto found = kwtest::ClickFrames(pcm, 2, 4000, rate);
    ASSERT_EQ(found.size(), clicks.size()) << label;
    for (size_t i = 0; i < clicks.size(); ++i) {
        const double want = double(clicks[i]) * rate / 1000000;
        EXPECT_NEAR(double(found[i]) + offset, want, 1.0) << label << ", click at " << clicks[i] << " us";
    }
}

TEST(ExportLong, ClicksLandOnTheirSampleFramesForTenMinutes) {
    const std::vector<int64_t> clicks = {5000000, 300000000, 595000000};
    for (int rate : {11025, 22050, 44100, 48000}) {
        kwtest::TempFolder dir;
        const std::string out = dir.file("long.wav");
        kwtest::StepClock clock;
        ASSERT_EQ(RunLong(out, rate, false, 600000000, clicks), 1) << rate;
        ExpectClicks(out, rate, clicks, std::to_string(rate) + " Hz");
    }
}


TEST(ExportLong, ClicksLandOnTheFramesOfTheirPictures) {
    const std::vector<int64_t> clicks = {1000000, 5010000, 9990000};
    for (int rate : {22050, 48000}) {
        kwtest::TempFolder dir;
        const std::string out = dir.file("clicks.mkv");
        ASSERT_EQ(RunLong(out, rate, true, 10000000, clicks), 1) << rate;
        ExpectClicks(out, rate, clicks, std::to_string(rate) + " Hz under a picture");
    }
}

}  // namespace
