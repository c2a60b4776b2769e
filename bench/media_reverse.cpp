// Reversing two clips with the reverse tool, against `ffmpeg -vf reverse -af areverse`
// with the same codec, size, frame rate and bit rates in the same run: a 10 s 1280x720
// clip with a key frame every 2 s, and a 20 s 1920x1080 clip of one group of pictures
// (a single key frame: every frame depends on the first), where holding decoded frames
// is what costs memory. Each side runs as its own process under /usr/bin/time -v;
// prints the time ratio (above 1.0: the tool is faster) and the peak memory ratio
// (above 1.0: the tool needs less).
#include <kerrow/media_reverse.h>

#include "bench_util.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kVideoKbps = 2000, kAudioKbps = 128;

// One clip to reverse.
struct Clip {
    const char *name;
    int width, height, fps, seconds, gop;  // gop in frames
    int source_kbps;
};

// The child's side: one reverse of `in` into `out` at `fps`.
int ReverseChild(const char *in, const char *out, int fps) {
    MediaReverseContext *r = apiMediaReverseCreate();
    if (!r) return 2;
    apiMediaReverseSetInputFile(r, in);
    apiMediaReverseSetOutputPath(r, out);
    apiMediaReverseSetFps(r, fps);
    apiMediaReverseSetVideoBitrate(r, kVideoKbps);
    apiMediaReverseSetAudioBitrate(r, kAudioKbps);
    const int ret = apiMediaReverseEncode(r);
    apiMediaReverseClose(r);
    return ret == 1 ? 0 : 1;
}

// Negative values mean not measured: a failed run and a report without the expected lines look the
// same to main, which tests only `seconds`.
struct Measured {
    double seconds = -1;
    long peak_kb = -1;
};

// Reads the wall time and the peak resident size that /usr/bin/time -v wrote.
Measured ReadTimeReport(const std::string &path) {
    Measured m;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        if (line.find("Maximum resident set size (kbytes):") != std::string::npos)
            m.peak_kb = std::atol(line.substr(line.rfind(':') + 1).c_str());
        // The label itself contains colons, as in "(h:mm:ss or m:ss): 1:12.50", so the value is
        // found after "):" and not after the first or last colon.
        if (line.find("Elapsed (wall clock) time") != std::string::npos) {
            // h:mm:ss or m:ss.cc
            const std::string v = line.substr(line.find("):") + 2);
            // Each further part multiplies the sum so far by 60, which handles both forms:
            // "1:12.50" gives 1, then 72.5; "1:02:03" gives 1, 62, then 3723.
            double total = 0;
            size_t pos = 0;
            while (pos < v.size()) {
                size_t colon = v.find(':', pos);
                const std::string part = v.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
                total = total * 60 + std::atof(part.c_str());
                // The last part has no colon after it. Without this break, npos + 1 would wrap to
                // 0 and the loop would start over.
                if (colon == std::string::npos) break;
                pos = colon + 1;
            }
            m.seconds = total;
        }
    }
    return m;
}

Measured Timed(const std::string &time_tool, const std::string &report, std::vector<std::string> argv) {
    // `-o` sends the report to its own file, apart from what the command prints, and replaces the
    // report of the round before.
    argv.insert(argv.begin(), {time_tool, "-v", "-o", report});
    // GNU time passes on the exit status of the command it ran, so a failed reverse shows up here.
    if (kw::platform::RunProcess(argv) != 0) return {};
    return ReadTimeReport(report);
}

