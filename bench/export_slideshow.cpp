// Export throughput of a slideshow at 720p, 1080p and 4K: pictures with pan and zoom
// and 1 s cross-fades, a video clip cross-faded in, and music, rendered by
// apiEditMedia with libx264 "veryfast", against three peers in the same run:
//   - the encoder alone: the ffmpeg tool encoding our own rendered frames, read as raw
//     yuv420p, with the options our libx264 is opened with (same preset, bit rate,
//     GOP, automatic threads) and the same music: the limit of any export;
//   - melt rendering the same show from an MLT XML file;
//   - ges-launch rendering the same show from a GES project.
// The peers' x264 settings are x264's own "veryfast" preset, which is a little cheaper
// than ours, so the ratios against them are, if anything, in their favour.
// Every round runs the four in a rotated order; the printed figures are the medians
// over the rounds of the per-round ratios. The first two cross-fades (one into each of
// melt's two tracks) are checked on each output: both pictures show, outgoing to incoming.
//
// Usage: bench_export_slideshow [rounds (3)] [heights, e.g. 720,1080,2160 (all)]
//                               [peers, e.g. alone,melt,ges (all)]
#include <kerrow/audio_track.h>
#include <kerrow/export.h>
#include <kerrow/group.h>
#include <kerrow/media_list.h>
#include <kerrow/project.h>
#include <kerrow/settings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "media/media_encoder.h"
#include "platform/platform.h"

