/*
 * Runs command-line tools for the tests and turns what they print into values to compare. Run is
 * the base: it starts the child, drains its output and gives the exit status, and the ffmpeg and
 * ffprobe helpers build an argument list, call it and parse the captured text. Tool failures come
 * back as empty results or -1 rather than exceptions, so a caller has to check for them. The rest
 * finds fixtures, owns temporary folders, reads the drawn frame counter and wraps simple file
 * access.
 */
#include "support/support.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/parseutils.h>
}

extern char **environ;

namespace kwtest {

std::string FixtureDir() {
    const char *d = getenv("KW_FIXTURE_DIR");
    return d ? d : std::string(KW_TEST_BUILD_DIR) + "/fixtures";
}

std::string Fixture(const std::string &name) { return FixtureDir() + "/" + name; }

TempFolder::TempFolder() {
    std::string base = std::string(KW_TEST_BUILD_DIR) + "/tmp";
    kw::platform::MakeDirs(base);
    std::string tmpl = base + "/t-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    // On failure path_ stays empty, which keeps the destructor from removing anything.
    if (mkdtemp(buf.data())) path_ = buf.data();
}

TempFolder::~TempFolder() {
    if (!path_.empty()) kw::platform::RemoveTree(path_);
}

// The child is spawned with its output and error streams on two pipes, both are read to their end,
// and only then is it reaped. Returning early leaves the status at -1.
CommandResult Run(const std::vector<std::string> &argv) {
    CommandResult r;
    if (argv.empty()) return r;
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0) return r;
    if (pipe(err_pipe) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // With an empty standard input the child cannot sit waiting for keys or take the test runner's
    // own input.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
    posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
    std::vector<char *> args;
    // The pointers refer to the strings in `argv`, which outlive the spawn call. The list must end
    // with a null pointer.
    for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to give up its write ends: while one stays open here, read never reports the
    // end of the stream and the loop below would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return r;
    }
    // Both pipes are served together. Reading one to its end first could deadlock, with the child
    // blocked on the other one once that is full.
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // A finished pipe has its descriptor set to -1, which poll skips. A hang-up is also
            // answered with a read, as data may still be left in the pipe; the end shows as a read
            // of 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code and is reported as -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

nlohmann::json Ffprobe(const std::string &path, const std::vector<std::string> &extra) {
    std::vector<std::string> argv = {"ffprobe", "-v", "error", "-of", "json", "-show_format", "-show_streams"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(path);
    CommandResult r = Run(argv);
    if (r.status != 0) return nlohmann::json::object();
    // With exceptions turned off, malformed text gives a discarded value, which is checked next.
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (j.is_discarded()) return nlohmann::json::object();
    return j;
}

namespace {

// The entries of one section (`packets`, `frames`) of the first video stream, as ffprobe
// -show_entries gives them; empty when ffprobe fails.
nlohmann::json FfprobeVideoEntries(const std::string &path, const char *entries, const char *section) {
    CommandResult r = Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", entries, "-of", "json", path});
    if (r.status != 0) return nlohmann::json::array();
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (j.is_discarded() || !j.contains(section)) return nlohmann::json::array();
    return j[section];
}

}  // namespace

std::vector<ProbedPacket> FfprobeVideoPackets(const std::string &path) {
    std::vector<ProbedPacket> out;
    for (auto &p : FfprobeVideoEntries(path, "packet=pts_time,flags,size", "packets")) {
        ProbedPacket pk;
        // ffprobe writes these numbers as JSON strings, hence the conversion from text. A missing
        // field leaves the default of ProbedPacket.
        if (p.contains("pts_time")) pk.pts_time = std::stod(p["pts_time"].get<std::string>());
        if (p.contains("flags")) pk.key = p["flags"].get<std::string>().find('K') != std::string::npos;
        if (p.contains("size")) pk.size = std::stoi(p["size"].get<std::string>());
        out.push_back(pk);
    }
    return out;
}

std::vector<double> FfprobeVideoFrameTimes(const std::string &path) {
    std::vector<double> out;
    for (auto &f : FfprobeVideoEntries(path, "frame=best_effort_timestamp_time", "frames"))
        if (f.contains("best_effort_timestamp_time"))
            out.push_back(std::stod(f["best_effort_timestamp_time"].get<std::string>()));
    return out;
}

int64_t FfprobeLengthUs(const std::string &path) {
    const nlohmann::json j = Ffprobe(path, {"-show_packets"});
    if (!j.contains("format")) return -1;
    const nlohmann::json &format = j["format"];
    // Seconds as text to whole microseconds: "1.48" gives 1480000.
    auto seconds_us = [](const nlohmann::json &v) { return std::llround(std::stod(v.get<std::string>()) * 1e6); };
    if (format.contains("duration")) return seconds_us(format["duration"]);
    std::vector<AVRational> bases;
    for (const auto &s : j.value("streams", nlohmann::json::array())) {
        AVRational tb{1, 1};
        if (s.contains("time_base")) av_parse_ratio(&tb, s["time_base"].get<std::string>().c_str(), INT_MAX, 0, nullptr);
        // Pushed even when the stream states no time base, so that positions in `bases` keep
        // matching the stream index.
        bases.push_back(tb);
    }
    int64_t first = INT64_MAX, last_end = INT64_MIN;
    for (const auto &p : j.value("packets", nlohmann::json::array())) {
        const size_t index = p.value("stream_index", 0);
        if (index >= bases.size()) continue;
        const char *ts_key = p.contains("pts") ? "pts" : p.contains("dts") ? "dts" : nullptr;
        if (!ts_key) continue;
        // Streams tick at different rates, so times are compared in microseconds: 180000 ticks of
        // 1/90000 s become 2000000.
        const int64_t start = av_rescale_q(p[ts_key].get<int64_t>(), bases[index], AVRational{1, 1000000});
        const int64_t length =
            p.contains("duration") ? av_rescale_q(p["duration"].get<int64_t>(), bases[index], AVRational{1, 1000000}) : 0;
        first = std::min(first, start);
        // Packets need not come in order of presentation, so the latest end is kept rather than
        // the end of the last packet. A packet without a duration counts as length 0.
        last_end = std::max(last_end, start + std::max<int64_t>(length, 0));
    }
    if (last_end == INT64_MIN) return 0;
    // A file that starts at 1.48 s and whose last packet ends at 3.48 s is 2000000 long, not
    // 3480000.
    const int64_t origin = format.contains("start_time") ? seconds_us(format["start_time"]) : first;
    return std::max<int64_t>(last_end - origin, 0);
}

std::vector<uint8_t> FfmpegDecodeRaw(const std::string &path, const std::string &pix_fmt,
                                     const std::vector<std::string> &extra) {
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path};
    // The extra arguments follow the input, so ffmpeg applies them to the output.
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"-f", "rawvideo", "-pix_fmt", pix_fmt, "-"});
    CommandResult r = Run(argv);
    if (r.status != 0) return {};
    return std::vector<uint8_t>(r.out.begin(), r.out.end());
}

