/*
 * Turns fuzz bytes into files on disk and prepares the process that reads them. Inputs with the
 * same extension share one path and overwrite each other, so a caller must finish with a file
 * before asking for the next. The set-up functions keep their state in function-local statics,
 * which makes repeated calls cheap.
 */
#include "fuzz_input.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <atomic>
#include <ctime>

#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "platform/platform.h"
#include "platform/still_picture.h"

namespace kwfuzz {

namespace {
std::map<std::string, std::string> &Paths() {
    static auto *paths = new std::map<std::string, std::string>;  // outlives the exit handler
    return *paths;
}
void RemoveInputs() {
    for (auto &p : Paths()) unlink(p.second.c_str());
}
}  // namespace

const std::string &InputFile(const uint8_t *data, size_t size, const char *extension) {
    std::map<std::string, std::string> &paths = Paths();
    // The map is empty only before the first file, so the handler is registered once; the lookup
    // below inserts an entry and must come after this test.
    if (paths.empty()) atexit(RemoveInputs);
    std::string &path = paths[extension ? extension : ""];
    if (path.empty()) {
        const char *tmp = getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/kwfuzz-" + std::to_string(getpid()) + "-input" +
               (extension ? extension : "");
    }
    FILE *f = fopen(path.c_str(), "wb");
    if (f) {
        if (size) fwrite(data, 1, size, f);
        fclose(f);
    }
    return path;
}

const char *SniffExtension(const uint8_t *d, size_t n) {
    // The length is checked before the compare, so short inputs are never read past their end. It
    // is passed explicitly because some signatures contain zero bytes.
    auto starts = [&](const char *magic, size_t len, size_t at = 0) { return n >= at + len && memcmp(d + at, magic, len) == 0; };
    if (starts("\x89PNG\r\n\x1a\n", 8)) return ".png";
    if (starts("\xff\xd8\xff", 3)) return ".jpg";
    if (starts("GIF8", 4)) return ".gif";
    if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return ".webp";
    if (starts("RIFF", 4) && starts("WAVE", 4, 8)) return ".wav";
    if (starts("RIFF", 4) && starts("AVI ", 4, 8)) return ".avi";
    if (starts("BM", 2)) return ".bmp";
    if (starts("II*\0", 4) || starts("MM\0*", 4)) return ".tif";
    if (starts("ftyp", 4, 4)) return ".mp4";
    if (starts("\x1a\x45\xdf\xa3", 4)) return ".mkv";
    if (starts("ID3", 3)) return ".mp3";
    // The mask ignores the version and CRC bits of an ADTS header but keeps the layer bits: F1 and
    // F9 match, while FB, an MP3 frame, gives F2 and does not.
    if (n >= 2 && d[0] == 0xFF && (d[1] & 0xF6) == 0xF0) return ".aac";
    if (n >= 1 && d[0] == 0x47) return ".ts";
    return nullptr;
}

void Prepare() {
    static bool done = false;
    if (done) return;
    done = true;
    av_log_set_level(getenv("KWFUZZ_VERBOSE") ? AV_LOG_DEBUG : AV_LOG_QUIET);
    av_max_alloc(kMaxAllocBytes);
    // The sibling libraries are built with coverage counters too. The engine loads and
    // unloads them per use; one unloaded while the fuzzer runs would leave its counters
    // on unmapped pages, which the fuzzer reads after every input. Held once, they stay.
    for (const char *name : {"libGellum.so", "libPondra.so", "libLorquen.so", "libTavrin.so"})
        HoldSiblingLibrary(name);
}

namespace {

class QuickClock : public kw::platform::Clock {
public:
    QuickClock() : offset_us_(0) {}
    int64_t NowUs() override { return RealUs() + offset_us_.load(); }
    void SleepMs(int ms) override {
        // SleepMs(5) is 5000 us: it sleeps 50 and adds 4950 to the offset, so NowUs still advances
        // by at least 5000. Zero or negative only yields.
        const int64_t us = ms > 0 ? int64_t(ms) * 1000 : 0;
        if (us >= 100) usleep(useconds_t(us / 100));
        else sched_yield();
        offset_us_.fetch_add(us - us / 100);
    }

private:
    static int64_t RealUs() {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
    }
    std::atomic<int64_t> offset_us_;
};

}  // namespace

void QuickSleeps() {
    static QuickClock *clock = [] {
        auto *c = new QuickClock;  // lives as long as the process
        kw::platform::SetClockForTest(c);
        return c;
    }();
    (void)clock;
}

bool PictureTooLarge(const char *path) {
    int w = 0, h = 0;
    if (GDIPlusReadImageAttr(path, &w, &h) != 1) return false;
    // Widened before multiplying, so large dimensions cannot overflow int. Exactly the cap passes:
    // 4096 x 4096 x 4 is 64 MiB.
    return uint64_t(w) * uint64_t(h) * 4 > kMaxAllocBytes;
}

bool HoldSiblingLibrary(const char *file_name) {
    static std::map<std::string, void *> held;
    // A failed load leaves null here, so the next call tries again.
    void *&h = held[file_name];
    if (!h) h = kw::platform::LoadSiblingLibrary(file_name);
    return h != nullptr;
}

}  // namespace kwfuzz