namespace {

constexpr int kFps = 25, kBitrateKbps = 8000;
constexpr int64_t kSecond = 1000000;
constexpr int64_t kSlide = 4 * kSecond, kStep = 3 * kSecond;  // 1 s cross-fades
constexpr int64_t kRawBytesMost = int64_t(3) << 30;          // the encode-alone input

struct Show {
    int w, h;
    int pictures;
    int64_t clip;  // µs
    int64_t ClipStart() const { return pictures * kStep; }
    int64_t Total() const { return ClipStart() + clip; }
    int Frames() const { return int(Total() * kFps / kSecond); }
    std::string Size() const { return std::to_string(w) + "x" + std::to_string(h); }
};

struct Files {
    std::string dir, music, clip;
    std::vector<std::string> pictures;
};

std::string Tool(const char *name) { return kwbench::FindTool(name); }

bool Ff(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {Tool("ffmpeg"), "-y", "-hide_banner", "-loglevel", "error", "-nostdin"};
    argv.insert(argv.end(), args.begin(), args.end());
    return kw::platform::RunProcess(argv) == 0;
}

// Seconds that `argv` ran, or -1 when it failed.
double Timed(const std::vector<std::string> &argv) {
    const int64_t t = kwbench::TimedRun(argv, kw::platform::MonotonicUs);
    return t < 0 ? -1 : t / 1e6;
}

bool MakeFiles(const Show &s, Files *f) {
    static const char *kSources[] = {"mandelbrot", "testsrc2", "gradients=seed=1", "smptehdbars",
                                     "cellauto=rule=30", "rgbtestsrc", "gradients=seed=5", "testsrc"};
    for (int i = 0; i < s.pictures; i++) {
        std::string src = kSources[i % 8];
        src.push_back(src.find('=') == std::string::npos ? '=' : ':');
        src.append("size=").append(s.Size());
        const std::string path = f->dir + "/pic" + std::to_string(i) + ".png";
        if (!Ff({"-f", "lavfi", "-i", src, "-frames:v", "1", path})) return false;
        f->pictures.push_back(path);
    }
    f->clip = f->dir + "/clip.mp4";
    f->music = f->dir + "/music.m4a";
    const std::string secs = std::to_string(s.clip / kSecond);
    return Ff({"-f", "lavfi", "-i", "testsrc2=size=" + s.Size() + ":rate=25:duration=" + secs, "-c:v", "libx264",
               "-preset", "veryfast", "-pix_fmt", "yuv420p", f->clip}) &&
           Ff({"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=44100:duration=" +
                                        std::to_string(s.Total() / kSecond + 2),
               "-ac", "2", "-c:a", "aac", f->music});
}

// ------------------------------------------------------------------ ours

void Rect(float r[4], float l, float t, float rr, float b) { r[0] = l, r[1] = t, r[2] = rr, r[3] = b; }

// One group per item; the element's own layer pans and zooms by its crop (4/3 at the
// far end) and fades in over the item before it. A fade on the group's own layer
// description would not be drawn: a group layer exists only with a move type.
bool AddItem(SlideContext *p, const Show &s, SlideMedia *m, int64_t start, int64_t end, int zoom) {
    FilterMoveParam group{}, layer{};
    Rect(layer.rt_show_start, 0, 0, float(s.w), float(s.h));
    Rect(layer.rt_show_end, 0, 0, float(s.w), float(s.h));
    const float cw = s.w / 8.0f, ch = s.h / 8.0f;
    if (zoom > 0) {
        Rect(layer.rt_clip_start, 0, 0, float(s.w), float(s.h));
        Rect(layer.rt_clip_end, cw, ch, s.w - cw, s.h - ch);
    } else if (zoom < 0) {
        Rect(layer.rt_clip_start, cw, ch, s.w - cw, s.h - ch);
        Rect(layer.rt_clip_end, 0, 0, float(s.w), float(s.h));
    }
    if (start > 0) {
        layer.fade_in = kSecond;
        layer.transparency_in = 100;
    }
    SlideGroup *g = apiCreateSlideGroup(p, start, end, &group);
    if (!g) return false;
    SlideElementTime t{};
    t.timeline_end = end - start;
    return apiAddSlideGroupElement(p, g, m, &t, &layer) == 1;
}

SlideContext *BuildOurs(const Show &s, const Files &f, const std::string &out) {
    SlideContext *p = apiCreateSlide();
    if (!p) return nullptr;
    apiSetFrameSize(p, s.w, s.h);
    apiSetPreviewFps(p, kFps);
    apiSetVideoBitrate(p, kBitrateKbps);
    apiSetVideoCodec(p, "libx264");
    apiSetX264Preset(p, "veryfast");
    apiSetAudioCodec(p, "aac");
    bool ok = true;
    for (int i = 0; i < s.pictures && ok; i++) {
        SlideMedia *m = apiAddMediaSource(p, f.pictures[i].c_str(), 0, 0);
        ok = m && AddItem(p, s, m, i * kStep, i * kStep + kSlide, i % 2 == 0 ? 1 : -1);
    }
    SlideMedia *clip = ok ? apiAddMediaSource(p, f.clip.c_str(), 0, 0) : nullptr;
    ok = clip && AddItem(p, s, clip, s.ClipStart(), s.Total(), 0) &&
         apiSetAudioBackgroundMuisc(p, f.music.c_str(), 0, 0) == 1 && apiSetOutPath(p, out.c_str()) == 1;
    if (!ok) {
        apiCloseMediaEditor(p);
        return nullptr;
    }
    return p;
}

double RunOurs(const Show &s, const Files &f, const std::string &out) {
    SlideContext *p = BuildOurs(s, f, out);
    if (!p) return -1;
    const int64_t t0 = kw::platform::MonotonicUs();
    const int r = apiEditMedia(p);
    const int64_t t1 = kw::platform::MonotonicUs();
    apiCloseMediaEditor(p);
    return r == 1 ? (t1 - t0) / 1e6 : -1;
}

// The options our export opens libx264 with, as ffmpeg arguments.
std::vector<std::string> OurX264Options(const Show &s, const std::string &dir) {
    std::vector<std::string> args;
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_FATAL);  // this encoder gets no frame: its close complains
    MediaEncoder *e = apiEncoderCreate();
    MediaEncoderSetOutPath(e, (dir + "/options.mp4").c_str());
    e->video_on = 1;
    e->src_width = s.w;
    e->src_height = s.h;
    apiEncoderSetOutputSize(e, s.w, s.h);
    apiEncoderSetFps(e, kFps);
    apiEncoderSetVideoCodec(e, "libx264");
    strcpy(e->preset, "veryfast");
    e->video_bitrate = kBitrateKbps * 1000;
    if (apiEncoderEncode(e) == 1) {
        AVDictionary *o = MediaEncoderStreamOptions(e, e->video_stream, e->video_ctx->codec);
        const AVDictionaryEntry *t = nullptr;
        while ((t = av_dict_get(o, "", t, AV_DICT_IGNORE_SUFFIX))) {
            args.push_back(std::string("-") + t->key);
            args.push_back(t->value);
        }
        av_dict_free(&o);
    }
    apiEncoderClose(e);
    av_log_set_level(level);
    return args;
}