int CounterIndex(const uint8_t *pixels, int width, int top, int height, int step) {
    // A quarter of the way down is the middle of the top half, away from the edges of the bars.
    const int row = top + height / 4;
    int v = 0;
    for (int b = 0; b < 8; ++b) {
        // Samples the centre of each bar: at width 320 the bars are 40 wide and x runs 20, 60, up
        // to 300. If only bars 5 and 7 are bright, the bits 00000101 give 5.
        const int x = b * width / 8 + width / 16;
        v = v * 2 + (pixels[(size_t(row) * width + x) * step] > 128 ? 1 : 0);
    }
    return v;
}

GrayFrames DecodeGrayFrames(const std::string &path) {
    GrayFrames f;
    const nlohmann::json probe = Ffprobe(path);
    for (const nlohmann::json &s : probe.value("streams", nlohmann::json::array()))
        if (s.value("codec_type", "") == "video") {
            f.width = s.value("width", 0);
            f.height = s.value("height", 0);
            break;
        }
    // Each decoded picture once: no frame repeated to fill a late first time stamp.
    if (f.width > 0) f.gray = FfmpegDecodeRaw(path, "gray", {"-map", "0:v:0", "-fps_mode", "passthrough"});
    return f;
}

bool Ffmpeg(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"ffmpeg", "-y", "-hide_banner", "-loglevel", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv).status == 0;
}

std::vector<uint8_t> ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string &path, const void *data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
    return out.good();
}

bool FileExists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int64_t FileSize(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return st.st_size;
}

}  // namespace kwtest
