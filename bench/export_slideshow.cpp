// Export throughput on a 1080p slideshow: ten pictures with pan and zoom and cross-fades,
// one video clip and music, rendered by apiEditMedia with libx264 "veryfast", against
// (a) the ffmpeg tool encoding the same number of raw frames alone with the same
// settings (the encoder-alone limit) and (b) melt rendering the same show from an MLT
// XML file. Prints frames per second of each and the ratios (above 1: ours is faster).
#include <kerrow/audio_track.h>
#include <kerrow/export.h>
#include <kerrow/group.h>
#include <kerrow/media_list.h>
#include <kerrow/project.h>
#include <kerrow/settings.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

constexpr int kW = 1920, kH = 1080, kPictures = 10, kFps = 25, kBitrateKbps = 8000;
constexpr int64_t kSecond = 1000000;
// Each slide lasts 3 s and the next starts after 2 s, so neighbours overlap for kSlide - kStep = 1
// s. The fade lengths in AddSlide and the transitions in MeltXml rest on this overlap.
constexpr int64_t kSlide = 3 * kSecond, kStep = 2 * kSecond, kClip = 5 * kSecond;  // 1 s cross-fades

// Runs ffmpeg with the common options in front and tells whether it exited with 0. -y lets it
// overwrite a file, and -nostdin keeps it from reading the terminal.
bool Ff(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-nostdin"};
    argv.insert(argv.end(), args.begin(), args.end());
    return kw::platform::RunProcess(argv) == 0;
}

double Seconds(int64_t start_ms) { return (kw::platform::MonotonicMs() - start_ms) / 1000.0; }

void Rect(float r[4], float l, float t, float rr, float b) { r[0] = l, r[1] = t, r[2] = rr, r[3] = b; }

// Puts one full-frame medium on the timeline from start to end, in a group of its own that carries
// the fades, while the layer inside carries the zoom. False when the group or the element cannot
// be made.
bool AddSlide(SlideContext *p, SlideMedia *m, int64_t start, int64_t end, bool zoom_in) {
    FilterMoveParam group{}, layer{};
    // The first slide has nothing before it to fade from. Each later one fades in during the
    // second in which the slide before it fades out.
    group.fade_in = start > 0 ? kSecond : 0;
    group.fade_out = kSecond;
    group.transparency_in = group.transparency_out = 100;
    Rect(group.rt_show_start, 0, 0, kW, kH);
    Rect(group.rt_show_end, 0, 0, kW, kH);
    Rect(layer.rt_show_start, 0, 0, kW, kH);
    Rect(layer.rt_show_end, 0, 0, kW, kH);
    // The inner rectangle runs from 240,135 to 1680,945, which is 1440x810. It keeps the 16:9
    // shape and the centre, so the picture is enlarged up to 1920 / 1440 = 1.33 times without
    // distortion.
    if (m && zoom_in) {
        Rect(layer.rt_clip_start, 0, 0, kW, kH);
        Rect(layer.rt_clip_end, 240, 135, kW - 240, kH - 135);
    } else if (m) {
        Rect(layer.rt_clip_start, 240, 135, kW - 240, kH - 135);
        Rect(layer.rt_clip_end, 0, 0, kW, kH);
    }
    SlideGroup *g = apiCreateSlideGroup(p, start, end, &group);
    if (!g) return false;
    SlideElementTime t{};
    // Element times count from the start of the group, not of the show: a slide from 2 s to 5 s
    // gets 0 to 3000000.
    t.timeline_end = end - start;
    return apiAddSlideGroupElement(p, g, m, &t, &layer) == 1;
}

