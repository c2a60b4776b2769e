// Encoder throughput against the ffmpeg tool on the same input in the same run:
// 300 frames of 1280x720 BGRA pushed into libx264 ("veryfast" option set) with AAC
// into mp4, in packet mode 1 (picture queue) and packet mode 2 (frame slots), against
// ffmpeg encoding the same raw frames and PCM from files with the options our libx264
// receives and the same thread count. Prints frames per second of each and the ratio
// ours / ffmpeg (above 1: ours is faster).
#include "media/media_encoder.h"
#include "platform/platform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// kFrames must stay a multiple of kDistinct, because the peer repeats its input file a whole
// number of times. RunPeer also has the thread count and the frame rate as the literals "4" and
// "25", which must follow kThreads and kFps.
constexpr int kW = 1280, kH = 720, kFrames = 300, kDistinct = 30, kRate = 44100, kThreads = 4;
constexpr double kFps = 25.0;

// Makes 30 different pictures, about 110 MB together, which the runs repeat in a cycle. They are
// built before any timing, so their cost stays out of the results.
std::vector<std::vector<uint8_t>> MakeFrames() {
    std::vector<std::vector<uint8_t>> frames(kDistinct, std::vector<uint8_t>(size_t(kW) * kH * 4));
    for (int f = 0; f < kDistinct; ++f) {
        uint8_t *p = frames[f].data();
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x, p += 4) {
                // The casts wrap at 256 on purpose and give repeating gradients. The f terms move
                // them from picture to picture, this one by 8 pixels each time, so the encoder has
                // motion to code.
                p[0] = uint8_t(x + f * 8);
                p[1] = uint8_t(y * 2 - f * 4);
                p[2] = uint8_t((x ^ y) + f);
                p[3] = 255;
            }
    }
    return frames;
}

// Interleaved stereo with the same 440 Hz tone in both channels. The length matches the video: 300
// / 25 * 44100 = 529200 samples per channel, 12 s.
std::vector<int16_t> MakePcm() {
    const int samples = int(kFrames / kFps * kRate);
    std::vector<int16_t> pcm(size_t(samples) * 2);
    for (int i = 0; i < samples; ++i)
        pcm[2 * i] = pcm[2 * i + 1] = int16_t(9000 * std::sin(2 * M_PI * 440 * i / kRate));
    return pcm;
}

bool WriteAll(const std::string &path, const void *data, size_t size) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data, 1, size, f) == size;
    // The file is closed even after a short write, and the result of fclose counts too, since
    // buffered data may fail to reach the disk only then.
    return fclose(f) == 0 && ok;
}

// Sets up an encoder but does not start it; that is the task of apiEncoderEncode in RunOurs. The
// caller owns the result and closes it. The bitrates, codecs and sizes must agree with the
// arguments of RunPeer for the ratio to mean anything.
MediaEncoder *Configure(const std::string &path, int mode) {
    MediaEncoder *e = apiEncoderCreate();
    MediaEncoderSetOutPath(e, path.c_str());
    e->video_on = 1;
    e->src_width = kW;
    e->src_height = kH;
    apiEncoderSetOutputSize(e, kW, kH);
    apiEncoderSetFps(e, kFps);
    e->video_bitrate = 4000000;
    apiEncoderSetVideoCodec(e, "h264");
    strcpy(e->preset, "veryfast");
    apiEncoderSetVideoPktPushMode(e, mode);  // 1 as the export driver does, 2 with hardware encoding
    apiEncoderSetEnocdeThreads(e, kThreads);
    apiEncoderSetAudioSrcContext(e, 2, kRate);
    e->audio_bitrate = 128000;
    e->audio_follow_video.store(0);
    apiEncoderSetAudioCodec(e, "aac");
    return e;
}

// Seconds to encode everything through the encoder, or -1.
double RunOurs(const std::string &path, int mode, const std::vector<std::vector<uint8_t>> &frames,
               const std::vector<int16_t> &pcm, std::vector<std::string> *x264_args) {
    MediaEncoder *e = Configure(path, mode);
    // Configuration is not timed, but starting the encoder is.
    const int64_t t0 = kw::platform::MonotonicUs();
    if (apiEncoderEncode(e) != 1) {
        apiEncoderClose(e);
        return -1;
    }
    // Read only after the encoder has started, since the call needs the stream and the codec
    // context. Only the warm-up run passes a vector, so this work does not enter the measured
    // runs.
    if (x264_args) {
        // The options our libx264 was opened with, for the peer.
        AVDictionary *o = MediaEncoderStreamOptions(e, e->video_stream, e->video_ctx->codec);
        const AVDictionaryEntry *t = nullptr;
        // Passing the previous entry back makes av_dict_get step to the next one, until it gives
        // null. Each option becomes a pair such as "-key" and "value", ready for the ffmpeg
        // command line.
        while ((t = av_dict_get(o, "", t, AV_DICT_IGNORE_SUFFIX))) {
            x264_args->push_back(std::string("-") + t->key);
            x264_args->push_back(t->value);
        }
        av_dict_free(&o);
    }
    // Audio is pushed from its own thread while this one pushes the video. The lambda holds
    // references to e and pcm, so the thread must be joined before the encoder is closed.
    std::thread audio([&] {
        // 1764 samples per channel are 40 ms at 44100 Hz, as long as one video frame. A sample
        // pair takes 4 bytes, hence n * 4 below.
        const int chunk = 1764;
        for (size_t i = 0; i < pcm.size() / 2; i += chunk) {
            const int n = int(std::min<size_t>(chunk, pcm.size() / 2 - i));
            AudioSampleBuffer b{reinterpret_cast<uint8_t *>(const_cast<int16_t *>(pcm.data() + 2 * i)), n * 4, 0};
            if (apiEncoderPushAudio(e, &b) != 1) break;
        }
        apiEncodePushAudioTrailer(e);
    });
    bool ok = true;
    for (int i = 0; i < kFrames && ok; ++i) {
        const auto &px = frames[i % kDistinct];
        VideoFrameBuffer f{SLIDE_PIX_BGRA, kW, kH, kW * 4, const_cast<uint8_t *>(px.data()), int32_t(px.size()), 0};
        // The time stamp is in milliseconds: frame 1 gets 40 and frame 25 gets 1000.
        ok = apiEncoderPushVideo(e, &f, int64_t(std::llround(i * 1000 / kFps))) == 1;
    }
    // The order matters: both trailers are pushed, then both writers are waited for, and only then
    // is the encoder closed. The wait belongs to the measured time, because pushed frames may
    // still be queued when the last push returns.
    apiEncodePushVideoTrailer(e);
    audio.join();
    while (!(e->video_writer_finished.load() && e->audio_writer_finished.load())) kw::platform::SleepMs(1);
    apiEncoderClose(e);
    const int64_t t1 = kw::platform::MonotonicUs();
    return ok ? (t1 - t0) / 1e6 : -1;
}

