// Joining three 30 s clips (H.264 with B-frames, AAC) by stream copy, against
// `ffmpeg -f concat -c copy` on the same clips in the same run; prints the time ratio
// (above 1.0: the join is faster).
#include <kerrow/media_join.h>

#include "bench_util.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Makes three clips with ffmpeg, then for five rounds joins them once through MediaJoin and once
// through ffmpeg. The clips are kept in two forms with the same order: a vector of paths for
// JoinUs and a text list file for ConcatUs. Both give microseconds, and main takes a negative
// value from either as a failure that ends the program. The smallest time of each side goes into
// the ratio.
int64_t JoinUs(const std::vector<std::string> &clips, const std::string &out) {
    const int64_t t0 = kw::platform::MonotonicUs();
    MediaJoinContext *j = MediaJoinCreate();
    for (const std::string &c : clips) MediaJoinAddMediaClip(j, c.c_str(), 0, 0);
    // The result is held in `r` so that the handle is closed on success and failure alike, and the
    // close still falls inside the measured time.
    const int r = MediaJoinStart(j, out.c_str());
    MediaJoinClose(j);
    return r == 1 ? kw::platform::MonotonicUs() - t0 : -1;
}

int64_t ConcatUs(const std::string &ffmpeg, const std::string &list, const std::string &out) {
    // By default the concat demuxer refuses absolute paths in its list; `-safe 0` lifts that.
    return kwbench::TimedRun({ffmpeg, "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "concat",
                              "-safe", "0", "-i", list, "-c", "copy", out},
                             kw::platform::MonotonicUs);
}

}  // namespace

int main() {
    const std::string ffmpeg = kwbench::FfmpegPath();
    const std::string dir = kw::platform::MakePrivateTempDir("kw-bench-join");
    if (dir.empty()) return 1;
    std::vector<std::string> clips;
    std::string list;
    printf("making three 30 s clips (640x360, H.264 with B-frames, AAC)...\n");
    fflush(stdout);
    for (int i = 0; i < 3; ++i) {
        const std::string clip = dir + "/clip" + std::to_string(i) + ".mp4";
        // All three clips get the same settings, which joining by stream copy relies on. With `-g
        // 50` at 25 fps a key frame comes at least every 2 s.
        if (kw::platform::RunProcess({ffmpeg, "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                                      "-i", "testsrc2=s=640x360:r=25:d=30", "-f", "lavfi", "-i",
                                      "sine=frequency=440:sample_rate=44100:duration=30", "-c:v", "libx264", "-preset",
                                      "ultrafast", "-bf", "3", "-g", "50", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                      clip}) != 0) {
            fprintf(stderr, "ffmpeg could not make the clips\n");
            return 1;
        }
        clips.push_back(clip);
        list += "file '" + clip + "'\n";
    }
    FILE *f = fopen((dir + "/list.txt").c_str(), "w");
    if (!f) return 1;
    fputs(list.c_str(), f);
    // Closing flushes the list to disk before ffmpeg opens it.
    fclose(f);
    // -1 means no time yet. The first round must replace it outright, because std::min would keep
    // -1 for good; after that 5200 followed by 4900 leaves 4900.
    int64_t best_join = -1, best_concat = -1;
    for (int round = 0; round < 5; ++round) {
        const int64_t j = JoinUs(clips, dir + "/join.mp4");
        const int64_t c = ConcatUs(ffmpeg, dir + "/list.txt", dir + "/concat.mp4");
        if (j < 0 || c < 0) {
            fprintf(stderr, "a join failed\n");
            return 1;
        }
        best_join = best_join < 0 ? j : std::min(best_join, j);
        best_concat = best_concat < 0 ? c : std::min(best_concat, c);
    }
    printf("join of 3 x 30 s: MediaJoin %.1f ms, ffmpeg -f concat -c copy %.1f ms, ratio %.2f (cores %u)\n",
           best_join / 1000.0, best_concat / 1000.0, static_cast<double>(best_concat) / best_join,
           std::thread::hardware_concurrency());
    kw::platform::RemoveTree(dir);
    return 0;
}