// ------------------------------------------------------------------ the encoder alone

struct Raw {
    std::string path;
    int frames = 0;
};

// Our rendered frames as raw yuv420p: all of them, or the last ones that fit
// kRawBytesMost (read back looped), so that the input stays in the page cache.
Raw MakeRaw(const Show &s, const std::string &ours, const std::string &dir) {
    Raw raw;
    const int64_t frame_bytes = int64_t(s.w) * s.h * 3 / 2;
    raw.frames = int(std::min<int64_t>(s.Frames(), kRawBytesMost / frame_bytes));
    raw.path = dir + "/frames.yuv";
    const double from = double(s.Frames() - raw.frames) / kFps;
    if (!Ff({"-ss", std::to_string(from), "-i", ours, "-frames:v", std::to_string(raw.frames), "-f", "rawvideo",
             "-pix_fmt", "yuv420p", raw.path}))
        raw.frames = 0;
    return raw;
}

double RunAlone(const Show &s, const Files &f, const Raw &raw, const std::vector<std::string> &x264,
                const std::string &out) {
    const int loops = (s.Frames() + raw.frames - 1) / raw.frames - 1;
    std::vector<std::string> argv = {Tool("ffmpeg"), "-y", "-hide_banner", "-loglevel", "error", "-nostdin",
                                     "-stream_loop", std::to_string(loops), "-f", "rawvideo", "-pix_fmt",
                                     "yuv420p", "-s", s.Size(), "-r", std::to_string(kFps), "-i", raw.path,
                                     "-i", f.music, "-map", "0:v", "-map", "1:a", "-frames:v",
                                     std::to_string(s.Frames()), "-t", std::to_string(s.Total() / 1e6), "-c:v",
                                     "libx264"};
    argv.insert(argv.end(), x264.begin(), x264.end());
    for (const char *a : {"-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-ar", "44100", "-ac", "2"})
        argv.push_back(a);
    argv.push_back(out);
    return Timed(argv);
}

// ------------------------------------------------------------------ melt

std::string N(int64_t v) { return std::to_string(v); }

