// The audio decoder against ffmpeg's own decode of the same fixtures.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "audio_test_util.h"

using namespace audtest;

namespace {

constexpr int kStereoBytesPerSecond = 44100 * 4;

TEST(AudioDecoderOpen, RefusesWhatItCannotOpen) {
    const std::string long_path = "/" + std::string(2100, 'a') + ".wav";
    struct Case {
        const char *label;
        std::string path;
        bool null_path;
        int kind;
    } cases[] = {
        {"no path", "", true, SLIDE_ERR_AUDIO_OPEN},
        {"3 bytes", "a.b", false, SLIDE_ERR_AUDIO_OPEN},
        {"missing file", kwtest::Fixture("none.wav"), false, SLIDE_ERR_AUDIO_OPEN},
        {"no audio stream", kwtest::Fixture("video_only.mp4"), false, SLIDE_ERR_AUDIO_OPEN},
        {"path longer than the field", long_path, false, SLIDE_ERR_BAD_ARGUMENT},
    };
    for (const Case &c : cases) {
        kw::SetLastError(0);
        AudioDecoder *d = AudioLoad2(c.null_path ? nullptr : c.path.c_str(), 0, 0);
        EXPECT_EQ(d, nullptr) << c.label;
        AudioClose(d);
        EXPECT_EQ(Kind(kw::GetLastError()), c.kind) << c.label;
    }
}

TEST(AudioDecoderOpen, OpensOddNamesAsThatVeryFile) {
    kwtest::TempFolder dir;
    const auto wav = kwtest::ReadFile(kwtest::Fixture("stereo16.wav"));
    ASSERT_FALSE(wav.empty());
    // "%d" is no picture-sequence pattern and "concat:" no protocol for a host path.
    for (const char *name : {"tone%d.wav", "concat:tone.wav"}) {
        ASSERT_TRUE(kwtest::WriteFile(dir.file(name), wav.data(), wav.size()));
    }
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    for (const char *name : {"tone%d.wav", "concat:tone.wav"}) {
        DecoderPtr d(AudioLoad2(name, 0, 0));
        EXPECT_TRUE(d) << name;
        if (d) {
            EXPECT_EQ(d->src_rate, 44100) << name;
        }
    }
}

TEST(AudioDecoderOpen, NullAndBadArguments) {
    EXPECT_EQ(AudioClose(nullptr), 1);
    EXPECT_EQ(Kind(AudioSeek(nullptr, 0)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(AudioSetFFmpegFilter(nullptr, "volume=2")), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(AudioSetOutFormat(nullptr, 2, 44100)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(AudioGetDataNoFilter(nullptr), 0);
    int n = 10;
    uint8_t b[10];
    EXPECT_EQ(AudioGetData(nullptr, b, &n), 1);

    DecoderPtr d(AudioLoad2(kwtest::Fixture("stereo16.wav").c_str(), 0, 0));
    ASSERT_TRUE(d);
    // Reading before an output format is set is refused.
    EXPECT_EQ(Kind(AudioGetData(d.get(), b, &n)), SLIDE_ERR_BAD_ARGUMENT);
    for (auto [ch, rate] : {std::pair{0, 44100}, {2, 0}, {-1, 44100}, {9, 44100}})
        EXPECT_EQ(Kind(AudioSetOutFormat(d.get(), ch, rate)), SLIDE_ERR_BAD_ARGUMENT) << ch << " " << rate;
}

TEST(AudioDecoderRead, SixteenBitStereoIsDeliveredByteExact) {
    DecoderPtr d = Open("stereo16.wav", 2, 44100);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->swr_ctx, nullptr);  // same format: no resampler
    const auto ref = FfmpegPcm("stereo16.wav");
    ASSERT_EQ(ref.size(), 2u * 2 * 44100);
    const auto got = ReadAll(d.get(), 1764);
    EXPECT_EQ(got, ref);

    // At the end: a short count was the last data, now nothing is left.
    uint8_t b[1764];
    int n = sizeof(b);
    EXPECT_EQ(AudioGetData(d.get(), b, &n), 1);
    EXPECT_EQ(n, 0);
}

TEST(AudioDecoderRead, EndGivesShortCountThenZero) {
    DecoderPtr d = Open("stereo16.wav", 2, 44100);
    ASSERT_TRUE(d);
    std::vector<uint8_t> b(100000);
    int total = 0, n = 0, reads = 0;
    do {
        n = static_cast<int>(b.size());
        ASSERT_EQ(AudioGetData(d.get(), b.data(), &n), 1);
        total += n;
        ++reads;
    } while (n == static_cast<int>(b.size()));
    EXPECT_EQ(total, 2 * kStereoBytesPerSecond);
    EXPECT_EQ(n, 2 * kStereoBytesPerSecond % 100000);  // the short count
    n = static_cast<int>(b.size());
    ASSERT_EQ(AudioGetData(d.get(), b.data(), &n), 1);
    EXPECT_EQ(n, 0);
}

TEST(AudioDecoderRead, BufferedBytesAreServedWithoutDecoding) {
    DecoderPtr d = Open("stereo16.wav", 2, 44100);
    ASSERT_TRUE(d);
    const auto ref = FfmpegPcm("stereo16.wav");
    uint8_t b[1000];
    int n = 100;
    ASSERT_EQ(AudioGetData(d.get(), b, &n), 1);
    ASSERT_EQ(n, 100);
    // Top the FIFO up to 1200 bytes exactly, then ask for 1000 of them.
    const int held = AudioFifoSize(d.get());
    ASSERT_GE(held, 1200);
    std::vector<uint8_t> skip(static_cast<size_t>(held - 1200));
    n = static_cast<int>(skip.size());
    ASSERT_EQ(AudioGetData(d.get(), skip.data(), &n), 1);
    ASSERT_EQ(AudioFifoSize(d.get()), 1200);
    const int64_t pos = avio_tell(d->input->pb);
    n = 1000;
    ASSERT_EQ(AudioGetData(d.get(), b, &n), 1);
    EXPECT_EQ(n, 1000);
    EXPECT_EQ(AudioFifoSize(d.get()), 200);
    EXPECT_EQ(avio_tell(d->input->pb), pos);  // nothing more was read
    const size_t first = static_cast<size_t>(held - 1200 + 100) / 2;
    EXPECT_EQ(std::memcmp(b, ref.data() + first, 1000), 0);
}

TEST(AudioDecoderRead, CutEndEndsTheRangeAndASeekBeyondItGivesSilence) {
    DecoderPtr d = Open("stereo16.wav", 2, 44100, 0, 1000000);
    ASSERT_TRUE(d);
    const auto got = ReadAll(d.get(), 4000);
    // Up to the cut end, plus at most the packet that crosses it.
    EXPECT_GE(got.size() * 2, size_t(kStereoBytesPerSecond));
    EXPECT_LE(got.size() * 2, size_t(kStereoBytesPerSecond + 8192));

    ASSERT_EQ(AudioSeek(d.get(), 1500000), 1);
    std::vector<uint8_t> b(4000, 0x55);
    int n = 4000;
    ASSERT_EQ(AudioGetData(d.get(), b.data(), &n), 1);
    EXPECT_EQ(n, 4000);
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; }));

