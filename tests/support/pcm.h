// Oracles for 16-bit PCM: the ffmpeg tool's own decode of a file, where a stretch of
// audio lands in a reference (a search for the best match against the source's own
// samples), runs of zeros, and the position of clicks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kwtest {

// ffmpeg's decode of `path` as interleaved s16 (`extra` goes before the output,
// e.g. {"-ac", "1", "-ar", "22050"}). Empty on failure.
std::vector<int16_t> FfmpegPcm(const std::string &path, const std::vector<std::string> &extra = {});

// Where `count` frames of `got`, from frame `got_from`, lie in `ref` (both
// interleaved with `channels` channels), searched within `radius` frames of frame
// `expected` of `ref`: the offset of the best match from `expected` in frames.
// *score gets the normalised correlation of that match (1.0 identical).
struct Landing {
    int64_t lag = 0;
    double score = 0;
};
Landing FindLanding(const std::vector<int16_t> &got, int64_t got_from, const std::vector<int16_t> &ref,
                    int64_t expected, int channels, int64_t radius, int64_t count = 2048);

// Longest run of frames whose samples are all 0, in [from, to) frames.
int64_t LongestSilentRun(const std::vector<int16_t> &pcm, int channels, int64_t from = 0, int64_t to = INT64_MAX);

// Frames at which channel 0 rises above `level` after at least `gap` frames below
// it: the starts of clicks.
std::vector<int64_t> ClickFrames(const std::vector<int16_t> &pcm, int channels, int level, int64_t gap);

}  // namespace kwtest
