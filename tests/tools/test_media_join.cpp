// The join tool checked with ffprobe and ffmpeg: packets, hashes, times, cuts, stops
// and failures.
#include <kerrow/media_join.h>

#include "tools/media_join.h"

#include "support/handles.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <csignal>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using kwtest::Fixture;
using nlohmann::json;

using kwtest::Kind;

struct JoinClose { void operator()(MediaJoinContext *c) const { MediaJoinClose(c); } };
using JoinPtr = std::unique_ptr<MediaJoinContext, JoinClose>;

struct Clip {
    std::string path;
    int64_t start = 0, end = 0;
};

JoinPtr MakeJoin(const std::vector<Clip> &clips) {
    JoinPtr j(MediaJoinCreate());
    if (!j) return j;
    for (const Clip &c : clips)
        if (MediaJoinAddMediaClip(j.get(), c.path.c_str(), c.start, c.end) != 1) return nullptr;
    return j;
}

int Join(const std::vector<Clip> &clips, const std::string &out, int *progress = nullptr) {
    JoinPtr j = MakeJoin(clips);
    if (!j) return 0;
    const int r = MediaJoinStart(j.get(), out.c_str());
    if (progress) *progress = MediaJoinGetProgress(j.get());
    return r;
}

// One demuxed packet as ffprobe reports it (times in seconds).
struct Pkt {
    int stream = 0;
    std::string type;
    double pts = NAN, dts = NAN, duration = 0;
    bool key = false;
};

double Num(const json &p, const char *key) {
    return p.contains(key) ? std::stod(p[key].get<std::string>()) : NAN;
}

std::vector<Pkt> Packets(const std::string &path) {
    std::vector<Pkt> out;
    kwtest::CommandResult r = kwtest::Run({"ffprobe", "-v", "error", "-show_entries",
                                           "packet=stream_index,codec_type,pts_time,dts_time,duration_time,flags",
                                           "-of", "json", path});
    auto j = json::parse(r.out, nullptr, false);
    if (r.status != 0 || j.is_discarded() || !j.contains("packets")) return out;
    for (const json &p : j["packets"]) {
        Pkt k;
        k.stream = p.value("stream_index", 0);
        k.type = p.value("codec_type", "");
        k.pts = Num(p, "pts_time");
        k.dts = Num(p, "dts_time");
        k.duration = Num(p, "duration_time");
        k.key = p.value("flags", "").find('K') != std::string::npos;
        out.push_back(k);
    }
    return out;
}

std::vector<Pkt> OfType(const std::vector<Pkt> &all, const std::string &type) {
    std::vector<Pkt> out;
    for (const Pkt &p : all)
        if (p.type == type) out.push_back(p);
    return out;
}

// Size and hash of every packet of the first stream of `type` ("v", or "a" for AAC), in
// order, from ffmpeg's framemd5 of a stream copy.
std::vector<std::string> Hashes(const std::string &path, const std::string &type) {
    // AAC in a transport stream carries a header in every packet: hashed without it.
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-i", path, "-map", "0:" + type + ":0", "-c", "copy"};
    if (type == "a") argv.insert(argv.end(), {"-bsf:a", "aac_adtstoasc"});
    argv.insert(argv.end(), {"-f", "framemd5", "-"});
    kwtest::CommandResult r = kwtest::Run(argv);
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::istringstream ls(line);
        for (std::string cell; std::getline(ls, cell, ',');) f.push_back(cell);
        if (f.size() >= 6) out.push_back(f[4] + f[5]);
    }
    return out;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What ffmpeg reports when decoding the whole file (empty when it decodes cleanly).