    // The track API moves the cut end of an open decoder in place.
    ASSERT_EQ(AudioSeek(d.get(), 0), 1);
    d->time_end.store(500000);
    const auto half = ReadAll(d.get(), 4000);
    EXPECT_LE(half.size() * 2, size_t(kStereoBytesPerSecond / 2 + 8192));
}

TEST(AudioDecoderRead, OtherRateAndChannelsMatchFfmpegResampling) {
    struct Case {
        int channels, rate;
    } cases[] = {{1, 22050}, {2, 48000}, {1, 44100}};
    for (const Case &c : cases) {
        DecoderPtr d = Open("stereo16.wav", c.channels, c.rate);
        ASSERT_TRUE(d);
        EXPECT_NE(d->swr_ctx, nullptr);
        const auto ref = FfmpegPcm("stereo16.wav", {"-ac", std::to_string(c.channels), "-ar", std::to_string(c.rate)});
        const auto got = ReadAll(d.get(), 3000);
        ASSERT_GT(ref.size(), 1000u);
        // Within a few sample frames of ffmpeg's length (it flushes the resampler at the end).
        EXPECT_NEAR(double(got.size()), double(ref.size()), 64.0 * c.channels) << c.channels << "/" << c.rate;
        EXPECT_LE(MaxDiff(got, 0, ref, 0, std::min(got.size(), ref.size()) - 64 * c.channels), 2)
            << c.channels << "/" << c.rate;
    }
}

