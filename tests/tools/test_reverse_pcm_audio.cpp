// Reversed PCM audio with a cut: the windows the reverse tool reads back from the
// cut end join sample for sample, with no hole where one window meets the next,
// against the ffmpeg tool's own trim and areverse of the source.
#include <kerrow/media_reverse.h>

#include "support/pcm.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct ReverseClose {
    void operator()(MediaReverseContext *c) const { apiMediaReverseClose(c); }
};

TEST(ReversePcmAudio, ACutReversesSampleForSampleAcrossItsWindows) {
    struct Case {
        const char *input, *output;
        int64_t start, end;  // µs
    } cases[] = {
        // Pictures and audio: 2 s windows beside the pictures, then 0.5 s ones.
        {"rev_counter_pcm.mov", "out.mov", 310000, 2870000},
        {"rev_counter_pcm.mov", "out.mov", 123457, 2987654},
        // Audio alone.
        {"rev_tone.wav", "out.wav", 250000, 2750001},
    };
    for (const Case &c : cases) {
        kwtest::TempFolder tmp;
        const std::string out = tmp.file(c.output);
        std::unique_ptr<MediaReverseContext, ReverseClose> r(apiMediaReverseCreate());
        ASSERT_TRUE(r);
        ASSERT_EQ(apiMediaReverseSetInputFile(r.get(), kwtest::Fixture(c.input).c_str()), 1);
        ASSERT_EQ(apiMediaReverseSetOutputPath(r.get(), out.c_str()), 1);
        ASSERT_EQ(apiMediaReverseSetAudioEncoder(r.get(), "pcm_s16le"), 1);
        ASSERT_EQ(apiMediaReverseSetCutTime(r.get(), c.start, c.end), 1);
        ASSERT_EQ(apiMediaReverseEncode(r.get()), 1) << c.input;
        const auto got = kwtest::FfmpegPcm(out, {"-vn", "-ac", "2", "-ar", "44100"});
        const auto want = kwtest::FfmpegPcm(
            kwtest::Fixture(c.input),
            {"-vn", "-ac", "2", "-af",
             "atrim=start_sample=" + std::to_string(c.start * 44100 / 1000000) +
                 ":end_sample=" + std::to_string(c.end * 44100 / 1000000) + ",areverse"});
        ASSERT_FALSE(want.empty());
        const int64_t frames = int64_t(want.size()) / 2;
        // Where the reversed range lies in the output (the container may start it a
        // few frames in), then every frame of it in order.
        const auto at = kwtest::FindLanding(got, 0, want, 0, 2, 64, 4096);
        ASSERT_GT(at.score, 0.999) << c.input;
        const int64_t lead = -at.lag;
        ASSERT_GE(lead, 0) << c.input;
        ASSERT_GE(int64_t(got.size()) / 2, lead + frames - 1) << c.input;
        int64_t wrong = 0, first_wrong = -1;
        for (int64_t f = 0; f < frames && lead + f < int64_t(got.size()) / 2; ++f)
            if ((got[2 * (lead + f)] != want[2 * f] || got[2 * (lead + f) + 1] != want[2 * f + 1]) && wrong++ == 0)
                first_wrong = f;
        EXPECT_EQ(wrong, 0) << c.input << " cut " << c.start << "-" << c.end << ", first at reversed frame "
                            << first_wrong;
        EXPECT_LT(kwtest::LongestSilentRun(got, 2, lead, lead + frames), 8) << c.input;
    }
}

}  // namespace
