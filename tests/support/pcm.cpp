/*
 * Works on interleaved samples by frame: the sample of channel c in frame f sits at f * channels +
 * c. FfmpegPcm gets a reference through Run, and the other functions are plain scans over buffers
 * the caller already holds. FindLanding and ClickFrames look at channel 0 alone, while
 * LongestSilentRun needs zeros in all channels. The channel count must be at least 1, as it
 * divides the buffer sizes.
 */
#include "support/pcm.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "support/support.h"

namespace kwtest {

std::vector<int16_t> FfmpegPcm(const std::string &path, const std::vector<std::string> &extra) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", path};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"-f", "s16le", "-c:a", "pcm_s16le", "-"});
    const CommandResult r = Run(argv);
    if (r.status != 0) return {};
    std::vector<int16_t> s(r.out.size() / 2);
    std::memcpy(s.data(), r.out.data(), s.size() * 2);
    return s;
}

Landing FindLanding(const std::vector<int16_t> &got, int64_t got_from, const std::vector<int16_t> &ref,
                    int64_t expected, int channels, int64_t radius, int64_t count) {
    Landing best;
    // Below the lowest possible correlation of -1, so the first lag that fits replaces it. A
    // returned score of -2 means that no window of `count` frames was compared.
    best.score = -2;
    const int64_t got_frames = static_cast<int64_t>(got.size()) / channels;
    const int64_t ref_frames = static_cast<int64_t>(ref.size()) / channels;
    if (got_from < 0 || got_from + count > got_frames) return best;
    double gg = 0;
    for (int64_t i = 0; i < count; ++i) {
        const double a = got[(got_from + i) * channels];
        gg += a * a;
    }
    for (int64_t lag = -radius; lag <= radius; ++lag) {
        const int64_t at = expected + lag;
        if (at < 0 || at + count > ref_frames) continue;
        double gr = 0, rr = 0;
        for (int64_t i = 0; i < count; ++i) {
            const double a = got[(got_from + i) * channels];
            const double b = ref[(at + i) * channels];
            gr += a * b;
            rr += b * b;
        }
        // Dividing by both energies makes the score independent of loudness: a copy at half volume
        // still scores about 1. A silent window scores 0 instead of dividing by zero.
        const double score = gg > 0 && rr > 0 ? gr / std::sqrt(gg * rr) : 0;
        // On equal scores the earliest lag stays.
        if (score > best.score) {
            best.score = score;
            best.lag = lag;
        }
    }
    return best;
}

int64_t LongestSilentRun(const std::vector<int16_t> &pcm, int channels, int64_t from, int64_t to) {
    const int64_t frames = static_cast<int64_t>(pcm.size()) / channels;
    if (to > frames) to = frames;
    int64_t run = 0, longest = 0;
    for (int64_t f = from; f < to; ++f) {
        bool silent = true;
        for (int c = 0; c < channels && silent; ++c) silent = pcm[f * channels + c] == 0;
        run = silent ? run + 1 : 0;
        if (run > longest) longest = run;
    }
    return longest;
}

std::vector<int64_t> ClickFrames(const std::vector<int16_t> &pcm, int channels, int level, int64_t gap) {
    std::vector<int64_t> at;
    // Starts as if a full gap had passed, so a click at frame 0 counts.
    int64_t quiet = gap;
    const int64_t frames = static_cast<int64_t>(pcm.size()) / channels;
    for (int64_t f = 0; f < frames; ++f) {
        if (std::abs(static_cast<int>(pcm[f * channels])) > level) {
            // With a gap of 100 and loud frames 0, 1, 50 and 200, frames 0 and 200 are reported:
            // only 48 quiet frames lie before 50, but 149 before 200.
            if (quiet >= gap) at.push_back(f);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return at;
}

}  // namespace kwtest