// A three-channel output is left, right and centre: a 3.0 source comes out as it is,
// its centre on the centre (as the ffmpeg tool decodes it), not on a subwoofer.
TEST(AudioDecoderRead, ThreeChannelsAreLeftRightAndCentre) {
    DecoderPtr d = Open("surround30.wav", 3, 44100);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->out_layout, uint64_t(AV_CH_LAYOUT_SURROUND));
    const auto got = ReadAll(d.get(), 3 * 2 * 441);
    const auto ref = FfmpegPcm("surround30.wav");
    ASSERT_EQ(got.size(), ref.size());
    EXPECT_EQ(MaxDiff(got, 0, ref, 0, ref.size()), 0);
}

TEST(AudioDecoderFilter, DescriptionAppliedRemovedAndRefused) {
    const auto plain = FfmpegPcm("stereo16.wav");
    const auto half = FfmpegPcm("stereo16.wav", {"-af", "volume=0.5"});
    {
        DecoderPtr d = Open("stereo16.wav", 2, 44100);
        ASSERT_TRUE(d);
        ASSERT_EQ(AudioSetFFmpegFilter(d.get(), "volume=0.5"), 1);
        const auto got = ReadAll(d.get(), 1764, 44100 * 4 / 2);  // half a second
        EXPECT_NE(d->agraph, nullptr);
        ASSERT_GT(got.size(), 10000u);
        EXPECT_LE(MaxDiff(got, 0, half, 0, got.size()), 1);
        // The empty description removes the graph at the next decoded frame.
        ASSERT_EQ(AudioSetFFmpegFilter(d.get(), ""), 1);
        const size_t at = got.size() + AudioFifoSize(d.get()) / 2;
        std::vector<uint8_t> skip(static_cast<size_t>(AudioFifoSize(d.get())));
        int n = static_cast<int>(skip.size());
        if (n > 0) {
            ASSERT_EQ(AudioGetData(d.get(), skip.data(), &n), 1);
        }
        const auto rest = ReadAll(d.get(), 1764, 20000);
        EXPECT_EQ(d->agraph, nullptr);
        ASSERT_GT(rest.size(), 1000u);
        EXPECT_EQ(MaxDiff(rest, 0, plain, at, rest.size()), 0);
    }
    {
        // A description that does not parse leaves the audio unfiltered.
        DecoderPtr d = Open("stereo16.wav", 2, 44100);
        ASSERT_TRUE(d);
        ASSERT_EQ(AudioSetFFmpegFilter(d.get(), "nosuchfilter=1"), 1);
        const auto got = ReadAll(d.get(), 1764);
        EXPECT_EQ(d->agraph, nullptr);
        EXPECT_EQ(got, plain);
    }
}