// Builds the same show as main does through our API, with the same order, lengths and overlaps,
// but counted in frames. Changes to the timeline in main must be repeated here.
std::string MeltXml(const std::string &dir) {
    // One track of pictures and the clip with luma mixes of 25 frames; the pictures
    // zoom with the affine filter; music on a second track.
    std::string x = "<?xml version=\"1.0\"?>\n<mlt>\n";
    x += "<profile width=\"1920\" height=\"1080\" frame_rate_num=\"25\" frame_rate_den=\"1\" progressive=\"1\" "
         "sample_aspect_num=\"1\" sample_aspect_den=\"1\" display_aspect_num=\"16\" display_aspect_den=\"9\" "
         "colorspace=\"709\"/>\n";
    // One frame at 25 fps lasts 40000 µs, so a slide has 75 frames and the clip 125. The in and
    // out points of MLT are both inclusive, hence the - 1 wherever an out is written: 0 to 74 is
    // 75 frames.
    const int slide_frames = int(kSlide / 40000), clip_frames = int(kClip / 40000);
    for (int i = 0; i < kPictures; i++) {
        x += "<producer id=\"p" + std::to_string(i) + "\" in=\"0\" out=\"" + std::to_string(slide_frames - 1) +
             "\"><property name=\"resource\">" + dir + "/pic" + std::to_string(i) + ".png</property>";
        // Even pictures grow from the full frame to 2400x1350 and odd ones shrink back. The offset
        // is half of the excess, (2400 - 1920) / 2 = 240 and (1350 - 1080) / 2 = 135, which keeps
        // the picture centred.
        const std::string a = i % 2 == 0 ? "0 0 1920 1080" : "-240 -135 2400 1350";
        const std::string b = i % 2 == 0 ? "-240 -135 2400 1350" : "0 0 1920 1080";
        x += "<filter><property name=\"mlt_service\">affine</property><property name=\"transition.rect\">0=" + a +
             ";" + std::to_string(slide_frames - 1) + "=" + b + "</property></filter></producer>\n";
    }
    x += "<producer id=\"clip\" in=\"0\" out=\"" + std::to_string(clip_frames - 1) + "\"><property name=\"resource\">" +
         dir + "/clip.mp4</property></producer>\n";
    x += "<producer id=\"music\"><property name=\"resource\">" + dir + "/music.m4a</property></producer>\n";
    // Cross-fades as overlapping entries on two alternating tracks with luma transitions.
    std::string t0 = "<playlist id=\"v0\">", t1 = "<playlist id=\"v1\">";
    const int step = int(kStep / 40000);
    int64_t at = 0;
    std::string *tracks[2] = {&t0, &t1};
    // The first free frame on each track. An entry that starts later needs a blank before it,
    // because playlist entries follow each other directly.
    int64_t ends[2] = {0, 0};
    for (int i = 0; i <= kPictures; i++) {
        const int k = i % 2;
        const int64_t len = i < kPictures ? slide_frames : clip_frames;
        // Traced: picture 0 fills frames 0 to 74 of the first track. Picture 1 starts at 50 on the
        // second, after a blank of 50. Picture 2 starts at 100 on the first, after a blank of 100
        // - 75 = 25.
        if (at > ends[k]) *tracks[k] += "<blank length=\"" + std::to_string(at - ends[k]) + "\"/>";
        std::string id = "clip";
        if (i < kPictures) {
            id = "p";
            id += std::to_string(i);
        }
        *tracks[k] += "<entry producer=\"" + id + "\" in=\"0\" out=\"" + std::to_string(len - 1) + "\"/>";
        ends[k] = at + len;
        at += step;
    }
    t0 += "</playlist>\n";
    t1 += "</playlist>\n";
    x += t0 + t1;
    // The loop leaves at one step past the start of the clip, so the step is taken off again: 550
    // + 125 - 50 - 1 = 624, the last of 625 frames. The music thus stops together with the
    // picture.
    x += "<playlist id=\"a0\"><entry producer=\"music\" in=\"0\" out=\"" + std::to_string(at + clip_frames - step - 1) +
         "\"/></playlist>\n";
    x += "<tractor id=\"show\"><multitrack><track producer=\"v0\"/><track producer=\"v1\"/>"
         "<track producer=\"a0\" hide=\"video\"/></multitrack>\n";
    // One transition for each overlap, including the one into the clip. For i = 1 it covers frames
    // 50 to 74, the 25 frames in which both tracks have a picture.
    for (int i = 1; i <= kPictures; i++) {
        const int64_t in = int64_t(i) * step, out = in + slide_frames - step - 1;
        // a is the track of the outgoing entry and b that of the incoming one. They swap each
        // time, and reverse is set when the incoming entry is on the lower track, as for i = 2.
        const int a = (i - 1) % 2, b = i % 2;
        x += "<transition in=\"" + std::to_string(in) + "\" out=\"" + std::to_string(out) +
             "\"><property name=\"mlt_service\">luma</property><property name=\"a_track\">" + std::to_string(a) +
             "</property><property name=\"b_track\">" + std::to_string(b) +
             "</property><property name=\"reverse\">" + std::to_string(a > b ? 1 : 0) + "</property></transition>\n";
    }
    // Mixes the sound of the music track, number 2, into track 0 for the whole show.
    x += "<transition><property name=\"mlt_service\">mix</property><property name=\"a_track\">0</property>"
         "<property name=\"b_track\">2</property><property name=\"always_active\">1</property></transition>\n";
    x += "</tractor>\n</mlt>\n";
    return x;
}

}  // namespace

