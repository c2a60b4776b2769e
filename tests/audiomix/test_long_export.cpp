// Ten-minute exports with clicks, audio-only and under pictures: every click lands on
// its sample frame, and on the picture that shows it, at every project rate, however
// long the timeline runs.
#include "mix_test_util.h"

#include <kerrow/export.h>
#include <kerrow/group.h>
#include <kerrow/media_list.h>
#include <kerrow/settings.h>

#include <algorithm>

#include "support/pcm.h"
#include "support/slideshow.h"
#include "support/test_clock.h"

using namespace mixtest;

namespace {

double StartTime(const nlohmann::json &probe, const char *type) {
    for (auto &s : probe["streams"])
        if (s.value("codec_type", "") == type && s.contains("start_time")) return std::stod(s["start_time"].get<std::string>());
    return -1;
}

// The export: ten minutes (or `length`) of clicks at `clicks`, audio-only into a
// ".wav", or under pictures at one frame a second. With `changes` the picture turns
// from dark to bright or back at each click (one group per stretch between clicks),
// else one still picture covers the whole timeline.
int RunLong(const std::string &out, int rate, bool video, int64_t length, const std::vector<int64_t> &clicks,
            bool changes = false) {
    kwtest::ProjectHandle p = kwtest::NewProject();
    if (video) {
        if (apiSetFrameSize(p, 64, 48) != 1 || apiSetPreviewFps(p, 1.0) != 1 || apiSetVideoCodec(p, "mpeg4") != 1 ||
            apiSetAudioCodec(p, "pcm_s16le") != 1)
            return -1;
        SlideMedia *pictures[2] = {apiAddMediaSource(p, kwtest::Fixture("still.png").c_str(), 0, 0),
                                   apiAddMediaSource(p, kwtest::Fixture("still_white.png").c_str(), 0, 0)};
        std::vector<int64_t> bounds = {0};
        if (changes) bounds.insert(bounds.end(), clicks.begin(), clicks.end());
        bounds.push_back(length);
        for (size_t i = 0; i + 1 < bounds.size(); ++i)
            if (!pictures[i % 2] || !kwtest::AddSlide(p, pictures[i % 2], bounds[i], bounds[i + 1], 64, 48)) return -1;
    }
    if (apiSetAudioSamples(p, rate) != 1) return -1;
    for (int64_t at : clicks)
        if (apiAddAudioMedia(p, kwtest::Fixture("click.wav").c_str(), 1.0, 0, 0, at, at + 50000) != 1) return -1;
    if (!video) p->totaltime.store(length);
    if (apiSetOutPath(p, out.c_str()) != 1) return -1;
    return apiEditMedia(p);
}

// The times (s) of the pictures at which the picture turns from dark to bright or
// back, read from ffmpeg's decode and ffprobe's time stamps.
std::vector<double> PictureChanges(const std::string &out) {
    const kwtest::GrayFrames frames = kwtest::DecodeGrayFrames(out);
    std::vector<double> times;
    for (const kwtest::ProbedPacket &pk : kwtest::FfprobeVideoPackets(out)) times.push_back(pk.pts_time);
    std::sort(times.begin(), times.end());
    EXPECT_EQ(frames.count(), times.size());
    std::vector<double> changes;
    const size_t pixels = size_t(frames.width) * frames.height;
    bool bright = false;
    for (size_t i = 0; i < frames.count() && i < times.size(); ++i) {
        int64_t sum = 0;
        for (size_t k = 0; k < pixels; ++k) sum += frames.at(i)[k];
        const bool b = sum > int64_t(pixels) * 192;
        if (i > 0 && b != bright) changes.push_back(times[i]);
        bright = b;
    }
    return changes;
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

// The mixing thread's clock over ten minutes of audio-only export at each rate (its
// waits on a test clock): each click lands on the frame that its time names.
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


// Ten minutes of pictures at each rate: the picture changes at each click, and the
// click's first sample frame lies within one sample frame of the time of the first
// picture that shows the change.
TEST(ExportLong, ClicksLandOnThePicturesThatShowThemForTenMinutes) {
    const std::vector<int64_t> clicks = {5000000, 300000000, 595000000};
    for (int rate : {22050, 44100, 48000}) {
        kwtest::TempFolder dir;
        const std::string out = dir.file("long.mkv");
        const std::string label = std::to_string(rate) + " Hz";
        ASSERT_EQ(RunLong(out, rate, true, 600000000, clicks, true), 1) << label;
        const double audio_start = StartTime(kwtest::Ffprobe(out), "audio");
        ASSERT_GE(audio_start, 0) << label;
        const auto changes = PictureChanges(out);
        ASSERT_EQ(changes.size(), clicks.size()) << label;
        const auto found = kwtest::ClickFrames(kwtest::FfmpegPcm(out, {"-vn"}), 2, 4000, rate);
        ASSERT_EQ(found.size(), clicks.size()) << label;
        for (size_t i = 0; i < clicks.size(); ++i)
            EXPECT_NEAR(audio_start * rate + double(found[i]), changes[i] * rate, 1.0)
                << label << ", click at " << clicks[i] << " us";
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