// Two alternating tracks of overlapping entries joined by dissolves (luma without a
// wipe file), always from the outgoing entry to the incoming one; music on a third.
std::string MeltXml(const Show &s, const Files &f) {
    const int slide = int(kSlide * kFps / kSecond), step = int(kStep * kFps / kSecond);
    const int clip = int(s.clip * kFps / kSecond), total = s.Frames();
    std::string x = "<?xml version=\"1.0\"?>\n<mlt>\n<profile width=\"" + N(s.w) + "\" height=\"" + N(s.h) +
                    "\" frame_rate_num=\"25\" frame_rate_den=\"1\" progressive=\"1\" sample_aspect_num=\"1\" "
                    "sample_aspect_den=\"1\" display_aspect_num=\"16\" display_aspect_den=\"9\" colorspace=\"709\"/>\n";
    const std::string whole = "0 0 " + N(s.w) + " " + N(s.h);
    const std::string zoomed = N(-s.w / 6) + " " + N(-s.h / 6) + " " + N(s.w * 4 / 3) + " " + N(s.h * 4 / 3);
    for (int i = 0; i < s.pictures; i++) {
        const std::string &a = i % 2 == 0 ? whole : zoomed, &b = i % 2 == 0 ? zoomed : whole;
        x += "<producer id=\"p" + N(i) + "\" in=\"0\" out=\"" + N(slide - 1) + "\"><property name=\"resource\">" +
             f.pictures[i] + "</property><filter><property name=\"mlt_service\">affine</property>"
             "<property name=\"transition.rect\">0=" + a + ";" + N(slide - 1) + "=" + b + "</property></filter>"
             "</producer>\n";
    }
    x += "<producer id=\"clip\" in=\"0\" out=\"" + N(clip - 1) + "\"><property name=\"resource\">" + f.clip +
         "</property></producer>\n<producer id=\"music\"><property name=\"resource\">" + f.music +
         "</property></producer>\n";
    std::string track[2] = {"<playlist id=\"v0\">", "<playlist id=\"v1\">"};
    int end[2] = {0, 0};
    for (int i = 0, at = 0; i <= s.pictures; i++, at += step) {
        const int k = i % 2, len = i < s.pictures ? slide : clip;
        if (at > end[k]) track[k] += "<blank length=\"" + N(at - end[k]) + "\"/>";
        track[k] += "<entry producer=\"" + (i < s.pictures ? "p" + N(i) : std::string("clip")) +
                    "\" in=\"0\" out=\"" + N(len - 1) + "\"/>";
        end[k] = at + len;
    }
    x += track[0] + "</playlist>\n" + track[1] + "</playlist>\n";
    x += "<playlist id=\"a0\"><entry producer=\"music\" in=\"0\" out=\"" + N(total - 1) + "\"/></playlist>\n";
    x += "<tractor id=\"show\"><multitrack><track producer=\"v0\"/><track producer=\"v1\"/>"
         "<track producer=\"a0\" hide=\"video\"/></multitrack>\n";
    for (int i = 1; i <= s.pictures; i++) {
        // The luma goes from a_track to b_track; "reverse" turns it round when the
        // incoming entry lies on track 0.
        const int in = i * step, out = in + slide - step - 1;
        x += "<transition in=\"" + N(in) + "\" out=\"" + N(out) +
             "\"><property name=\"mlt_service\">luma</property><property name=\"a_track\">0</property>"
             "<property name=\"b_track\">1</property><property name=\"reverse\">" + N(i % 2 == 0 ? 1 : 0) +
             "</property></transition>\n";
    }
    x += "<transition><property name=\"mlt_service\">mix</property><property name=\"a_track\">0</property>"
         "<property name=\"b_track\">2</property><property name=\"always_active\">1</property></transition>\n"
         "</tractor>\n</mlt>\n";
    return x;
}

double RunMelt(const std::string &xml, const std::string &out) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return Timed({Tool("melt"), "-quiet", xml, "-consumer", "avformat:" + out, "vcodec=libx264", "preset=veryfast",
                  "vb=" + N(kBitrateKbps) + "k", "g=25", "keyint_min=25", "acodec=aac", "ab=128k",
                  "real_time=-" + N(cores)});
}

// ------------------------------------------------------------------ ges-launch

