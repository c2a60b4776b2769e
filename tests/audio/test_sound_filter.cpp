// The sound-filter library, through the engine's loader.
#include <cmath>
#include <filesystem>

#include "audio_test_util.h"
#include "platform/platform.h"

using namespace audtest;
namespace lq = kw::lorquen;

namespace {

// `unique_ptr` does not call its deleter for a null pointer, so closing a null handle is tested
// separately by a direct call.
struct FilterClose {
    void operator()(lq::SoundFilter *f) const { lq::apiSoundFilterClose(f); }
};
using FilterPtr = std::unique_ptr<lq::SoundFilter, FilterClose>;

// Interleaved samples; two seconds of stereo at 44100 give 176400 values. Each channel is shifted
// by one radian, so swapped channels would not compare equal, and the peak of 12000 leaves room
// below the 16-bit limit for added echo.
std::vector<int16_t> Tone(int channels, int rate, double seconds, double freq) {
    const size_t frames = static_cast<size_t>(rate * seconds);
    std::vector<int16_t> s(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            s[i * channels + c] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * freq * double(i) / rate + c));
    return s;
}

// Pushes `in` in 10 ms chunks, taking output after each push until none comes.
std::vector<int16_t> Filtered(lq::SoundFilter *f, const std::vector<int16_t> &in, int channels, int rate) {
    // Whole frames only: 441 at 44100, but 220 at 22050, where the exact figure is 220.5.
    const int chunk = rate / 100;
    // Sized for four chunks in all channels, matching the `chunk * 4` frames requested below; the
    // two have to change together.
    std::vector<int16_t> out, buf(static_cast<size_t>(chunk) * 4 * channels);
    const size_t frames = in.size() / channels;
    for (size_t pos = 0; pos < frames; pos += chunk) {
        // The last push may be shorter: 22050 frames make 100 chunks of 220 and one of 50.
        const int n = static_cast<int>(std::min<size_t>(chunk, frames - pos));
        lq::apiSoundFilterPushBuff(f, in.data() + pos * channels, n);
        int got;
        while ((got = lq::apiSoundFilterGetBuff(f, buf.data(), chunk * 4)) > 0)
            out.insert(out.end(), buf.begin(), buf.begin() + got * channels);
    }
    // Nothing is flushed at the end, so whatever the filter still holds is missing from the
    // result.
    return out;
}

// Sets the format at once, since the other settings are refused before it. A failed creation is
// reported here and returned as null, so callers check the result before using it.
FilterPtr Make(int channels, int rate) {
    FilterPtr f(lq::apiSoundFilterCreate());
    EXPECT_TRUE(f);
    if (f) {
        EXPECT_GE(lq::apiSoundFilterSetAttr(f.get(), channels, rate), 1);
    }
    return f;
}

TEST(SoundFilter, TempoTwoHalvesTheLength) {
    FilterPtr f = Make(2, 44100);
    ASSERT_TRUE(f);
    ASSERT_GE(lq::apiSoundFilterSetSoundTouch(f.get(), 2.0, 1.0, 1.0), 1);
    const AudioEchoParam echo = {};
    const AudioReverbParam reverb = {};
    ASSERT_GE(lq::apiSoundFilterSetEchoAndReverb(f.get(), &echo, &reverb), 1);
    const auto in = Tone(2, 44100, 2.0, 440);
    const auto out = Filtered(f.get(), in, 2, 44100);
    // Half as long, less what the stretcher still holds (bounded latency).
    const double seconds = double(out.size()) / 2 / 44100;
    EXPECT_GT(seconds, 0.85);
    // Full output would be 88200 values, which is 1.0 second of stereo; the lower bound allows up
    // to 0.15 seconds to stay inside.
    EXPECT_LE(seconds, 1.0);
}

TEST(SoundFilter, PassThroughTypeKeepsTheSamples) {
    FilterPtr f = Make(2, 48000);
    ASSERT_TRUE(f);
    ASSERT_GE(lq::apiLiveSetAudioFilterType(f.get(), 1), 1);
    const auto in = Tone(2, 48000, 0.5, 1000);
    // Compares every sample and the length, so this type may neither alter nor hold back anything.
    EXPECT_EQ(Filtered(f.get(), in, 2, 48000), in);
}

