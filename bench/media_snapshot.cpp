// 100 accurate snapshots at random times of a 10 s 1920x1080 H.264 clip (BGRA at
// 640x360) through one snapshot handle, against the ffmpeg tool run once per time with
// `-ss T -i clip -frames:v 1` to the same size, in the same run; prints the time ratio
// (above 1.0: the snapshot reader is faster).
#include <kerrow/media_snapshot.h>

#include "bench_util.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

int main() {
    const std::string ffmpeg = kwbench::FfmpegPath();
    const std::string dir = kw::platform::MakePrivateTempDir("kw-bench-snapshot");
    if (dir.empty()) return 1;
    const std::string clip = kwbench::MakeClip1080(ffmpeg, dir);
    if (clip.empty()) return 1;
    const std::vector<int64_t> times = kwbench::RandomClipTimes(1234, 100);

    const int w = 640, h = 360;
    std::vector<uint8_t> buffer(static_cast<size_t>(w) * h * 4);
    const int64_t t0 = kw::platform::MonotonicUs();
    MediaCtx *ctx = MediaOpen(clip.c_str());
    if (!ctx) return 1;
    for (int64_t t : times) {
        int64_t at = t;
        if (MediaSnapshot(ctx, &at, w, h, buffer.data(), 1) != 1) {
            fprintf(stderr, "snapshot at %lld failed\n", static_cast<long long>(t));
            return 1;
        }
    }
    MediaClose(ctx);
    const int64_t ours = kw::platform::MonotonicUs() - t0;

    const int64_t peer = kwbench::FfmpegSnapshots(ffmpeg, clip, times, "640x360", dir + "/frame.raw");
    if (peer < 0) return 1;
    printf("100 accurate snapshots, 1080p: MediaSnapshot %.0f ms, ffmpeg -ss T -frames:v 1 each %.0f ms, ratio %.2f "
           "(cores %u)\n",
           ours / 1000.0, peer / 1000.0, static_cast<double>(peer) / ours, std::thread::hardware_concurrency());
    kw::platform::RemoveTree(dir);
    return 0;
}