// A GES project: the items overlap on one layer with automatic cross-fades; the
// pictures pan and zoom by key frames on their size and position; music on a second
// layer. (ges-launch's own command line cannot give key frames in this version.)
std::string GesXml(const Show &s, const Files &f) {
    auto uri = [](const std::string &p) { return "file://" + p; };
    auto ns = [](int64_t us) { return N(us * 1000); };
    std::string x = "<ges version='0.7'>\n<project properties='properties;' metadatas='metadatas;'>\n"
                    "<encoding-profiles>\n</encoding-profiles>\n<ressources>\n";
    std::vector<std::string> assets = f.pictures;
    assets.push_back(f.clip);
    assets.push_back(f.music);
    for (const std::string &a : assets)
        x += "<asset id='" + uri(a) + "' extractable-type-name='GESUriClip' properties='properties;' "
             "metadatas='metadatas;'/>\n";
    x += "</ressources>\n<timeline properties='properties, auto-transition=(boolean)true;' metadatas='metadatas;'>\n"
         "<track caps='audio/x-raw(ANY)' track-type='2' track-id='0' properties='properties, restriction-caps="
         "(string)&quot;audio/x-raw\\,\\ channels\\=\\(int\\)2\\,\\ rate\\=\\(int\\)44100&quot;;' "
         "metadatas='metadatas;'/>\n<track caps='video/x-raw(ANY)' track-type='4' track-id='1' "
         "properties='properties, restriction-caps=(string)&quot;video/x-raw\\,\\ width\\=\\(int\\)" + N(s.w) +
         "\\,\\ height\\=\\(int\\)" + N(s.h) + "\\,\\ framerate\\=\\(fraction\\)25/1&quot;;' "
         "metadatas='metadatas;'/>\n<layer priority='0' properties='properties, auto-transition=(boolean)true;' "
         "metadatas='metadatas;'>\n";
    auto key = [&](const char *prop, int64_t a, int64_t b) {
        return "<binding type='direct-absolute' source_type='interpolation' property='" + std::string(prop) +
               "' mode='1' track_id='1' values =' 0:" + N(a) + "  " + ns(kSlide) + ":" + N(b) + " '/>\n";
    };
    int id = 0;
    for (int i = 0; i <= s.pictures; i++) {
        const bool picture = i < s.pictures;
        const int64_t start = i * kStep, length = picture ? kSlide : s.clip;
        x += "<clip id='" + N(id++) + "' asset-id='" + uri(picture ? f.pictures[i] : f.clip) +
             "' type-name='GESUriClip' layer-priority='0' track-types='4' start='" + ns(start) + "' duration='" +
             ns(length) + "' inpoint='0' rate='0' properties='properties;' metadatas='metadatas;'>\n";
        if (picture) {
            const int64_t W = s.w, H = s.h, W2 = s.w * 4 / 3, H2 = s.h * 4 / 3;
            const bool in = i % 2 == 0;
            x += "<source track-id='1' properties='properties;' metadatas='metadatas;' "
                 "children-properties='properties;'>\n";
            x += key("width", in ? W : W2, in ? W2 : W) + key("height", in ? H : H2, in ? H2 : H) +
                 key("posx", in ? 0 : -W / 6, in ? -W / 6 : 0) + key("posy", in ? 0 : -H / 6, in ? -H / 6 : 0);
            x += "</source>\n";
        }
        x += "</clip>\n";
    }
    x += "</layer>\n<layer priority='1' properties='properties;' metadatas='metadatas;'>\n<clip id='" + N(id) +
         "' asset-id='" + uri(f.music) + "' type-name='GESUriClip' layer-priority='1' track-types='2' start='0' "
         "duration='" + ns(s.Total()) + "' inpoint='0' rate='0' properties='properties;' metadatas='metadatas;'>\n"
         "</clip>\n</layer>\n</timeline>\n</project>\n</ges>\n";
    return x;
}

double RunGes(const std::string &project, const std::string &out) {
    return Timed({Tool("ges-launch-1.0"), "--no-interactive", "-q", "-l", "file://" + project, "-o",
                  "file://" + out, "-f",
                  "video/quicktime,variant=iso:video/x-h264|element-properties,speed-preset=veryfast,bitrate=" +
                      N(kBitrateKbps) + ",key-int-max=25,threads=0:audio/mpeg,mpegversion=4"});
}

// ------------------------------------------------------------------ checks

// The picture at time t as 32 x 18 gray samples (empty when it cannot be read).
std::vector<uint8_t> Sample(const std::string &file, double t, const std::string &dir) {
    const std::string raw = dir + "/sample.gray";
    std::vector<uint8_t> v;
    if (!Ff({"-ss", std::to_string(t), "-i", file, "-frames:v", "1", "-vf", "scale=32:18", "-f", "rawvideo",
             "-pix_fmt", "gray", raw}))
        return v;
    std::ifstream in(raw, std::ios::binary);
    v.assign(std::istreambuf_iterator<char>(in), {});
    return v.size() == 32 * 18 ? v : std::vector<uint8_t>();
}

