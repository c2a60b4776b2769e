// Waveform and level points of a 10-minute 44100 Hz stereo file (6000 points of
// 100 ms), against `ffmpeg -af asetnsamples,astats` over the same intervals, in the
// same run. Prints the best of a few runs of each and the ratio peer / ours (above 1:
// we are faster).
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <kerrow/audio_analysis.h>

#include "bench_util.h"
#include "platform/platform.h"

namespace kp = kw::platform;

namespace {

const char *kFfmpeg = "/usr/bin/ffmpeg";
// Points times interval must match the generated file: 6000 * 100000 µs = 600 s, the d=600 given
// to ffmpeg below. The peer's n=4410 is the same interval in samples, 44100 * 0.1 s, so a change
// of one value needs the others changed too.
constexpr int kPoints = 6000;
constexpr int64_t kIntervalUs = 100000;
constexpr int kRuns = 3;

int64_t RunWave(const std::string &path) {
    // Four int32 values per point, 24000 in all. The buffer is allocated before the clock starts,
    // so only the call is timed.
    std::vector<int32_t> points(4 * kPoints);
    const int64_t t0 = kp::MonotonicMs();
    if (apiCreateAudioWavePoint(path.c_str(), 0, kIntervalUs, kPoints, points.data()) != 1) return -1;
    return kp::MonotonicMs() - t0;
}

int64_t RunLevel(const std::string &path) {
    // One float per point here, against the four integers of the waveform call.
    std::vector<float> levels(kPoints);
    const int64_t t0 = kp::MonotonicMs();
    if (apiCreateAudioDBPoint(path.c_str(), 0, kIntervalUs, kPoints, levels.data()) != 1) return -1;
    return kp::MonotonicMs() - t0;
}

// astats over 4410-frame pieces, reset after each: the same per-interval peaks.
int64_t RunPeer(const std::string &path) {
    // The time covers the whole ffmpeg process with its start. Milliseconds are used because the
    // two functions above count in them too.
    return kwbench::TimedRun({kFfmpeg, "-hide_banner", "-loglevel", "error", "-nostdin", "-i", path, "-af",
                              "asetnsamples=n=4410,astats=metadata=1:reset=1", "-f", "null", "-"},
                             kp::MonotonicMs);
}

}  // namespace

int main() {
    const std::string dir = kp::MakePrivateTempDir("points-bench");
    if (dir.empty()) {
        fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    const std::string path = dir + "/music.wav";
    // The two expressions split by the bar give one channel each, so left and right differ in
    // pitch and in peak (0.8 and 0.5).
    int rc = kp::RunProcess({kFfmpeg, "-y", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                             "aevalsrc=0.8*sin(2*PI*220*t)|0.5*sin(2*PI*330*t):s=44100:d=600", "-c:a", "pcm_s16le",
                             path});
    if (rc != 0) {
        fprintf(stderr, "cannot make the file\n");
        kp::RemoveTree(dir);
        return 1;
    }
    // Each round runs all three one after another, so a slow spell of the machine does not fall on
    // one side only. A failed run is stored as -1, which Best skips.
    std::vector<int64_t> wave, level, peer;
    for (int r = 0; r < kRuns; r++) {
        wave.push_back(RunWave(path));
        level.push_back(RunLevel(path));
        peer.push_back(RunPeer(path));
    }
    const int64_t w = kwbench::Best(wave), l = kwbench::Best(level), p = kwbench::Best(peer);
    printf("audio_points: 10 min 44100 Hz stereo, %d points of %lld ms, cores %u\n", kPoints,
           (long long)(kIntervalUs / 1000), std::thread::hardware_concurrency());
    // Zero is accepted for our times, since a run can take less than a millisecond, but not for
    // the peer, whose time is the numerator of both ratios.
    if (w < 0 || l < 0 || p <= 0) {
        printf("  a run failed (wave %lld ms, level %lld ms, ffmpeg %lld ms)\n", (long long)w, (long long)l,
               (long long)p);
        kp::RemoveTree(dir);
        return 1;
    }
    printf("  wave points:   %lld ms\n", (long long)w);
    printf("  level points:  %lld ms\n", (long long)l);
    printf("  ffmpeg astats: %lld ms\n", (long long)p);
    // A time of 0 ms is counted as 1 ms here to keep the division defined.
    printf("  ratio ffmpeg / ours: %.2f wave, %.2f level\n", double(p) / double(w > 0 ? w : 1),
           double(p) / double(l > 0 ? l : 1));
    kp::RemoveTree(dir);
    return 0;
}