TEST(AudioDecoderSeek, Mp3SeekDropsAndTrimsToTheSeekPoint) {
    DecoderPtr d = Open("noise.mp3", 2, 44100);
    ASSERT_TRUE(d);
    const auto ref = FfmpegPcm("noise.mp3");
    ASSERT_GT(ref.size(), size_t(7 * 44100 * 2));
    ASSERT_EQ(AudioSeek(d.get(), 5000000), 1);
    const auto got = ReadAll(d.get(), 1764, 44100 * 4);
    ASSERT_GT(got.size(), 20000u);
    // Past the first frames (the decoder refills its reservoir), our output is
    // ffmpeg's at some offset; find it near 5 s.
    const size_t probe = 2 * 1152 * 2;  // samples into our output
    const size_t expected = 5 * 44100 * 2 + probe;
    size_t best = 0;
    int best_diff = INT32_MAX;
    for (size_t off = expected - 4 * 1152 * 2; off <= expected + 4 * 1152 * 2; off += 2) {
        const int diff = MaxDiff(got, probe, ref, off, 4096);
        if (diff < best_diff) {
            best_diff = diff;
            best = off;
        }
    }
    EXPECT_LE(best_diff, 2);
    // The head trim is in whole 4-byte frames from a µs position: one frame off at most.
    EXPECT_NEAR(double(best), double(expected), 2.0);
}

// Where in ffmpeg's decode `got` begins (sample index, interleaved), searching
// `from`..`to`; the match is taken `skip` samples into `got`. SIZE_MAX when none fits.
size_t FindStart(const std::vector<int16_t> &got, const std::vector<int16_t> &ref, size_t from, size_t to,
                 size_t skip) {
    for (size_t off = from; off <= to; off += 2)
        if (MaxDiff(got, skip, ref, off + skip, 2048) <= 2) return off;
    return SIZE_MAX;
}

TEST(AudioDecoderSeek, OgvLandsOnTheSeekPointLikeEveryOtherName) {
    // The same Vorbis stream under two names: the audio the demuxer lands on before
    // the seek point is no part of what follows it, whatever the file is called.
    const auto ref = FfmpegPcm("noise.ogv");
    kwtest::TempFolder dir;
    const auto bytes = kwtest::ReadFile(kwtest::Fixture("noise.ogv"));
    for (const char *name : {"clip.OGV", "clip.ogg"}) {
        ASSERT_TRUE(kwtest::WriteFile(dir.file(name), bytes.data(), bytes.size()));
        DecoderPtr d(AudioLoad2(dir.file(name).c_str(), 0, 0));
        ASSERT_TRUE(d) << name;
        ASSERT_EQ(AudioSetOutFormat(d.get(), 2, 44100), 1);
        ASSERT_EQ(AudioSeek(d.get(), 2000000), 1);
        const auto got = ReadAll(d.get(), 1764, 44100 * 4);
        const size_t at = FindStart(got, ref, 2 * 44100 * 2 - 44100 * 2, 2 * 44100 * 2 + 8192, 8192);
        EXPECT_EQ(at, size_t(2 * 44100 * 2)) << name;
    }
}

TEST(AudioDecoderRead, TimeStampHolesUpToTwoSecondsAreFilledWithSilence) {
    struct Case {
        const char *file;
        size_t zero_run_min, zero_run_max;
        size_t total_min, total_max;  // samples
    } cases[] = {
        // 30 ms at 48000 Hz: 1440 samples, within the millisecond steps of the stamps.
        {"gap_0.03.mka", 1400, 1490, 96000 + 1400, 96000 + 1600},
        // 2.5 s is no hole but a jump: nothing inserted.
        {"gap_2.5.mka", 0, 4, 96000 - 1100, 96000 + 1100},
    };
    for (const Case &c : cases) {
        DecoderPtr d = Open(c.file, 1, 48000);
        ASSERT_TRUE(d);
        const auto got = ReadAll(d.get(), 960);
        const size_t run = LongestZeroRun(got);
        EXPECT_GE(run, c.zero_run_min) << c.file;
        EXPECT_LE(run, c.zero_run_max) << c.file;
        EXPECT_GE(got.size(), c.total_min) << c.file;
        EXPECT_LE(got.size(), c.total_max) << c.file;
    }
}