// Weights (a, b) of the least-squares fit m = a·A + b·B; false when A and B are alike.
bool Fit(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, const std::vector<uint8_t> &m, double *wa,
         double *wb) {
    double aa = 0, bb = 0, ab = 0, am = 0, bm = 0;
    for (size_t i = 0; i < m.size(); i++) {
        aa += double(a[i]) * a[i], bb += double(b[i]) * b[i], ab += double(a[i]) * b[i];
        am += double(a[i]) * m[i], bm += double(b[i]) * m[i];
    }
    const double det = aa * bb - ab * ab;
    if (std::fabs(det) < 1e-6 * aa * bb) return false;
    *wa = (am * bb - bm * ab) / det;
    *wb = (bm * aa - am * ab) / det;
    return true;
}

// The cross-fade into item `join` (1 and 2 cover both tracks of melt's show) shows both
// pictures and runs forward: fitted from the frames at the fade's two ends, the middle
// frame has both weights clearly above 0 (a cut leaves one near 0; a dissolve gives
// 0.5 and 0.5; ges-launch's darker compositing smaller ones), the outgoing picture
// weighs more at a quarter of the fade and the incoming one at three quarters.
bool FadeShowsBoth(const std::string &file, int join, const std::string &dir) {
    const double from = join * kStep / 1e6, to = from + 1.0;
    const auto a = Sample(file, from - 0.04, dir), b = Sample(file, to, dir);
    const auto q1 = Sample(file, from + 0.24, dir), m = Sample(file, from + 0.48, dir),
               q3 = Sample(file, from + 0.76, dir);
    if (a.empty() || b.empty() || q1.empty() || m.empty() || q3.empty()) return false;
    double wa, wb, a1, b1, a3, b3;
    if (!Fit(a, b, m, &wa, &wb) || !Fit(a, b, q1, &a1, &b1) || !Fit(a, b, q3, &a3, &b3)) return false;
    return wa > 0.15 && wb > 0.15 && a1 > b1 && b3 > a3;
}

int FrameCount(const std::string &file, const std::string &dir) {
    const std::string txt = dir + "/count.txt";
    if (kw::platform::RunProcess({Tool("ffprobe"), "-v", "error", "-select_streams", "v:0", "-count_packets",
                                  "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", "-o", txt, file}) != 0)
        return -1;
    std::ifstream in(txt);
    int n = -1;
    in >> n;
    return n;
}

double Median(std::vector<double> v) {
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return !(x > 0); }), v.end());
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ------------------------------------------------------------------ one size

struct Result {
    double vs_alone = -1, vs_melt = -1, vs_ges = -1, ours_fps = -1;
};

