// Reading every frame of a 200-frame 640x480 animated PNG with our reader, against
// ffmpeg's own apng decoder on the same file (`ffmpeg -i f.png -f null -`), in the
// same run. Prints the best of a few runs of each and the ratio peer / ours
// (above 1: we are faster). ffmpeg decodes frames on several threads while our reader
// decodes on the calling thread, so the ratio against ffmpeg limited to one decoding
// thread is printed too.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <kerrow/apng.h>

#include "platform/platform.h"

namespace kp = kw::platform;

namespace {

const char *kFfmpeg = "/usr/bin/ffmpeg";

// Reads the whole animation; the number of frames (end marker excluded), -1 on failure.
int ReadAll(const std::string &path, std::vector<uint8_t> &buf) {
    ApngContext *c = apiApngLoad(path.c_str());
    if (!c) return -1;
    buf.resize(size_t(apiApngGetPitch(c)) * size_t(apiApngGetHeight(c)));
    int frames = 0;
    for (;;) {
        int size = int(buf.size());
        int64_t pts = 0;
        int rc = apiApngReadNextFrame(c, buf.data(), &size, &pts, 0);
        if (rc != 1) {
            if (rc < 0) frames = -1;
            break;
        }
        ++frames;
    }
    apiApngClose(c);
    return frames < 0 ? -1 : frames - 1;
}

}  // namespace

int main() {
    std::string dir = kp::MakePrivateTempDir("apng-bench");
    if (dir.empty()) {
        fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    std::string file = dir + "/f.png";
    int rc = kp::RunProcess({kFfmpeg, "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                             "testsrc2=s=640x480:r=25", "-frames:v", "200", "-f", "apng", "-plays", "0", file});
    if (rc != 0) {
        fprintf(stderr, "ffmpeg could not make the input\n");
        kp::RemoveTree(dir);
        return 1;
    }
    const int runs = 5;
    std::vector<uint8_t> buf;
    int64_t ours = INT64_MAX, peer = INT64_MAX, peer1 = INT64_MAX;
    int frames = 0;
    for (int i = 0; i < runs; ++i) {
        int64_t t0 = kp::MonotonicUs();
        frames = ReadAll(file, buf);
        int64_t t1 = kp::MonotonicUs();
        if (frames < 0) {
            fprintf(stderr, "our reader failed\n");
            kp::RemoveTree(dir);
            return 1;
        }
        if (t1 - t0 < ours) ours = t1 - t0;
        t0 = kp::MonotonicUs();
        rc = kp::RunProcess({kFfmpeg, "-hide_banner", "-loglevel", "error", "-i", file, "-f", "null", "-"});
        t1 = kp::MonotonicUs();
        if (rc != 0) {
            fprintf(stderr, "ffmpeg could not decode the input\n");
            kp::RemoveTree(dir);
            return 1;
        }
        if (t1 - t0 < peer) peer = t1 - t0;
        t0 = kp::MonotonicUs();
        rc = kp::RunProcess({kFfmpeg, "-hide_banner", "-loglevel", "error", "-threads", "1", "-i", file, "-f", "null", "-"});
        t1 = kp::MonotonicUs();
        if (rc == 0 && t1 - t0 < peer1) peer1 = t1 - t0;
    }
    printf("apng_read: %d frames of 640x480, %u cores\n", frames, std::thread::hardware_concurrency());
    printf("  kerrow apiApngReadNextFrame      %8.1f ms\n", ours / 1000.0);
    printf("  ffmpeg -i f.png -f null -        %8.1f ms\n", peer / 1000.0);
    printf("  ffmpeg -threads 1 (decoder)      %8.1f ms\n", peer1 / 1000.0);
    printf("  ratio ffmpeg / kerrow            %8.2f\n", double(peer) / double(ours));
    printf("  ratio ffmpeg -threads 1 / kerrow %8.2f\n", double(peer1) / double(ours));
    kp::RemoveTree(dir);
    return 0;
}