TEST(AudioDecoderRead, MidStreamRateChangeKeepsTheOutputFormat) {
    // ffmpeg's own decode of the same stream, resampled to 44100 mono.
    const auto ref = FfmpegPcm("rate_change.mp3", {"-ac", "1", "-ar", "44100"});
    for (const char *filter : {"", "volume=0.8"}) {
        DecoderPtr d = Open("rate_change.mp3", 1, 44100);
        ASSERT_TRUE(d);
        if (*filter) {
            ASSERT_EQ(AudioSetFFmpegFilter(d.get(), filter), 1);
        }
        const auto got = ReadAll(d.get(), 882);
        EXPECT_EQ(d->out_rate, 44100);
        // Both halves at their own rate: about 2 s at 44100, as ffmpeg gives.
        EXPECT_NEAR(double(got.size()), double(ref.size()), 0.02 * ref.size()) << filter;
        if (*filter) {
            EXPECT_EQ(d->filter_src_rate, 22050);
        } else {
            EXPECT_EQ(d->src_rate, 22050);
        }
    }
}

TEST(AudioDecoderRead, SixtyFailedPacketsInARowGiveSilenceUntilTheNextSeek) {
    // ADTS frames after the 20th keep their headers but lose their contents.
    auto aac = kwtest::ReadFile(kwtest::Fixture("noise.aac"));
    ASSERT_GT(aac.size(), 1000u);
    size_t pos = 0;
    for (int frame = 0; pos + 7 <= aac.size(); ++frame) {
        ASSERT_EQ(aac[pos], 0xFF);
        const size_t len = ((aac[pos + 3] & 3u) << 11) | (size_t(aac[pos + 4]) << 3) | (aac[pos + 5] >> 5);
        ASSERT_GT(len, 7u);
        if (frame >= 20)
            for (size_t k = pos + 7; k < pos + len && k < aac.size(); ++k) aac[k] = 0xFF;
        pos += len;
    }
    kwtest::TempFolder dir;
    ASSERT_TRUE(kwtest::WriteFile(dir.file("broken.aac"), aac.data(), aac.size()));
    DecoderPtr d(AudioLoad2(dir.file("broken.aac").c_str(), 0, 0));
    ASSERT_TRUE(d);
    ASSERT_EQ(AudioSetOutFormat(d.get(), 2, 44100), 1);
    std::vector<uint8_t> b(4096);
    bool heard = false;
    int n = 0;
    // Far more reads than the file has audio for: silence, never the end.
    for (int i = 0; i < 400; ++i) {
        n = static_cast<int>(b.size());
        ASSERT_EQ(AudioGetData(d.get(), b.data(), &n), 1);
        ASSERT_EQ(n, static_cast<int>(b.size())) << "read " << i;
        if (i < 10) heard = heard || std::any_of(b.begin(), b.end(), [](uint8_t v) { return v != 0; });
    }
    EXPECT_TRUE(heard);
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; }));
    EXPECT_GE(d->nDecodedFailedNum, kAudioMaxDecodeFailures);
    // A seek starts the count again: the good frames play.
    ASSERT_EQ(AudioSeek(d.get(), 0), 1);
    EXPECT_EQ(d->nDecodedFailedNum, 0);
    n = static_cast<int>(b.size());
    ASSERT_EQ(AudioGetData(d.get(), b.data(), &n), 1);
    EXPECT_TRUE(std::any_of(b.begin(), b.end(), [](uint8_t v) { return v != 0; }));
}

