// Writing 100 frames of 640x360 into an animated GIF with our writer, against
// `ffmpeg -f gif` on the same raw frames, in the same run. Prints the best of a few
// runs of each, the worker count and the ratio peer / ours (above 1: we are faster).
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "media/gif_writer.h"
#include "media/pixel_ops.h"
#include "bench_util.h"
#include "platform/platform.h"

namespace kp = kw::platform;

namespace {

// Has ffmpeg render the test frames once into a raw file, loads them all into memory, and then
// times three writers per round: ours with one worker per processor, ours with a single worker,
// and ffmpeg reading the raw file. RunOurs and RunPeer both measure with the millisecond clock, so
// their results can be divided directly. The frames must be complete before the first run, because
// RunOurs walks the buffer by offset without checking its length.
const char *kFfmpeg = "/usr/bin/ffmpeg";
constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFrames = 100;
constexpr int kRuns = 3;

// Appends the file in 64 KiB pieces. An empty file gives true with an empty `out`, so callers that
// need a certain length check the size themselves, as main does.
bool ReadWhole(const std::string &path, std::vector<uint8_t> &out) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return true;
}

// Milliseconds for one file with `workers` workers (0: the processor count), -1 on failure.
int64_t RunOurs(const std::string &path, const std::vector<uint8_t> &frames, int workers) {
    // The count is set just before the open and put back to 0 before `rc` is checked, so a failed
    // open does not leave it set for the next run.
    GifWriterSetWorkerCountForTest(workers);
    int64_t t0 = kp::MonotonicMs();
    GifWriter *w = nullptr;
    int rc = GifWriterOpen(&w, path.c_str(), kWidth, kHeight, 25.0, 1);
    GifWriterSetWorkerCountForTest(0);
    if (rc != 1) return -1;
    // One frame is 640 * 360 * 4 = 921600 bytes, so the last one, i = 99, starts at byte 91238400.
    const size_t frame_bytes = size_t(kWidth) * kHeight * 4;
    for (int i = 0; i < kFrames; i++)
        if (GifWriterAddFrame(w, frames.data() + frame_bytes * size_t(i), kWidth, kHeight) != 1) {
            GifWriterClose(w);
            return -1;
        }
    // The clock is read only after the close, so whatever work the writer does while closing
    // counts in its time.
    if (GifWriterClose(w) != 1) return -1;
    return kp::MonotonicMs() - t0;
}

int64_t RunPeer(const std::string &raw, const std::string &out) {
    return kwbench::TimedRun({kFfmpeg, "-y", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt",
                              "bgra", "-s", std::to_string(kWidth) + "x" + std::to_string(kHeight), "-r", "25",
                              "-i", raw, "-f", "gif", out},
                             kp::MonotonicMs);
}

}  // namespace

int main() {
    std::string dir = kp::MakePrivateTempDir("gif-bench");
    if (dir.empty()) {
        fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    const std::string raw = dir + "/frames.bgra";
    // The size and rate in the testsrc2 string are literals: they must change together with kWidth
    // and kHeight, or the size check below fails.
    int rc = kp::RunProcess({kFfmpeg, "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                             "testsrc2=s=640x360:r=25", "-frames:v", std::to_string(kFrames), "-f", "rawvideo",
                             "-pix_fmt", "bgra", raw});
    std::vector<uint8_t> frames;
    // Exactly 92160000 bytes are required, which keeps each frame offset in RunOurs inside the
    // buffer.
    if (rc != 0 || !ReadWhole(raw, frames) || frames.size() != size_t(kWidth) * kHeight * 4 * kFrames) {
        fprintf(stderr, "cannot make the frames\n");
        kp::RemoveTree(dir);
        return 1;
    }

    const int workers = GetProcessorCount();
    std::vector<int64_t> ours, single, peer;
    for (int r = 0; r < kRuns; r++) {
        ours.push_back(RunOurs(dir + "/ours.gif", frames, workers));
        single.push_back(RunOurs(dir + "/single.gif", frames, 1));
        peer.push_back(RunPeer(raw, dir + "/peer.gif"));
    }
    const int64_t o = kwbench::Best(ours), s = kwbench::Best(single), p = kwbench::Best(peer);
    printf("gif_write: %d frames of %dx%d, cores %u, workers %d\n", kFrames, kWidth, kHeight,
           std::thread::hardware_concurrency(), workers);
    // Zero is refused as well as -1, since `o` and `s` are divisors in the ratios below.
    if (o <= 0 || s <= 0 || p <= 0) {
        printf("  a run failed (ours %lld ms, one worker %lld ms, ffmpeg %lld ms)\n", (long long)o, (long long)s,
               (long long)p);
        kp::RemoveTree(dir);
        return 1;
    }
    printf("  ours, %d workers: %lld ms\n", workers, (long long)o);
    printf("  ours, 1 worker:  %lld ms\n", (long long)s);
    printf("  ffmpeg -f gif:   %lld ms\n", (long long)p);
    printf("  ratio ffmpeg / ours: %.2f with %d workers, %.2f with 1 worker\n", double(p) / double(o), workers,
           double(p) / double(s));
    kp::RemoveTree(dir);
    return 0;
}