std::string DecodeErrors(const std::string &path) {
    kwtest::CommandResult r = kwtest::Run({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"});
    return r.status == 0 ? r.err : "exit " + std::to_string(r.status) + ": " + r.err;
}

void ExpectDtsIncreasing(const std::vector<Pkt> &pkts, const std::string &what) {
    for (size_t i = 1; i < pkts.size(); ++i)
        ASSERT_GT(pkts[i].dts, pkts[i - 1].dts) << what << " packet " << i;
}

// Sorted presentation times step by one frame duration: no gap, no overlap.
void ExpectContiguous(const std::vector<Pkt> &pkts, double step, const std::string &what) {
    std::vector<double> pts;
    for (const Pkt &p : pkts) pts.push_back(p.pts);
    std::sort(pts.begin(), pts.end());
    for (size_t i = 1; i < pts.size(); ++i)
        ASSERT_NEAR(pts[i] - pts[i - 1], step, 0.002) << what << " at " << pts[i];
}

// Audio: sorted presentation times step by at most one frame (the last frame of a clip
// may be shorter), never backward or twice.
void ExpectNoGap(const std::vector<Pkt> &pkts, double step, const std::string &what) {
    std::vector<double> pts;
    for (const Pkt &p : pkts) pts.push_back(p.pts);
    std::sort(pts.begin(), pts.end());
    for (size_t i = 1; i < pts.size(); ++i) {
        ASSERT_GT(pts[i] - pts[i - 1], 0.001) << what << " at " << pts[i];
        ASSERT_LE(pts[i] - pts[i - 1], step + 0.001) << what << " at " << pts[i];
    }
}

double DisplayRotation(const std::string &path) {
    json j = kwtest::Ffprobe(path);
    for (const json &st : j.value("streams", json::array())) {
        if (st.value("codec_type", "") != "video") continue;
        for (const json &sd : st.value("side_data_list", json::array()))
            if (sd.contains("rotation")) return sd["rotation"].get<double>();
    }
    return 0;
}

// The video packets of a clip (decoding order) that a cut end at `end` s keeps: all up
// to the last one shown before the end. Those shown at or past it among them are the
// pictures that ones before the end are predicted from (they come first in decoding
// order).
std::vector<Pkt> KeptAtCutEnd(const std::vector<Pkt> &video, double end) {
    size_t upto = 0;
    for (size_t i = 0; i < video.size(); ++i)
        if (video[i].pts < end - 1e-7) upto = i + 1;
    return std::vector<Pkt>(video.begin(), video.begin() + static_cast<long>(upto));
}

class MediaJoin : public ::testing::Test {
protected:
    kwtest::TempFolder tmp;
};

// Two clips with B-frames and AAC: every video packet arrives, in order, decodable,
// with the same payloads as ffmpeg's own concatenation; so does every audio packet but
// two that would push the second clip's audio behind its pictures: the first clip's
// last one (trimmed to 66 samples, it plays a whole frame) and the second clip's
// priming packet.
TEST_F(MediaJoin, TwoClipsWithBFramesKeepEveryPacketInOrder) {
    const std::string a = Fixture("a.mp4"), b = Fixture("b.mp4"), out = tmp.file("ab.mp4");
    int progress = -1;
    ASSERT_EQ(Join({{a}, {b}}, out, &progress), 1);
    EXPECT_EQ(progress, 100);

    const std::vector<Pkt> pa = Packets(a), pb = Packets(b), po = Packets(out);
    for (const char *type : {"video", "audio"}) {
        SCOPED_TRACE(type);
        const auto ov = OfType(po, type);
        const size_t dropped = std::string(type) == "audio" ? 2 : 0;
        EXPECT_EQ(ov.size(), OfType(pa, type).size() + OfType(pb, type).size() - dropped);
        ExpectDtsIncreasing(ov, type);
    }
    auto keys = [](const std::vector<Pkt> &v) {
        return std::count_if(v.begin(), v.end(), [](const Pkt &p) { return p.key && p.type == "video"; });
    };
    EXPECT_EQ(keys(po), keys(pa) + keys(pb));
    // Video frames follow each other at 25 fps across the joint; the second clip's
    // audio starts one AAC frame after the first clip's last.
    ExpectContiguous(OfType(po, "video"), 0.04, "video");
    ExpectNoGap(OfType(po, "audio"), 1024.0 / 44100, "audio");

    EXPECT_EQ(Hashes(out, "v"), Concat(Hashes(a, "v"), Hashes(b, "v")));
    const std::vector<std::string> ha = Hashes(a, "a"), hb = Hashes(b, "a");
    ASSERT_FALSE(ha.empty() || hb.empty());
    EXPECT_EQ(Hashes(out, "a"), Concat(std::vector<std::string>(ha.begin(), ha.end() - 1),
                                       std::vector<std::string>(hb.begin() + 1, hb.end())));
    EXPECT_EQ(DecodeErrors(out), "");

    const std::string list = tmp.file("list.txt"), peer = tmp.file("peer.mp4");
    const std::string text = "file '" + a + "'\nfile '" + b + "'\n";
    ASSERT_TRUE(kwtest::WriteFile(list, text.data(), text.size()));
    ASSERT_TRUE(kwtest::Ffmpeg({"-f", "concat", "-safe", "0", "-auto_convert", "0", "-i", list, "-c", "copy", peer}));
    EXPECT_EQ(Hashes(out, "v"), Hashes(peer, "v"));
    const double dur = std::stod(kwtest::Ffprobe(out)["format"]["duration"].get<std::string>());
    EXPECT_NEAR(dur, 4.0, 0.05);
}

// Cut windows, streams that not every clip has, and streams that are not copied.
TEST_F(MediaJoin, CutsAndStreamSelection) {
    struct Case {
        const char *name;
        std::vector<Clip> clips;
        const char *out;
        size_t video, audio;  // packets expected; SIZE_MAX: count them from the cut below
        int progress;
    };
    const std::string a = Fixture("a.mp4"), lng = Fixture("long.mp4");
    const std::vector<Case> cases = {
        // The audio ends at 2.5 s: so does the clip, for both kinds.
        {"short_audio", {{Fixture("short_audio.mp4")}}, "s.mp4", SIZE_MAX, SIZE_MAX, 100},
        // An end beyond the clip's length is its end.
        {"end_beyond", {{a, 0, 60000000}, {a}}, "e.mp4", 100, 174, 100},
        {"no_audio_clip", {{a}, {Fixture("no_audio.mp4")}}, "n.mp4", 100, 0, 100},
        {"audio_only", {{Fixture("a.m4a")}, {Fixture("b.m4a")}}, "o.m4a", 0, 90, 0},
        // Times counted from the container's start (1.48 s here), not from 0.
        {"late_start", {{Fixture("no_audio.ts")}, {Fixture("no_audio.ts")}}, "l.mp4", 100, 0, 100},
        {"subtitles_dropped", {{Fixture("subtitled.mp4")}, {a}}, "t.mp4", 100, 174, 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = tmp.file(c.out);
        int progress = -1;
        ASSERT_EQ(Join(c.clips, out, &progress), 1);
        EXPECT_EQ(progress, c.progress);
        const std::vector<Pkt> po = Packets(out);
        EXPECT_EQ(DecodeErrors(out), "");
        std::set<int> streams;
        for (const Pkt &p : po) streams.insert(p.stream);
        EXPECT_EQ(streams.size(), size_t(c.video > 0) + size_t(c.audio > 0));
        if (c.video != SIZE_MAX) {
            EXPECT_EQ(OfType(po, "video").size(), c.video);
            EXPECT_EQ(OfType(po, "audio").size(), c.audio);
            continue;
        }
        // The audio ends at its first packet (in decoding order) beyond 2.5 s; the
        // video keeps every picture shown before 2.5 s and those it is predicted from.
        const std::vector<Pkt> pin = Packets(c.clips[0].path);
        size_t before = 0;
        for (const Pkt &p : OfType(pin, "audio")) {
            if (p.pts > 2.5 + 1e-6) break;
            ++before;
        }
        EXPECT_GT(before, 50u);
        EXPECT_EQ(OfType(po, "audio").size(), before);
        EXPECT_EQ(OfType(po, "video").size(), KeptAtCutEnd(OfType(pin, "video"), 2.5).size());
    }
}

// A cut at 1.5 s starts at the key frame before it (1.2 s) with times from 0.
TEST_F(MediaJoin, CutStartsAtTheKeyFrameBeforeIt) {
    const std::string in = Fixture("long.mp4"), out = tmp.file("cut.mp4");
    ASSERT_EQ(Join({{in, 1500000, 0}, {Fixture("a.mp4")}}, out), 1);
    const std::vector<Pkt> pin = OfType(Packets(in), "video"), pv = OfType(Packets(out), "video");
    ASSERT_FALSE(pv.empty());
    EXPECT_TRUE(pv[0].key);
    double key_before = 0;
    for (const Pkt &p : pin)
        if (p.key && p.pts <= 1.5) key_before = std::max(key_before, p.pts);
    EXPECT_NEAR(key_before, 1.2, 1e-6);
    const size_t kept = std::count_if(pin.begin(), pin.end(), [&](const Pkt &p) { return p.pts >= key_before; });
    EXPECT_EQ(pv.size(), kept + 50);
    double first = 1e9;
    for (const Pkt &p : pv) first = std::min(first, p.pts);
    EXPECT_NEAR(first, 0.0, 0.1);  // the first packet there may be audio a little earlier
    ExpectDtsIncreasing(pv, "video");
    ExpectContiguous(pv, 0.04, "video");
    const std::vector<std::string> hin = Hashes(in, "v");
    ASSERT_GE(hin.size(), kept);
    EXPECT_EQ(Hashes(out, "v"),
              Concat(std::vector<std::string>(hin.end() - static_cast<long>(kept), hin.end()), Hashes(Fixture("a.mp4"), "v")));
    EXPECT_EQ(DecodeErrors(out), "");
}

// The display matrix travels with the stream; names are files, not patterns.
TEST_F(MediaJoin, KeepsRotationAndTakesNamesLiterally) {
    const std::string out = tmp.file("out%d.mp4");
    ASSERT_EQ(Join({{Fixture("rotated.mp4")}, {Fixture("pattern%d.mp4")}}, out), 1);
    ASSERT_TRUE(kwtest::FileExists(out));
    EXPECT_FALSE(kwtest::FileExists(tmp.file("out1.mp4")));
    EXPECT_NEAR(DisplayRotation(out), DisplayRotation(Fixture("rotated.mp4")), 1e-6);
    EXPECT_NE(DisplayRotation(out), 0);
}

// Stopping from another thread during the copy finishes a readable file with what was
// copied so far.
TEST_F(MediaJoin, StopDuringCopyWritesAReadableFile) {
    std::vector<Clip> clips(200, Clip{Fixture("a.mp4")});
    JoinPtr j = MakeJoin(clips);
    ASSERT_TRUE(j);
    const std::string out = tmp.file("stopped.mp4");
    std::atomic<int> result{0};
    std::thread run([&] { result = MediaJoinStart(j.get(), out.c_str()); });
    while (MediaJoinGetProgress(j.get()) < 1) usleep(1000);
    EXPECT_EQ(MediaJoinStop(j.get()), 1);
    run.join();
    EXPECT_EQ(result.load(), 1);
    const size_t frames = OfType(Packets(out), "video").size();
    EXPECT_GT(frames, 0u);
    EXPECT_LT(frames, 200u * 50);
    EXPECT_EQ(DecodeErrors(out), "");
}

// A closing handle waits for the run on another thread and frees nothing under it.
TEST_F(MediaJoin, CloseWaitsForARunningJoin) {
    std::vector<Clip> clips(100, Clip{Fixture("a.mp4")});
    MediaJoinContext *j = MakeJoin(clips).release();
    ASSERT_NE(j, nullptr);
    const std::string out = tmp.file("closed.mp4");
    std::atomic<int> result{0};
    std::thread run([&] { result = MediaJoinStart(j, out.c_str()); });
    while (MediaJoinGetProgress(j) < 1) usleep(1000);
    EXPECT_EQ(MediaJoinClose(j), 1);
    run.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(DecodeErrors(out), "");
}

// A close while the clips are still being measured waits too: here the second clip is
// a pipe that Start blocks on until the test feeds it.
TEST_F(MediaJoin, CloseDuringMeasuringWaits) {
    const std::string fifo = tmp.file("pipe.mp4");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    MediaJoinContext *j = MakeJoin({{Fixture("a.mp4")}, {fifo}}).release();
    ASSERT_NE(j, nullptr);
    const std::string out = tmp.file("o.mp4");
    std::atomic<int> result{0}, result_at_close{0};
    std::thread run([&] { result = MediaJoinStart(j, out.c_str()); });
    const int fd = open(fifo.c_str(), O_WRONLY);  // returns once Start opens the pipe
    ASSERT_GE(fd, 0);
    std::thread closer([&] {
        MediaJoinClose(j);
        result_at_close = result.load();
    });
    while (!j->stop.load()) usleep(1000);  // the close is waiting
    EXPECT_EQ(write(fd, "junk", 4), 4);
    close(fd);
    closer.join();
    run.join();
    EXPECT_EQ(Kind(result_at_close.load()), SLIDE_ERR_MEDIA_OPEN);
}

TEST_F(MediaJoin, FailuresGiveTheirKinds) {
    const std::string a = Fixture("a.mp4");
    const std::string long_path(2048, 'x');
    struct Case {
        const char *name;
        std::vector<Clip> clips;
        std::string out;
        int kind;
    };
    const std::vector<Case> cases = {
        {"no_clips", {}, tmp.file("o.mp4"), SLIDE_ERR_BAD_ARGUMENT},
        {"empty_output", {{a}}, "", SLIDE_ERR_BAD_ARGUMENT},
        {"output_too_long", {{a}}, tmp.path() + "/" + std::string(1020, 'o') + ".mp4", SLIDE_ERR_BAD_ARGUMENT},
        {"unreadable_clip", {{Fixture("junk.mp4")}}, tmp.file("o.mp4"), SLIDE_ERR_MEDIA_OPEN},
        {"missing_second_clip", {{a}, {tmp.file("none.mp4")}}, tmp.file("o.mp4"), SLIDE_ERR_MEDIA_OPEN},
        {"missing_folder", {{a}}, tmp.file("no/such/o.mp4"), SLIDE_ERR_OUTPUT_OPEN},
        {"picture_name", {{a}}, tmp.file("x.png"), SLIDE_ERR_BAD_ARGUMENT},
        {"numbered_pictures", {{a}}, tmp.file("x%03d.png"), SLIDE_ERR_BAD_ARGUMENT},
        {"unknown_container", {{a}}, tmp.file("x.nosuchformat"), SLIDE_ERR_BAD_ARGUMENT},
        {"empty_cut", {{a, 3000000, 0}}, tmp.file("o.mp4"), SLIDE_ERR_BAD_ARGUMENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        JoinPtr j = MakeJoin(c.clips);
        ASSERT_TRUE(j);
        const int r = MediaJoinStart(j.get(), c.out.empty() ? "" : c.out.c_str());
        ASSERT_LT(r, 0);
        EXPECT_EQ(Kind(r), c.kind);
        if (c.name == std::string("numbered_pictures")) {
            EXPECT_FALSE(kwtest::FileExists(tmp.file("x001.png")));
        }
    }
    JoinPtr j(MediaJoinCreate());
    ASSERT_TRUE(j);
    EXPECT_EQ(Kind(MediaJoinStart(j.get(), nullptr)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(MediaJoinStart(nullptr, "o.mp4")), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(MediaJoinAddMediaClip(nullptr, a.c_str(), 0, 0)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(MediaJoinAddMediaClip(j.get(), nullptr, 0, 0)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(MediaJoinAddMediaClip(j.get(), "", 0, 0)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(MediaJoinAddMediaClip(j.get(), long_path.c_str(), 0, 0)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(MediaJoinStop(nullptr), 1);
    EXPECT_EQ(MediaJoinGetProgress(nullptr), 0);
    EXPECT_EQ(MediaJoinClose(nullptr), 1);
}

// A file that stops taking bytes after its header: the join goes on to the end and
// reports it. The file-size limit holds for this test's process only.
TEST_F(MediaJoin, WriteFailureIsReported) {
    const std::string out = tmp.file("limited.mp4");
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<Clip> clips(20, Clip{Fixture("a.mp4")});
    const int r = Join(clips, out);
    setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_LT(r, 0);
    EXPECT_EQ(Kind(r), SLIDE_ERR_WRITE);
}

// The counters of every picture of a file, in display order.
std::vector<int> Counters(const std::string &path) {
    const kwtest::GrayFrames f = kwtest::DecodeGrayFrames(path);
    std::vector<int> out;
    for (size_t i = 0; i < f.count(); ++i) out.push_back(kwtest::CounterIndex(f.at(i), f.width, 0, f.height));
    return out;
}

// Sorted by decoding time.
std::vector<Pkt> ByDts(std::vector<Pkt> v) {
    std::stable_sort(v.begin(), v.end(), [](const Pkt &a, const Pkt &b) { return a.dts < b.dts; });
    return v;
}

double MinPts(const std::vector<Pkt> &v, size_t from, size_t n) {
    double m = 1e30;
    for (size_t i = from; i < from + n && i < v.size(); ++i) m = std::min(m, v[i].pts);
    return m;
}

// The decoded audio of a file, mono, 44100 Hz, on the file's own clock: sample n plays
// at n / 44100 s in the time stamps of its packets (silence before the first).
std::vector<int16_t> MonoPcm(const std::string &path) {
    kwtest::CommandResult r = kwtest::Run({"ffmpeg", "-v", "error", "-copyts", "-i", path, "-vn", "-af",
                                           "aresample=async=1:first_pts=0", "-f", "s16le", "-ac", "1", "-ar", "44100",
                                           "-"});
    std::vector<int16_t> pcm(r.out.size() / 2);
    if (r.status == 0) std::memcpy(pcm.data(), r.out.data(), pcm.size() * 2);
    return pcm;
}

// Seconds at which a tone begins after at least half a second of silence.
std::vector<double> ToneOnsets(const std::vector<int16_t> &pcm) {
    std::vector<double> onsets;
    size_t quiet = 22050;  // the file's start counts as after silence
    for (size_t i = 0; i < pcm.size(); ++i) {
        if (std::abs(pcm[i]) < 1500) {
            ++quiet;
            continue;
        }
        if (quiet >= 22050) onsets.push_back(double(i) / 44100);
        quiet = 0;
    }
    return onsets;
}

// The video start of every clip in a joined file (each clip's video found by its own
// packet count) against the tone that starts each clip's audio, as in the clip itself:
// the same within one audio frame at every joint, so no drift.
void ExpectAudioPlacedByVideo(const std::vector<std::string> &clips, const std::string &out) {
    const std::vector<Pkt> ov = ByDts(OfType(Packets(out), "video"));
    const std::vector<double> onsets = ToneOnsets(MonoPcm(out));
    ASSERT_EQ(onsets.size(), clips.size());
    std::map<std::string, double> in_offset;
    constexpr double kAudioFrame = 1024.0 / 44100;
    size_t v_at = 0;
    double low = 0, high = 0;
    for (size_t k = 0; k < clips.size(); ++k) {
        if (!in_offset.count(clips[k])) {
            const std::vector<Pkt> cv = OfType(Packets(clips[k]), "video");
            const std::vector<double> in = ToneOnsets(MonoPcm(clips[k]));
            ASSERT_EQ(in.size(), 1u);
            in_offset[clips[k]] = in[0] - MinPts(cv, 0, cv.size());
            in_offset[clips[k] + "#"] = double(cv.size());
        }
        const size_t n = size_t(in_offset[clips[k] + "#"]);
        const double shift = (onsets[k] - MinPts(ov, v_at, n)) - in_offset[clips[k]];
        EXPECT_LE(std::abs(shift), kAudioFrame) << "clip " << k;
        low = std::min(low, shift);
        high = std::max(high, shift);
        v_at += n;
    }
    EXPECT_LE(high - low, kAudioFrame);
    EXPECT_EQ(v_at, ov.size());
}

// The audio packets of a joined file are, clip by clip, one unbroken run of each
// clip's own packets in order: none lost or doubled. Each run holds every packet that
// sounds within its clip's pictures and none that sounds wholly outside them (a
// priming packet, the audio ahead of a clip's pictures, its audio past them), give or
// take the half frame by which a clip's audio may move to follow the audio before it
// without a gap. The first run starts at the file's start, the last ends at its end.
void ExpectEachClipsAudioOnce(const std::vector<std::string> &clips, const std::string &out) {
    constexpr double kAudioFrame = 1024.0 / 44100, kSlack = kAudioFrame / 2 + 0.002;
    const std::vector<std::string> got = Hashes(out, "a");
    long at = 0;
    for (size_t k = 0; k < clips.size(); ++k) {
        SCOPED_TRACE("clip " + std::to_string(k));
        const std::vector<Pkt> all = Packets(clips[k]), video = OfType(all, "video"), audio = OfType(all, "audio");
        const std::vector<std::string> hashes = Hashes(clips[k], "a");
        ASSERT_EQ(hashes.size(), audio.size());
        ASSERT_FALSE(video.empty());
        double first = 1e30, last = -1e30;
        for (const Pkt &p : video) {
            first = std::min(first, p.pts);
            last = std::max(last, p.pts + p.duration);
        }
        // [must_from, must_to): packets that sound within the pictures; [may_from, may_to):
        // those not wholly outside them.
        const long n = long(audio.size());
        long may_from = 0, must_from = 0, must_to = n, may_to = n;
        if (k > 0) {
            while (may_from < n && audio[size_t(may_from)].pts + kAudioFrame <= first - kSlack) ++may_from;
            must_from = may_from;
            while (must_from < n && audio[size_t(must_from)].pts < first + kSlack) ++must_from;
        }
        if (k + 1 < clips.size()) {
            while (may_to > 0 && audio[size_t(may_to - 1)].pts >= last + kSlack) --may_to;
            must_to = may_to;
            while (must_to > 0 && audio[size_t(must_to - 1)].pts + kAudioFrame > last - kSlack) --must_to;
        }
        bool found = false;
        for (long s = may_from; s <= must_from && !found; ++s)
            for (long e = may_to; e >= std::max(must_to, s) && !found; --e)
                if (at + (e - s) <= long(got.size()) &&
                    std::equal(hashes.begin() + s, hashes.begin() + e, got.begin() + at)) {
                    found = true;
                    at += e - s;
                }
        ASSERT_TRUE(found) << "no run of the clip's audio packets at output packet " << at;
    }
    EXPECT_EQ(at, long(got.size()));
}

// Clips joined in each container, with the same and with other encoder settings, with
// and without B-frames in either order, and twenty in a row: they decode without an
// error, every picture is there once, each right after the one before it across every
// joint, and each clip's audio starts where its video does, every packet of it once.
struct JoinCase {
    const char *name;
    std::vector<std::string> clips;  // fixture names
    const char *out;
};

void PrintTo(const JoinCase &c, std::ostream *os) { *os << c.name; }

class MediaJoinTable : public ::testing::TestWithParam<JoinCase> {
protected:
    kwtest::TempFolder tmp;
};

TEST_P(MediaJoinTable, DecodesWithEveryFrameOnceAndTheAudioInPlace) {
    const JoinCase &c = GetParam();
    std::vector<Clip> clips;
    std::vector<std::string> paths;
    std::vector<int> want;
    std::map<std::string, std::vector<int>> counted;
    for (const std::string &name : c.clips) {
        const std::string p = Fixture(name);
        clips.push_back(Clip{p});
        paths.push_back(p);
        if (!counted.count(p)) counted[p] = Counters(p);
        want.insert(want.end(), counted[p].begin(), counted[p].end());
    }
    const std::string out = tmp.file(c.out);
    ASSERT_EQ(Join(clips, out), 1);
    EXPECT_EQ(DecodeErrors(out), "");
    EXPECT_EQ(Counters(out), want);
    ExpectContiguous(OfType(Packets(out), "video"), 0.04, "video");
    ExpectAudioPlacedByVideo(paths, out);
    ExpectEachClipsAudioOnce(paths, out);
}

INSTANTIATE_TEST_SUITE_P(
    Containers, MediaJoinTable,
    ::testing::Values(JoinCase{"same_settings", {"join1.mp4", "join2.mp4"}, "same.mp4"},
                      JoinCase{"other_settings", {"join1.mp4", "join2_baseline.mp4"}, "settings.mp4"},
                      JoinCase{"other_settings_into_ts", {"join1.mp4", "join2_baseline.mp4"}, "settings.ts"},
                      JoinCase{"mov", {"join1.mov", "join2.mov"}, "out.mov"},
                      JoinCase{"mkv_with_b_frames", {"join1.mkv", "join2.mkv"}, "out.mkv"},
                      JoinCase{"ts", {"join1.ts", "join2.ts"}, "out.ts"},
                      JoinCase{"other_settings_and_back",
                               {"join2_baseline.mp4", "join1.mp4", "join2_baseline.mp4"},
                               "back.mp4"},
                      // Into a clip with a longer reordering delay, and back.
                      JoinCase{"no_b_frames_and_back_mov",
                               {"join2_baseline.mov", "join1.mov", "join2_baseline.mov"},
                               "nb.mov"},
                      JoinCase{"no_b_frames_and_back_mkv",
                               {"join2_baseline.mkv", "join1.mkv", "join2_baseline.mkv"},
                               "nb.mkv"},
                      JoinCase{"no_b_frames_and_back_ts", {"join2_baseline.ts", "join1.ts", "join2_baseline.ts"}, "nb.ts"},
                      JoinCase{"one_b_frame_then_two", {"join2_bf1.mp4", "join1.mp4", "join2_bf1.mp4"}, "bf.mp4"},
                      // Audio that starts before the pictures, and comes first in the file.
                      JoinCase{"audio_first_mp4", {"join1.mp4", "join2_audio_first.mp4", "join1.mp4"}, "af.mp4"},
                      JoinCase{"audio_first_mkv", {"join1.mkv", "join2_audio_first.mkv", "join1.mkv"}, "af.mkv"},
                      JoinCase{"audio_first_ts", {"join1.ts", "join2_audio_first.ts", "join1.ts"}, "af.ts"},
                      JoinCase{"audio_first_at_the_start", {"join2_audio_first.mp4", "join1.mp4"}, "afs.mp4"},
                      JoinCase{"twenty", std::vector<std::string>(20, "join1.mp4"), "twenty.mp4"}),
    [](const ::testing::TestParamInfo<JoinCase> &info) { return std::string(info.param.name); });

// Clips whose streams cannot share one set of codec parameters: another codec, another
// picture size, another sample rate. Refused with kind 20, nothing written.
TEST_F(MediaJoin, ClipsThatCannotShareStreamsAreRefusedBeforeAnythingIsWritten) {
    for (const char *second : {"join2_hevc.mp4", "join2_320.mp4", "join2_48k.mp4"}) {
        SCOPED_TRACE(second);
        const std::string out = tmp.file(std::string("out_") + second);
        EXPECT_EQ(Kind(Join({{Fixture("join1.mp4")}, {Fixture(second)}}, out)), SLIDE_ERR_NOT_SUPPORTED);
        EXPECT_FALSE(kwtest::FileExists(out));
    }
}

// A transport stream: each clip to its last packet, a cut from the key frame at or
// before it (its own seek lands on any packet).
TEST_F(MediaJoin, TransportStreamClipsEndOnTheirLastPacketAndCutOnAKeyFrame) {
    const std::string ts = Fixture("counter.ts"), out = tmp.file("ts.mp4");
    // Key frames every 2 s: a cut at 5.5 s starts at the one at 4 s (frame 100).
    ASSERT_EQ(Join({{ts, 5500000, 0}, {ts}}, out), 1);
    EXPECT_EQ(DecodeErrors(out), "");
    std::vector<int> want;
    for (int i = 100; i < 250; ++i) want.push_back(i);
    for (int i = 0; i < 250; ++i) want.push_back(i);
    EXPECT_EQ(Counters(out), want);
}

// A cut end in clips with B-frames, in each container: every picture shown before the
// end is there once and in order; of those shown after it only the ones a picture
// before the end is predicted from (without them those decode wrong, silently), right
// after it; then the next clip. The file decodes without an error. What the clip
// holds comes from ffprobe's packets and ffmpeg's decode of the clip itself.
struct CutEndCase {
    const char *name;
    const char *clip;     // a counter clip with B-frames; join2 of the same container follows
    int64_t start, end;   // µs
};

void PrintTo(const CutEndCase &c, std::ostream *os) { *os << c.name; }

class MediaJoinCutEnd : public ::testing::TestWithParam<CutEndCase> {
protected:
    kwtest::TempFolder tmp;
};

TEST_P(MediaJoinCutEnd, KeepsEveryPictureBeforeTheEndOnce) {
    const CutEndCase &c = GetParam();
    const std::string clip = Fixture(c.clip);
    const std::string ext = std::string(c.clip).substr(std::string(c.clip).rfind('.'));
    const std::string next = Fixture("join2" + ext), out = tmp.file(std::string("cut") + ext);
    ASSERT_EQ(Join({{clip, c.start, c.end}, {next}}, out), 1);
    EXPECT_EQ(DecodeErrors(out), "");

    const std::string start_time = kwtest::Ffprobe(clip)["format"].value("start_time", "0");
    const double origin = std::max(0.0, std::stod(start_time));
    std::vector<Pkt> video = OfType(Packets(clip), "video");
    for (Pkt &p : video) p.pts -= origin;
    // The counter of each picture of the clip, by its display time.
    std::vector<double> shown;
    for (const Pkt &p : video) shown.push_back(p.pts);
    std::sort(shown.begin(), shown.end());
    const std::vector<int> counters = Counters(clip);
    ASSERT_EQ(counters.size(), shown.size());
    const auto counter = [&](double pts) {
        return counters[size_t(std::lower_bound(shown.begin(), shown.end(), pts - 1e-7) - shown.begin())];
    };
    // A cut start begins at the key frame at or before it; nothing shown before that.
    const double start = c.start / 1e6, end = c.end / 1e6;
    size_t from = 0;
    double key = 0;
    for (size_t i = 0; i < video.size(); ++i)
        if (video[i].key && video[i].pts <= start + 1e-7) {
            from = i;
            key = video[i].pts;
        }
    const std::vector<Pkt> kept =
        KeptAtCutEnd(std::vector<Pkt>(video.begin() + static_cast<long>(from), video.end()), end);
    std::vector<double> after;
    for (const Pkt &p : kept)
        if (p.pts >= end - 1e-7) after.push_back(p.pts);
    std::sort(after.begin(), after.end());
    std::vector<int> want;
    for (double t : shown)  // every picture of the clip from the key frame to the end
        if (t >= key - 1e-7 && t < end - 1e-7) want.push_back(counter(t));
    for (double t : after) want.push_back(counter(t));
    EXPECT_LE(after.size(), 3u);
    const std::vector<int> rest = Counters(next);
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(Counters(out), want);
    // Shown one after another: no gap where a picture past the end was left out.
    ExpectContiguous(OfType(Packets(out), "video"), 0.04, "video");
}

INSTANTIATE_TEST_SUITE_P(
    Containers, MediaJoinCutEnd,
    ::testing::Values(CutEndCase{"mp4_between_frames", "join1.mp4", 0, 500000},
                      CutEndCase{"mp4_on_a_frame", "join1.mp4", 0, 640000},
                      CutEndCase{"mp4_after_a_key_frame", "join1.mp4", 0, 410000},
                      CutEndCase{"mp4_two_pictures_past_the_end", "join1.mp4", 0, 140000},
                      CutEndCase{"mp4_cut_start_and_end", "join1.mp4", 450000, 700000},
                      CutEndCase{"mov", "join1.mov", 0, 620000},
                      CutEndCase{"mkv", "join1.mkv", 0, 500000},
                      CutEndCase{"mkv_cut_start_and_end", "join1.mkv", 450000, 700000},
                      CutEndCase{"ts", "join1.ts", 0, 500000},
                      CutEndCase{"ts_cut_start_and_end", "join1.ts", 450000, 900000}),
    [](const ::testing::TestParamInfo<CutEndCase> &info) { return std::string(info.param.name); });

// A handle runs again with its clips.
TEST_F(MediaJoin, HandleRunsAgain) {
    JoinPtr j = MakeJoin({{Fixture("a.mp4")}, {Fixture("b.mp4")}});
    ASSERT_TRUE(j);
    // A stop ends the run it was meant for, not the next one.
    EXPECT_EQ(MediaJoinStop(j.get()), 1);
    for (const char *name : {"1.mp4", "2.mp4"}) {
        ASSERT_EQ(MediaJoinStart(j.get(), tmp.file(name).c_str()), 1);
        EXPECT_EQ(OfType(Packets(tmp.file(name)), "video").size(), 100u);
    }
    EXPECT_EQ(Hashes(tmp.file("1.mp4"), "v"), Hashes(tmp.file("2.mp4"), "v"));
}

}  // namespace