TEST(AudioDecoderRead, NoFilterReadFillsTheFifoForDirectReading) {
    const auto ref = FfmpegPcm("stereo16.wav");
    DecoderPtr d = Open("stereo16.wav", 2, 44100);
    ASSERT_TRUE(d);
    ASSERT_EQ(AudioSetFFmpegFilter(d.get(), "volume=0.1"), 1);  // not used by this read
    std::vector<int16_t> got;
    int held;
    int calls = 0;
    while ((held = AudioGetDataNoFilter(d.get())) > 0 && ++calls < 10000) {
        std::vector<int16_t> s(static_cast<size_t>(held) / 2);
        ASSERT_EQ(av_fifo_read(d->fifo, s.data(), static_cast<size_t>(held)), 0);
        got.insert(got.end(), s.begin(), s.end());
    }
    EXPECT_EQ(held, 0);
    EXPECT_EQ(got, ref);
}

// Everything a no-filter read delivers until it answers 0 or less (at most `limit` calls).
std::vector<int16_t> ReadAllNoFilter(AudioDecoder *d, int *last, int limit = 100000) {
    std::vector<int16_t> got;
    while ((*last = AudioGetDataNoFilter(d)) > 0 && --limit > 0) {
        std::vector<int16_t> s(static_cast<size_t>(*last) / 2);
        EXPECT_EQ(av_fifo_read(d->fifo, s.data(), static_cast<size_t>(*last)), 0);
        got.insert(got.end(), s.begin(), s.end());
    }
    return got;
}

// A caller reads until the answer is 0: that is the end and nothing else. After a
// seek, packets whose audio lies before the seek point deliver nothing, yet the read
// goes on to the end and gives what the filtered read gives from the same point.
TEST(AudioDecoderRead, NoFilterReadAnswersZeroOnlyAtTheEnd) {
    for (const char *name : {"stereo16.wav", "noise.mp3", "noise.m4a", "noise.ogv"}) {
        for (int64_t seek : {int64_t(0), int64_t(1500000)}) {
            const std::string label = std::string(name) + " from " + std::to_string(seek);
            DecoderPtr plain = Open(name, 2, 44100);
            DecoderPtr d = Open(name, 2, 44100);
            ASSERT_TRUE(plain && d) << label;
            ASSERT_EQ(AudioSeek(plain.get(), seek), 1);
            ASSERT_EQ(AudioSeek(d.get(), seek), 1);
            const auto want = ReadAll(plain.get(), 4096);
            int last = -1;
            const auto got = ReadAllNoFilter(d.get(), &last);
            EXPECT_EQ(last, 0) << label;
            EXPECT_EQ(d->drained, 1) << label;
            EXPECT_GE(want.size(), 44100u) << label;  // half a second at least
            EXPECT_EQ(got, want) << label;
        }
    }
}

// Without an output format nothing can be delivered: every read is refused, so a
// caller that reads until the end stops, and the decoder reads whole once it has one.
TEST(AudioDecoderRead, NoFilterReadWithoutAnOutputFormatIsRefused) {
    DecoderPtr d(AudioLoad2(kwtest::Fixture("stereo16.wav").c_str(), 0, 0));
    ASSERT_TRUE(d);
    int last = 1;
    EXPECT_TRUE(ReadAllNoFilter(d.get(), &last).empty());
    EXPECT_EQ(Kind(last), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(AudioGetDataNoFilter(d.get())), SLIDE_ERR_BAD_ARGUMENT);
    ASSERT_EQ(AudioSetOutFormat(d.get(), 2, 44100), 1);
    EXPECT_EQ(ReadAllNoFilter(d.get(), &last), FfmpegPcm("stereo16.wav"));
    EXPECT_EQ(last, 0);
}

TEST(AudioDecoderRead, NoFilterReadStopsAtTheCutEndWrittenFromOutside) {
    DecoderPtr d = Open("stereo16.wav", 2, 44100);
    ASSERT_TRUE(d);
    d->time_end.store(250000);
    int held = 0, last = -1;
    for (int i = 0; i < 1000 && held != last; ++i) {
        last = held;
        held = AudioGetDataNoFilter(d.get());
    }
    EXPECT_GE(held, kStereoBytesPerSecond / 4);
    EXPECT_LE(held, kStereoBytesPerSecond / 4 + 8192);
}

}  // namespace
