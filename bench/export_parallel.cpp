// Eight exports at once in one process, each with apiSetTasksThreads(1), against one
// of them alone in the same run, for two shows rendered to 640x360: ten large pictures
// (decoded and scaled down by each export), and ten clips of 1280x720 (each opened,
// demuxed and decoded by each export, so every export's frame walk reads packets while
// the others open their codecs). With nothing shared that serialises the exports, eight
// take little longer than one on a machine of eight cores or more. Rounds alternate one
// alone and eight together; the medians of the times and of their per-round ratio are
// printed with the core count, and the processor time the exports took (on a busy
// machine eight need eight times the processor time of one, whatever the engine shares).
//
// Usage: bench_export_parallel [rounds (5)]
#include <kerrow/export.h>
#include <kerrow/group.h>
#include <kerrow/media_list.h>
#include <kerrow/project.h>
#include <kerrow/settings.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "platform/platform.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

constexpr int kW = 640, kH = 360, kItems = 10, kExports = 8;
constexpr int64_t kSecond = 1000000;

// Ten pictures of 1920x1080 ("pic"), or ten clips of 1 s at 1280x720 ("clip").
bool MakeItems(const std::string &dir, bool clips, std::vector<std::string> *paths) {
    static const char *kSources[] = {"mandelbrot", "testsrc2", "gradients=seed=1", "smptehdbars", "cellauto=rule=30"};
    for (int i = 0; i < kItems; i++) {
        std::string src = kSources[i % 5];
        src.push_back(src.find('=') == std::string::npos ? '=' : ':');
        src.append(clips ? "size=1280x720:rate=25" : "size=1920x1080");
        const std::string path = dir + (clips ? "/clip" : "/pic") + std::to_string(i) + (clips ? ".mp4" : ".png");
        std::vector<std::string> argv = {kwbench::FfmpegPath(), "-y", "-hide_banner", "-loglevel", "error",
                                         "-nostdin", "-f", "lavfi", "-i", src};
        if (clips) argv.insert(argv.end(), {"-t", "1", "-c:v", "libx264", "-preset", "veryfast", "-g", "25",
                                            "-pix_fmt", "yuv420p", path});
        else argv.insert(argv.end(), {"-frames:v", "1", path});
        if (kw::platform::RunProcess(argv) != 0) return false;
        paths->push_back(path);
    }
    return true;
}

// The show, to be rendered to `out`; null when it cannot be built.
SlideContext *Build(const std::vector<std::string> &items, const std::string &out) {
    SlideContext *p = apiCreateSlide();
    if (!p) return nullptr;
    apiSetFrameSize(p, kW, kH);
    apiSetPreviewFps(p, 25);
    apiSetTasksThreads(p, 1);
    apiSetVideoCodec(p, "libx264");
    apiSetX264Preset(p, "veryfast");
    bool ok = apiSetOutPath(p, out.c_str()) == 1;
    for (int i = 0; i < kItems && ok; i++) {
        SlideMedia *m = apiAddMediaSource(p, items[i].c_str(), 0, 0);
        FilterMoveParam group{}, layer{};
        const float r[4] = {0, 0, kW, kH};
        std::copy(r, r + 4, layer.rt_show_start);
        std::copy(r, r + 4, layer.rt_show_end);
        SlideGroup *g = m ? apiCreateSlideGroup(p, i * kSecond, (i + 1) * kSecond, &group) : nullptr;
        SlideElementTime t{};
        t.timeline_end = kSecond;
        ok = g && apiAddSlideGroupElement(p, g, m, &t, &layer) == 1;
    }
    if (ok) return p;
    apiCloseMediaEditor(p);
    return nullptr;
}

struct Times {
    double build = -1, run = -1;  // seconds: building the projects, their exports
    double cpu = 0;               // processor seconds of the exports (all threads)
};

double CpuSeconds() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// `n` shows built together, then exported together; -1 times when one failed.
Times Together(const std::vector<std::string> &items, const std::string &dir, int n) {
    std::vector<SlideContext *> projects(n, nullptr);
    std::vector<int> results(n, 0);
    auto all = [&](auto fn) {
        std::vector<std::thread> threads;
        const int64_t t0 = kw::platform::MonotonicUs();
        for (int i = 0; i < n; i++) threads.emplace_back([&, i] { fn(i); });
        for (auto &t : threads) t.join();
        return (kw::platform::MonotonicUs() - t0) / 1e6;
    };
    Times t;
    t.build = all([&](int i) { projects[i] = Build(items, dir + "/out" + std::to_string(i) + ".mp4"); });
    bool built = true;
    for (SlideContext *p : projects) built = built && p;
    const double cpu0 = CpuSeconds();
    if (built) t.run = all([&](int i) { results[i] = apiEditMedia(projects[i]); });
    t.cpu = CpuSeconds() - cpu0;
    for (SlideContext *p : projects)
        if (p) apiCloseMediaEditor(p);
    for (int r : results)
        if (r != 1) t.run = -1;
    if (!built) t.build = -1;
    return t;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? -1 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Rounds of one alone and eight together for one show; false when an export failed.
bool RunShow(const char *what, const std::vector<std::string> &items, const std::string &dir, int rounds,
             unsigned cores) {
    Together(items, dir, 1);  // warm-up
    std::vector<double> one, eight, ratio, build_ratio;
    for (int r = 0; r < rounds; r++) {
        const Times a = Together(items, dir, 1), b = Together(items, dir, kExports);
        if (a.run <= 0 || b.run <= 0 || a.build <= 0 || b.build <= 0) {
            std::printf("export_parallel: a project or an export failed\n");
            return false;
        }
        std::printf("%s round %d: one alone %.2f s (%.2f s of processor time; built in %.2f s), %d together %.2f s "
                    "(%.2f s of processor time; built in %.2f s)\n",
                    what, r + 1, a.run, a.cpu, a.build, kExports, b.run, b.cpu, b.build);
        one.push_back(a.run), eight.push_back(b.run), ratio.push_back(b.run / a.run);
        build_ratio.push_back(b.build / a.build);
    }
    std::printf("export_parallel, %s: %d items to %dx%d, 250 frames, apiSetTasksThreads(1); %u cores, %d rounds\n",
                what, kItems, kW, kH, cores, rounds);
    std::printf("medians: export one alone %.2f s, %d together %.2f s; time %d together / one alone = %.2f%s\n",
                Median(one), kExports, Median(eight), kExports, Median(ratio),
                cores < 8 ? " (fewer than eight cores)" : "");
    std::printf("         building the projects: %d together / one alone = %.2f\n", kExports, Median(build_ratio));
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    av_log_set_level(AV_LOG_ERROR);
    const std::string dir = kw::platform::MakePrivateTempDir("kw-bench-parallel");
    std::vector<std::string> pictures, clips;
    if (dir.empty() || !MakeItems(dir, false, &pictures) || !MakeItems(dir, true, &clips)) {
        std::printf("export_parallel: could not make the pictures and clips\n");
        return 1;
    }
    const unsigned cores = std::thread::hardware_concurrency();
    const bool ok = RunShow("pictures of 1920x1080", pictures, dir, rounds, cores) &&
                    RunShow("clips of 1280x720", clips, dir, rounds, cores);
    kw::platform::RemoveTree(dir);
    return ok ? 0 : 1;
}