Result RunSize(const Show &s, int rounds, const std::string &peers, const std::string &root) {
    Result res;
    Files f;
    f.dir = root + "/" + N(s.h);
    if (!kw::platform::MakeDirs(f.dir) || !MakeFiles(s, &f)) {
        std::printf("%dp: could not make the inputs\n", s.h);
        return res;
    }
    const std::string ours = f.dir + "/ours.mp4", alone = f.dir + "/alone.mp4", melt = f.dir + "/melt.mp4",
                      ges = f.dir + "/ges.mp4", mlt = f.dir + "/show.mlt", xges = f.dir + "/show.xges";
    std::ofstream(mlt) << MeltXml(s, f);
    std::ofstream(xges) << GesXml(s, f);
    const std::vector<std::string> x264 = OurX264Options(s, f.dir);
    if (RunOurs(s, f, ours) < 0) {  // also the warm-up
        std::printf("%dp: apiEditMedia failed\n", s.h);
        return res;
    }
    const Raw raw = MakeRaw(s, ours, f.dir);
    if (raw.frames < 1) std::printf("%dp: could not read our frames back\n", s.h);

    auto want = [&](const char *peer) { return peers.find(peer) != std::string::npos; };
    std::vector<double> alone_r, melt_r, ges_r, ours_t;
    for (int r = 0; r < rounds; r++) {
        double t[4] = {-1, -1, -1, -1};  // ours, alone, melt, ges
        for (int k = 0; k < 4; k++) {
            switch ((k + r) % 4) {
            case 0: t[0] = RunOurs(s, f, ours); break;
            case 1: t[1] = want("alone") && raw.frames > 0 ? RunAlone(s, f, raw, x264, alone) : -1; break;
            case 2: t[2] = want("melt") ? RunMelt(mlt, melt) : -1; break;
            case 3: t[3] = want("ges") ? RunGes(xges, ges) : -1; break;
            }
        }
        std::printf("%dp round %d: ours %.2f s, encode alone %.2f s, melt %.2f s, ges-launch %.2f s\n", s.h, r + 1,
                    t[0], t[1], t[2], t[3]);
        std::fflush(stdout);
        if (t[0] <= 0) continue;
        ours_t.push_back(t[0]);
        alone_r.push_back(t[1] > 0 ? t[1] / t[0] : -1);
        melt_r.push_back(t[2] > 0 ? t[0] / t[2] : -1);
        ges_r.push_back(t[3] > 0 ? t[0] / t[3] : -1);
    }
    res.vs_alone = Median(alone_r);
    res.vs_melt = Median(melt_r);
    res.vs_ges = Median(ges_r);
    const double ours_s = Median(ours_t);
    res.ours_fps = ours_s > 0 ? s.Frames() / ours_s : -1;

    const struct {
        const char *name, *peer;  // peer: null for ours
        const std::string &file;
    } outputs[] = {{"ours", nullptr, ours}, {"melt", "melt", melt}, {"ges-launch", "ges", ges}};
    for (const auto &o : outputs) {
        if (o.peer && !want(o.peer)) continue;
        const bool fades = FadeShowsBoth(o.file, 1, f.dir) && FadeShowsBoth(o.file, 2, f.dir);
        std::printf("%dp %s: %d frames of %d; the first two cross-fades %s\n", s.h, o.name, FrameCount(o.file, f.dir),
                    s.Frames(), fades ? "show both pictures and run forward" : "do NOT show both pictures running forward");
    }
    std::printf("%dp encode alone read %d of our %d frames as raw yuv420p%s\n", s.h, raw.frames, s.Frames(),
                raw.frames < s.Frames() ? " (the last ones, looped)" : "");
    if (!getenv("KW_BENCH_KEEP")) kw::platform::RemoveTree(f.dir);
    return res;
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    const std::string heights = argc > 2 ? argv[2] : "720,1080,2160";
    const std::string peers = argc > 3 ? argv[3] : "alone,melt,ges";
    av_log_set_level(AV_LOG_ERROR);  // the engine's progress lines would drown the figures
    const std::string root = kw::platform::MakePrivateTempDir("kw-bench-export");
    if (root.empty()) return 1;
    const unsigned cores = std::thread::hardware_concurrency();
    std::printf("export_slideshow: pictures with pan/zoom and 1 s cross-fades, a clip, music; libx264 veryfast "
                "%d kb/s; %d rounds; %u cores\n", kBitrateKbps, rounds, cores);
    const Show shows[] = {{1280, 720, 8, 10 * kSecond}, {1920, 1080, 8, 10 * kSecond}, {3840, 2160, 4, 4 * kSecond}};
    std::vector<std::pair<const Show *, Result>> results;
    for (const Show &s : shows) {
        if (heights.find(std::to_string(s.h)) == std::string::npos) continue;
        std::printf("== %dp: %d pictures and a %lld s clip, %d frames\n", s.h, s.pictures,
                    static_cast<long long>(s.clip / kSecond), s.Frames());
        std::fflush(stdout);
        results.emplace_back(&s, RunSize(s, rounds, peers, root));
    }
    std::printf("== medians over %d rounds, %u cores (speed: above 1 ours is faster; time: below 1 ours is "
                "faster)\n", rounds, cores);
    for (const auto &[s, r] : results)
        std::printf("%5dp  ours %6.1f fps   speed ours/encode-alone %.2f   time ours/melt %.2f   "
                    "time ours/ges-launch %.2f\n", s->h, r.ours_fps, r.vs_alone, r.vs_melt, r.vs_ges);
    if (!getenv("KW_BENCH_KEEP")) kw::platform::RemoveTree(root);
    return 0;
}
