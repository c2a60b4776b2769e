// Helpers shared by the test suites: fixture folders, temporary folders, running
// the ffmpeg tools and reading what they report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kwtest {

// Folder that this area's fixtures.sh filled ($KW_FIXTURE_DIR).
std::string FixtureDir();
// FixtureDir() + "/" + name.
std::string Fixture(const std::string &name);
// A fresh private folder below the build tree, removed when the object dies.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct CommandResult {
    int status = -1;  // exit status, -1 when it did not run or was killed
    std::string out;  // standard output
    std::string err;  // standard error
};
// Runs a program with an argument vector (no shell) and captures its output.
CommandResult Run(const std::vector<std::string> &argv);

// ffprobe -show_format -show_streams (plus `extra`) as JSON; empty object on failure.
nlohmann::json Ffprobe(const std::string &path, const std::vector<std::string> &extra = {});
// Key-frame flags and time stamps of every video packet, from ffprobe -show_packets.
struct ProbedPacket {
    double pts_time = 0;
    bool key = false;
    int size = 0;
};
std::vector<ProbedPacket> FfprobeVideoPackets(const std::string &path);
// Presentation times (seconds) of the decoded video frames, in display order, from
// ffprobe -show_frames (frames an edit list hides are not among them).
std::vector<double> FfprobeVideoFrameTimes(const std::string &path);
// The length of a file in microseconds as ffprobe reads it: the duration its container
// states, else the end of its latest packet (presentation time, else decoding time,
// plus duration) less the container's start time (else the earliest packet's time);
// 0 when no packet has a time, -1 when ffprobe cannot read the file.
int64_t FfprobeLengthUs(const std::string &path);
// ffmpeg -i path [extra...] -f rawvideo -pix_fmt fmt - : the decoded bytes of all frames.
std::vector<uint8_t> FfmpegDecodeRaw(const std::string &path, const std::string &pix_fmt,
                                     const std::vector<std::string> &extra = {});
// The frame counter that the fixtures draw into their pictures: eight bars across the
// top half, most significant bit on the left, bright for a one. Read from a picture of
// `width` samples a row (`step` bytes apart, so that one channel of BGRA can be read)
// whose own rows `top` to `top + height` hold the counter picture.
int CounterIndex(const uint8_t *pixels, int width, int top, int height, int step = 1);
// Every picture of a file's first video stream decoded to 8-bit gray by ffmpeg, each
// once (no frame repeated to fill a gap in the time stamps).
struct GrayFrames {
    int width = 0, height = 0;
    std::vector<uint8_t> gray;
    size_t count() const { return width > 0 && height > 0 ? gray.size() / (size_t(width) * height) : 0; }
    const uint8_t *at(size_t i) const { return gray.data() + i * size_t(width) * height; }
};
GrayFrames DecodeGrayFrames(const std::string &path);
// Runs ffmpeg with -y -hide_banner -loglevel error and the given arguments; true on success.
bool Ffmpeg(const std::vector<std::string> &args);

std::vector<uint8_t> ReadFile(const std::string &path);
bool WriteFile(const std::string &path, const void *data, size_t size);
bool FileExists(const std::string &path);
int64_t FileSize(const std::string &path);

}  // namespace kwtest