// Seconds for ffmpeg to encode the same input, or -1. -stream_loop counts the repeats after the
// first pass: 300 / 30 - 1 = 9, so the 30 stored pictures are read ten times.
double RunPeer(const std::string &frames, const std::string &pcm, const std::string &out,
               const std::vector<std::string> &x264) {
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-y", "-hide_banner", "-loglevel", "error",
                                     "-stream_loop", std::to_string(kFrames / kDistinct - 1), "-f", "rawvideo",
                                     "-pix_fmt", "bgra", "-s", std::to_string(kW) + "x" + std::to_string(kH), "-r",
                                     "25", "-i", frames, "-f", "s16le", "-ar", std::to_string(kRate), "-ac", "2",
                                     "-i", pcm, "-frames:v", std::to_string(kFrames), "-c:v", "libx264"};
    // Options act on the file named after them, so these come after both inputs and before the
    // output path. The -threads below thus sets the encoder's threads and not those of an input.
    argv.insert(argv.end(), x264.begin(), x264.end());
    for (const char *a : {"-threads", "4", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-shortest"})
        argv.push_back(a);
    argv.push_back(out);
    const int64_t t0 = kw::platform::MonotonicUs();
    int status = kw::platform::RunProcess(argv);
    const int64_t t1 = kw::platform::MonotonicUs();
    return status == 0 ? (t1 - t0) / 1e6 : -1;
}

}  // namespace

int main() {
    const std::string dir = kw::platform::MakePrivateTempDir("kw-bench-enc");
    if (dir.empty()) return 1;
    const auto frames = MakeFrames();
    const auto pcm = MakePcm();
    std::vector<uint8_t> raw;
    raw.reserve(size_t(kW) * kH * 4 * kDistinct);
    // Raw video has no headers: the pictures lie end to end, and ffmpeg splits them by the size
    // and pixel format on its command line.
    for (auto &f : frames) raw.insert(raw.end(), f.begin(), f.end());
    const std::string raw_path = dir + "/frames.bgra", pcm_path = dir + "/audio.s16";
    if (!WriteAll(raw_path, raw.data(), raw.size()) || !WriteAll(pcm_path, pcm.data(), pcm.size() * 2)) return 1;

    std::vector<std::string> x264;
    RunOurs(dir + "/warm.mp4", 1, frames, pcm, &x264);  // warm up and read the options
    // Indexed by push mode, so slot 0 stays unused. The start value 1e30 is larger than any real
    // time, so the first run replaces it.
    double ours[3] = {0, 1e30, 1e30}, peer = 1e30;
    for (int run = 0; run < 3; ++run) {
        // Both modes and the peer run in each round, so a change in machine load touches all
        // three.
        for (int mode : {1, 2}) {
            double o = RunOurs(dir + "/ours.mp4", mode, frames, pcm, nullptr);
            if (o < 0) {
                std::fprintf(stderr, "encoder_push: our run in mode %d failed\n", mode);
                kw::platform::RemoveTree(dir);
                return 1;
            }
            ours[mode] = std::min(ours[mode], o);
        }
        double p = RunPeer(raw_path, pcm_path, dir + "/peer.mp4", x264);
        if (p < 0) {
            std::fprintf(stderr, "encoder_push: the ffmpeg run failed\n");
            kw::platform::RemoveTree(dir);
            return 1;
        }
        peer = std::min(peer, p);
    }
    std::printf("cores %u\n", std::thread::hardware_concurrency());
    // The ratio divides times, peer by ours: 3 s against 2 s gives 1.50, the same as dividing our
    // fps by theirs.
    for (int mode : {1, 2})
        std::printf("encoder push mode %d, 300x1280x720 BGRA libx264 veryfast + AAC, %d threads: ours %.1f fps   "
                    "ffmpeg %.1f fps   ratio %.2f\n",
                    mode, kThreads, kFrames / ours[mode], kFrames / peer, peer / ours[mode]);
    kw::platform::RemoveTree(dir);
    return 0;
}
