// Media decoder throughput: a 10 s 1920x1080 H.264 clip decoded to BGRA through the
// decoder, against `ffmpeg -threads N -i clip -pix_fmt bgra -f null -` with the same
// thread count, in the same run; then 50 accurate seeks to random targets beside the
// decode time of the whole clip.
#include "bench_util.h"
#include "common/common.h"
#include "media/media_decoder.h"
#include "media/pixel_ops.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Owns one decoder handle. h is null when loading or opening failed and after close(), so callers
// test it before use.
struct Decoder {
    MediaDecoder *h = nullptr;
    explicit Decoder(const std::string &path, int threads) {
        h = MediaDecoderLoad(path.c_str());
        if (!h) return;
        h->audio_off = 1;
        pthread_mutex_lock(&g_mutex_decode);
        int r = MediaDecoderOpen(h);
        // The thread count is written between the two open steps, before the call that opens the
        // coder.
        h->thread_count = threads;
        if (r > 0) r = MediaDecoderOpenCoder(h);
        pthread_mutex_unlock(&g_mutex_decode);
        // The mutex is already released at this point because close() locks it again itself.
        if (r < 0) close();
    }
    ~Decoder() { close(); }
    // Can be called more than once: the handle is cleared after the first close, so the destructor
    // does nothing after an explicit call. Closing takes the same global mutex as opening.
    void close() {
        if (!h) return;
        pthread_mutex_lock(&g_mutex_decode);
        MediaDecoderClose(h);
        pthread_mutex_unlock(&g_mutex_decode);
        h = nullptr;
    }
};

// Decodes the next frame (draining at the end): 1 with its time, 0 at the end.
int Next(MediaDecoder *h, int64_t *t) {
    // A result of 0 means that no frame came out yet, so the loop offers the decoder another
    // packet and tries again. A negative result ends the reading.
    for (;;) {
        MediaDecoderCheckPacket(h);
        const int r = MediaDecoderDecodeFrame(h, t, 1);
        if (r == 1) return 1;
        if (r < 0) return 0;
    }
}

// Whole clip to BGRA: frames decoded, time in µs.
int DecodeAll(const std::string &path, int threads, std::vector<uint8_t> &bgra, int64_t *us) {
    // The clock starts before the file is opened and stops after the decoder is closed, because
    // the time of the ffmpeg process also holds its setup and teardown.
    const int64_t start = kw::platform::MonotonicUs();
    Decoder d(path, threads);
    if (!d.h) return -1;
    int frames = 0;
    int64_t t = 0;
    while (Next(d.h, &t)) {
        // The size goes in as the capacity of the buffer, so it is set anew for each frame. One
        // 1920x1080 BGRA frame takes 1920 * 1080 * 4 = 8294400 bytes, and each frame overwrites
        // the one before.
        int size = static_cast<int>(bgra.size());
        if (MediaDecoderGetVideoRGBAFrame(d.h, bgra.data(), &size) != 1) return -1;
        ++frames;
    }
    // Closed by hand so that the teardown falls inside the measured time; the destructor would run
    // only after the clock is read.
    d.close();
    *us = kw::platform::MonotonicUs() - start;
    return frames;
}

}  // namespace