int main() {
    // A writable array and not a pointer to the literal, because mkdtemp replaces the X characters
    // in place with the name it made.
    char tmpl[] = KW_BENCH_BUILD_DIR "/bench-export-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string d = tmpl;
    const unsigned cores = std::thread::hardware_concurrency();
    std::printf("export_slideshow: 1080p, %d pictures with pan/zoom and cross-fades, a clip, music; %u cores\n",
                kPictures, cores);
    const char *sources[] = {"mandelbrot", "testsrc2", "gradients=seed=1", "cellauto=rule=30", "life=mold=10",
                             "smptehdbars", "gradients=seed=5", "mandelbrot=start_scale=1", "rgbtestsrc", "testsrc"};
    for (int i = 0; i < kPictures; i++) {
        std::string src = sources[i];
        // A source that already has an option takes the size after a colon, the others after an
        // equals sign: "gradients=seed=1:size=1920x1080" but "testsrc2=size=1920x1080".
        src += (src.find('=') == std::string::npos ? "=" : ":");
        src += "size=1920x1080";
        if (!Ff({"-f", "lavfi", "-i", src, "-frames:v", "1", d + "/pic" + std::to_string(i) + ".png"})) {
            std::printf("could not make picture %d\n", i);
            return 1;
        }
    }
    // The clip is exactly kClip long. The music lasts 30 s, longer than the show of 25 s, so it
    // covers the whole of it.
    if (!Ff({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=5", "-c:v", "libx264", "-preset",
             "veryfast", "-pix_fmt", "yuv420p", d + "/clip.mp4"}) ||
        !Ff({"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=44100:duration=30", "-ac", "2", "-c:a", "aac",
             d + "/music.m4a"})) {
        std::printf("could not make the clip or the music\n");
        return 1;
    }

    // Ours.
    SlideContext *p = apiCreateSlide();
    apiSetFrameSize(p, kW, kH);
    apiSetPreviewFps(p, kFps);
    apiSetVideoBitrate(p, kBitrateKbps);
    apiSetVideoCodec(p, "libx264");
    apiSetX264Preset(p, "veryfast");
    apiSetAudioCodec(p, "aac");
    int64_t at = 0;
    for (int i = 0; i < kPictures; i++) {
        SlideMedia *m = apiAddMediaSource(p, (d + "/pic" + std::to_string(i) + ".png").c_str(), 0, 0);
        // Even pictures zoom in and odd ones out, the same alternation as in MeltXml.
        if (!m || !AddSlide(p, m, at, at + kSlide, i % 2 == 0)) return 1;
        at += kStep;
    }
    SlideMedia *clip = apiAddMediaSource(p, (d + "/clip.mp4").c_str(), 0, 0);
    // After ten steps at is 20 s, so the clip runs from 20 s to 25 s and overlaps the end of the
    // last picture, which lasts until 21 s.
    if (!clip || !AddSlide(p, clip, at, at + kClip, false)) return 1;
    apiSetAudioBackgroundMuisc(p, (d + "/music.m4a").c_str(), 0, 0);
    const std::string ours_out = d + "/ours.mp4";
    apiSetOutPath(p, ours_out.c_str());
    // 25 s * 25 fps = 625 frames. All three rates are worked out from this count.
    const int64_t frames = (at + kClip) * kFps / kSecond;
    // Only the export itself is timed; adding the media and building the groups is done by now.
    int64_t t0 = kw::platform::MonotonicMs();
    const int r = apiEditMedia(p);
    const double ours_s = Seconds(t0);
    // Closed before the result is looked at, so the project is released on both paths.
    apiCloseMediaEditor(p);
    if (r != 1) {
        std::printf("apiEditMedia failed: %d\n", r);
        return 1;
    }

    // (a) the ffmpeg tool encoding raw frames of the show alone: 25 frames of our output,
    // looped to the same count, with the same codec settings and audio.
    const std::string raw = d + "/frames.raw";
    // Decoded before the clock starts, so that the timed run reads raw pixels and spends its time
    // on encoding. The 25 frames take 1920 * 1080 * 4 * 25 bytes, about 207 MB.
    Ff({"-i", ours_out, "-frames:v", "25", "-f", "rawvideo", "-pix_fmt", "bgra", raw});
    // The count of repeats after the first pass: 625 / 25 - 1 = 24, which gives 25 passes of 25
    // frames.
    const std::string loops = std::to_string(frames / 25 - 1);
    t0 = kw::platform::MonotonicMs();
    // -shortest ends the output with the looped video at 25 s, since the music would go on to 30
    // s.
    const bool a_ok = Ff({"-stream_loop", loops, "-f", "rawvideo", "-pix_fmt", "bgra", "-s", "1920x1080", "-r", "25",
                          "-i", raw, "-i", d + "/music.m4a", "-map", "0:v", "-map", "1:a", "-shortest", "-c:v",
                          "libx264", "-preset", "veryfast", "-b:v", std::to_string(kBitrateKbps) + "k", "-pix_fmt",
                          "yuv420p", "-c:a", "aac", d + "/alone.mp4"});
    const double alone_s = Seconds(t0);

    // (b) melt from an MLT XML file.
    const std::string xml = d + "/show.mlt";
    const std::string text = MeltXml(d);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before melt opens it.
    std::ofstream(xml) << text;
    t0 = kw::platform::MonotonicMs();
    // A negative real_time tells MLT to render with that many threads and drop no frames; a
    // positive one could skip frames and make melt look faster than it is.
    const int melt_status = kw::platform::RunProcess({"/usr/bin/melt", "-quiet", xml, "-consumer", "avformat:" + d + "/melt.mp4",
                                           "vcodec=libx264", "preset=veryfast", "vb=" + std::to_string(kBitrateKbps) + "k",
                                           "acodec=aac", "real_time=-" + std::to_string(cores)});
    const double melt_s = Seconds(t0);

    const double ours_fps = frames / ours_s;
    std::printf("ours:                 %6.1f fps (%lld frames in %.2f s)\n", ours_fps, (long long)frames, ours_s);
    // A failed comparison only replaces its own line of output. Our result is printed anyway, so
    // the benchmark is still of use on a machine without melt.
    if (a_ok) {
        const double alone_fps = frames / alone_s;
        std::printf("ffmpeg encode alone:  %6.1f fps; ours / encode-alone = %.2f\n", alone_fps, ours_fps / alone_fps);
    } else {
        std::printf("ffmpeg encode alone: failed\n");
    }
    if (melt_status == 0) {
        const double melt_fps = frames / melt_s;
        std::printf("melt:                 %6.1f fps; ours / melt = %.2f\n", melt_fps, ours_fps / melt_fps);
    } else {
        std::printf("melt: failed (run melt %s by hand to see why)\n", xml.c_str());
    }
    std::filesystem::remove_all(d);
    return 0;
}