TEST(SoundFilter, LiveTypesAndEchoChangeTheSoundButKeepItsLength) {
    const auto in = Tone(1, 22050, 1.0, 300);
    for (int type : {2, 3, 4, 7, 12, 14, 15, 17, 18}) {
        // A new filter for each type, so no sound left over from the previous one reaches the
        // output.
        FilterPtr f = Make(1, 22050);
        ASSERT_TRUE(f);
        ASSERT_GE(lq::apiLiveSetAudioFilterType(f.get(), type), 1) << type;
        const auto out = Filtered(f.get(), in, 1, 22050);
        EXPECT_EQ(out.size(), in.size()) << type;
        EXPECT_NE(out, in) << type;
    }
    FilterPtr f = Make(1, 22050);
    AudioEchoParam echo = {{100, 0.5f}};
    AudioReverbParam reverb = {};
    ASSERT_GE(lq::apiSoundFilterSetEchoAndReverb(f.get(), &echo, &reverb), 1);
    const auto out = Filtered(f.get(), in, 1, 22050);
    ASSERT_EQ(out.size(), in.size());
    // Before the first echo arrives the signal is unchanged, after it not.
    EXPECT_EQ(MaxDiff(out, 0, in, 0, 2000), 0);
    // At 22050 samples a second, 100 ms are 2205 samples, which lies between the end of the first
    // window at 2000 and the start of this one at 2300.
    EXPECT_GT(MaxDiff(out, 2300, in, 2300, 2000), 1000);
}

TEST(SoundFilter, RefusedTypesAndAttributes) {
    // Created without `Make`, which would set the format and hide the refusals checked first.
    FilterPtr f(lq::apiSoundFilterCreate());
    ASSERT_TRUE(f);
    // Nothing is accepted before the format.
    EXPECT_LE(lq::apiLiveSetAudioFilterType(f.get(), 1), 0);
    EXPECT_LE(lq::apiSoundFilterSetSoundTouch(f.get(), 1, 1, 1), 0);
    for (auto [ch, rate] : {std::pair{0, 44100}, {2, 0}, {-1, 8000}, {2, -5}})
        EXPECT_LE(lq::apiSoundFilterSetAttr(f.get(), ch, rate), 0) << ch << " " << rate;
    ASSERT_GE(lq::apiSoundFilterSetAttr(f.get(), 2, 44100), 1);
    for (int type : {0, 16, 19, -1, 100}) EXPECT_LE(lq::apiLiveSetAudioFilterType(f.get(), type), 0) << type;
    for (int type : {1, 5, 15, 17, 18}) EXPECT_GE(lq::apiLiveSetAudioFilterType(f.get(), type), 1) << type;
    // The library refuses a tempo of 0, whereas the project and track calls replace it by 1.0
    // before storing it.
    EXPECT_LE(lq::apiSoundFilterSetSoundTouch(f.get(), 0, 1, 1), 0);
    int16_t buf[64];
    EXPECT_LE(lq::apiSoundFilterGetBuff(f.get(), buf, 32), 0);  // nothing pushed
    // Calls on no handle give their failure answer.
    EXPECT_LE(lq::apiSoundFilterSetAttr(nullptr, 2, 44100), 0);
    EXPECT_LE(lq::apiSoundFilterGetBuff(nullptr, buf, 32), 0);
    lq::apiSoundFilterClose(nullptr);
}

TEST(SoundFilter, MissingLibraryOrEntryPointGivesNoHandle) {
    kwtest::TempFolder dir;
    // Points the loader at an empty folder, so the first attempt finds no library at all.
    kw::platform::SetFolderOverride(kw::platform::Folder::Executable, dir.path().c_str());
    EXPECT_EQ(lq::apiSoundFilterCreate(), nullptr);
    // A library of that name without the entry points.
    std::filesystem::copy_file(std::string(KW_TEST_BIN_DIR) + "/libTavrin.so", dir.file(kSoundFilterLibraryName));
    EXPECT_EQ(lq::apiSoundFilterCreate(), nullptr);
    // Puts the normal folder back. The creation that follows must succeed, so the loader may not
    // remember the two failures.
    kw::platform::SetFolderOverride(kw::platform::Folder::Executable, nullptr);
    FilterPtr f(lq::apiSoundFilterCreate());
    EXPECT_TRUE(f);
}

}  // namespace