// Makes the clip, reverses it three times on each side, prints the best times and the
// largest peaks. False when a side failed.
bool Compare(const Clip &c, const std::string &ffmpeg, const std::string &time_tool, const std::string &self,
             const std::string &dir) {
    const std::string clip = dir + "/" + c.name + ".mp4";
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    printf("making %s: %d s %s, %d fps, H.264 %d kb/s with a key frame every %d frames, AAC...\n", c.name, c.seconds,
           size.c_str(), c.fps, c.source_kbps, c.gop);
    fflush(stdout);
    if (kw::platform::RunProcess({ffmpeg, "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                  "testsrc2=s=" + size + ":r=" + std::to_string(c.fps) +
                                      ":d=" + std::to_string(c.seconds),
                                  "-f", "lavfi", "-i",
                                  "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(c.seconds), "-ac",
                                  "2", "-c:v", "libx264", "-preset", "veryfast", "-b:v",
                                  std::to_string(c.source_kbps) + "k", "-g", std::to_string(c.gop), "-keyint_min",
                                  std::to_string(c.gop), "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                  clip}) != 0) {
        fprintf(stderr, "ffmpeg could not make the clip\n");
        return false;
    }
    // The peer encodes like the tool's encoder: libx264 at its fastest preset.
    const std::vector<std::string> peer = {ffmpeg, "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-i", clip,
                                           "-vf", "reverse", "-af", "areverse", "-c:v", "libx264", "-preset",
                                           "ultrafast", "-s", size, "-r", std::to_string(c.fps), "-b:v",
                                           std::to_string(kVideoKbps) + "k", "-c:a", "aac", "-ac", "2", "-ar",
                                           "44100", "-b:a", std::to_string(kAudioKbps) + "k", dir + "/peer.mp4"};
    Measured best_ours, best_peer;
    for (int round = 0; round < 3; ++round) {
        const Measured ours = Timed(time_tool, dir + "/ours.txt",
                                    {self, "--reverse", clip, dir + "/ours.mp4", std::to_string(c.fps)});
        const Measured theirs = Timed(time_tool, dir + "/peer.txt", peer);
        if (ours.seconds < 0 || theirs.seconds < 0) {
            fprintf(stderr, "a reverse failed\n");
            return false;
        }
        if (best_ours.seconds < 0 || ours.seconds < best_ours.seconds) best_ours.seconds = ours.seconds;
        if (best_peer.seconds < 0 || theirs.seconds < best_peer.seconds) best_peer.seconds = theirs.seconds;
        best_ours.peak_kb = std::max(best_ours.peak_kb, ours.peak_kb);
        best_peer.peak_kb = std::max(best_peer.peak_kb, theirs.peak_kb);
    }
    printf("reverse of %s: apiMediaReverseEncode %.2f s, %ld MiB peak; ffmpeg -vf reverse -af areverse %.2f s, "
           "%ld MiB peak\n",
           c.name, best_ours.seconds, best_ours.peak_kb / 1024, best_peer.seconds, best_peer.peak_kb / 1024);
    printf("  time ratio %.2f (ffmpeg / ours), peak memory ratio %.2f (ffmpeg / ours) (cores %u)\n",
           best_peer.seconds / std::max(best_ours.seconds, 0.001),
           double(best_peer.peak_kb) / double(std::max(best_ours.peak_kb, 1L)), std::thread::hardware_concurrency());
    fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && std::strcmp(argv[1], "--reverse") == 0) return ReverseChild(argv[2], argv[3], std::atoi(argv[4]));
    const std::string ffmpeg = kwbench::FfmpegPath();
    const std::string time_tool = "/usr/bin/time";
    if (access(time_tool.c_str(), X_OK) != 0) {
        fprintf(stderr, "/usr/bin/time is missing (make deps installs it)\n");
        return 1;
    }
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return 1;
    const std::string dir = kw::platform::MakePrivateTempDir("kw-bench-reverse");
    if (dir.empty()) return 1;
    const Clip clips[] = {{"720p", 1280, 720, 30, 10, 60, 2000}, {"1080p-one-gop", 1920, 1080, 25, 20, 500, 500}};
    bool ok = true;
    for (const Clip &c : clips) ok = Compare(c, ffmpeg, time_tool, self, dir) && ok;
    kw::platform::RemoveTree(dir);
    return ok ? 0 : 1;
}