int main() {
    const std::string ffmpeg = kwbench::FfmpegPath();
    const std::string dir = kw::platform::MakePrivateTempDir("kw-bench-decoder");
    if (dir.empty()) {
        fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    const std::string clip = dir + "/clip1080.mp4";
    printf("making the clip (10 s, 1920x1080, H.264)...\n");
    fflush(stdout);
    // At 25 fps, -g 50 puts key frames at most 2 s apart. This sets the cost of the seeks below:
    // reaching a target can mean decoding up to about 50 frames from the key frame before it.
    if (kw::platform::RunProcess({ffmpeg, "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                                  "-i", "testsrc2=s=1920x1080:r=25:d=10", "-c:v", "libx264", "-preset", "veryfast",
                                  "-bf", "2", "-g", "50", "-pix_fmt", "yuv420p", clip}) != 0) {
        fprintf(stderr, "ffmpeg could not make the clip\n");
        kw::platform::RemoveTree(dir);
        return 1;
    }
    av_log_set_level(AV_LOG_ERROR);
    const int threads = GetProcessorCount();
    const unsigned cores = std::thread::hardware_concurrency();
    std::vector<uint8_t> bgra(1920u * 1080u * 4u);

    const int rounds = 3;
    int64_t best_ours = INT64_MAX, best_peer = INT64_MAX;
    int frames = 0;
    for (int i = 0; i < rounds; ++i) {
        int64_t us = 0;
        frames = DecodeAll(clip, threads, bgra, &us);
        if (frames <= 0) {
            fprintf(stderr, "decoder failed\n");
            kw::platform::RemoveTree(dir);
            return 1;
        }
        best_ours = std::min(best_ours, us);
        const int64_t t0 = kw::platform::MonotonicUs();
        // The peer converts to BGRA as well and discards the result, so both sides do the same
        // pixel work with the same number of threads.
        const int rc = kw::platform::RunProcess({ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-threads",
                                                 std::to_string(threads), "-i", clip, "-pix_fmt", "bgra", "-f", "null",
                                                 "-"});
        const int64_t peer = kw::platform::MonotonicUs() - t0;
        if (rc != 0) {
            fprintf(stderr, "ffmpeg decode failed\n");
            kw::platform::RemoveTree(dir);
            return 1;
        }
        best_peer = std::min(best_peer, peer);
    }
    // Both rates use our frame count, so their ratio is simply best_peer / best_ours. With 250
    // frames, 500 ms gives 500 fps.
    const double fps_ours = frames * 1e6 / static_cast<double>(best_ours);
    const double fps_peer = frames * 1e6 / static_cast<double>(best_peer);
    printf("cores: %u, decoder threads: %d\n", cores, threads);
    printf("decode to BGRA, %d frames: decoder %.1f fps (%.0f ms), ffmpeg -threads %d %.1f fps (%.0f ms)\n", frames,
           fps_ours, best_ours / 1000.0, threads, fps_peer, best_peer / 1000.0);
    printf("throughput ratio decoder/ffmpeg: %.2f (target >= 0.9)\n", fps_ours / fps_peer);

    // 50 accurate seeks: position, decode to the first frame at or after the target,
    // fetch it as BGRA.
    Decoder d(clip, threads);
    if (!d.h) {
        kw::platform::RemoveTree(dir);
        return 1;
    }
    // The fixed seed repeats the same targets from run to run. The upper limit of 9.9 s lies
    // before the last frame, at 249 * 40 ms = 9.96 s, so a frame at or after each target exists.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int64_t> pick(0, 9900000);
    const int64_t t0 = kw::platform::MonotonicUs();
    int found = 0;
    for (int i = 0; i < 50; ++i) {
        const int64_t target = pick(rng);
        MediaDecoderSeek(d.h, target);
        int64_t t = 0;
        while (Next(d.h, &t)) {
            // Frames before the target are decoded but not converted. For a target of 3010000 µs
            // the frame at 3000000 is passed over and the one at 3040000 is fetched.
            if (t >= target) {
                int size = static_cast<int>(bgra.size());
                if (MediaDecoderGetVideoRGBAFrame(d.h, bgra.data(), &size) == 1) ++found;
                break;
            }
        }
    }
    const int64_t seek_us = kw::platform::MonotonicUs() - t0;
    d.close();
    // The divisor 50000 is 50 seeks times 1000 µs per millisecond. The found count shows whether
    // each seek gave a picture.
    printf("50 accurate seeks: %.0f ms (%.1f ms each, %d frames found) beside %.0f ms for the whole clip\n",
           seek_us / 1000.0, seek_us / 50000.0, found, best_ours / 1000.0);
    kw::platform::RemoveTree(dir);
    return 0;
}
