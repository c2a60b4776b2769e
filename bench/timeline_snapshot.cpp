// Twenty thumbnails (apiGetSnapShot, 320x180) at random times of a project whose one
// group shows a 10 s 1920x1080 H.264 clip, against the ffmpeg tool run once per time
// with `-ss T -i clip -frames:v 1` to the same size, in the same run; prints the time
// ratio (above 1.0: the snapshot is faster).
#include <kerrow/media_list.h>
#include <kerrow/project.h>
#include <kerrow/settings.h>
#include <kerrow/timeline_snapshot.h>

#include "bench_util.h"
#include "platform/platform.h"
#include "support/slideshow.h"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

int main() {
    const std::string ffmpeg = kwbench::FfmpegPath();
    const std::string dir = kw::platform::MakePrivateTempDir("kw-bench-thumbnails");
    if (dir.empty()) return 1;
    const std::string clip = kwbench::MakeClip1080(ffmpeg, dir);
    if (clip.empty()) return 1;
    const std::vector<int64_t> times = kwbench::RandomClipTimes(4321, 20);

    const int w = 320, h = 180;
    std::vector<uint8_t> buffer(static_cast<size_t>(w) * h * 4);
    const int64_t t0 = kw::platform::MonotonicUs();
    SlideContext *p = apiCreateSlide();
    if (!p || apiSetFrameSize(p, 1920, 1080) != 1 || apiSetPreviewFps(p, 25) != 1) return 1;
    SlideMedia *m = apiAddMediaSource(p, clip.c_str(), 0, 0);
    if (!m || !kwtest::AddSlide(p, m, 0, 10000000, 1920, 1080)) return 1;
    for (int64_t t : times) {
        if (apiGetSnapShot(p, t, w, h, buffer.data()) != 1) {
            fprintf(stderr, "snapshot at %lld failed\n", static_cast<long long>(t));
            return 1;
        }
    }
    apiCloseMediaEditor(p);
    const int64_t ours = kw::platform::MonotonicUs() - t0;

    const int64_t peer = kwbench::FfmpegSnapshots(ffmpeg, clip, times, "320x180", dir + "/frame.raw");
    if (peer < 0) return 1;
    printf("20 project thumbnails, 1080p: apiGetSnapShot %.0f ms, ffmpeg -ss T -frames:v 1 each %.0f ms, ratio %.2f "
           "(cores %u)\n",
           ours / 1000.0, peer / 1000.0, static_cast<double>(peer) / ours, std::thread::hardware_concurrency());
    kw::platform::RemoveTree(dir);
    return 0;
}
