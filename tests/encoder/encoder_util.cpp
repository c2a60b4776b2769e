/*
 * Generates test pictures and sound and drives a whole encode with them. Configure turns Settings
 * into an encoder that the test starts itself; PushAndClose then feeds it picture and sound in
 * turn from one thread, signals the end of both streams and waits for the writers' flags before
 * closing. The brightness step and the tone onset are both placed in stream seconds, so a test can
 * compare them in the written file.
 */
#include "encoder_util.h"

#include "platform/platform.h"

#include <cmath>

namespace enctest {


// Returns an empty pointer when creation fails. An empty codec name skips its setter, leaving the
// encoder's own choice in place.
EncoderPtr Configure(const std::string &path, const Settings &s) {
    EncoderPtr enc(apiEncoderCreate());
    if (!enc) return enc;
    MediaEncoder *e = enc.get();
    MediaEncoderSetOutPath(e, path.c_str());
    if (s.video) {
        e->video_on = 1;
        e->src_width = s.width;
        e->src_height = s.height;
        apiEncoderSetOutputSize(e, s.width, s.height);
        apiEncoderSetFps(e, s.fps);
        e->video_bitrate = 1000000;
        apiEncoderSetVideoPktPushMode(e, s.mode);
        if (!s.vcodec.empty()) apiEncoderSetVideoCodec(e, s.vcodec.c_str());
        snprintf(e->preset, sizeof(e->preset), "%s", s.preset.c_str());
        e->key_frame_interval = s.key_interval;
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer cannot see how FFmpeg's frame threads hand pictures back
        // (FFmpeg is not instrumented): the encoders run on one thread under it.
        apiEncoderSetEnocdeThreads(e, 1);
#endif
    }
    if (s.audio) {
        apiEncoderSetAudioSrcContext(e, s.push_channels, s.push_rate);
        e->out_channels = s.out_channels;
        e->out_sample_rate = s.out_rate;
        e->audio_bitrate = s.audio_bitrate;
        if (!s.acodec.empty()) apiEncoderSetAudioCodec(e, s.acodec.c_str());
    }
    return enc;
}

std::vector<uint8_t> GrayBgra(int width, int height, uint8_t level) {
    std::vector<uint8_t> px(size_t(width) * height * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
        px[i] = px[i + 1] = px[i + 2] = level;
        px[i + 3] = 255;
    }
    return px;
}

// Time comes from the absolute sample index, so blocks pushed one after another join without a
// jump in the tone's phase.
std::vector<int16_t> TonePcm(int channels, int rate, int64_t first, int count, double onset_s) {
    std::vector<int16_t> pcm(size_t(count) * channels);
    for (int i = 0; i < count; ++i) {
        const double t = double(first + i) / rate;
        const int16_t v = t < onset_s ? 0 : int16_t(12000 * std::sin(2 * M_PI * 1000 * t));
        for (int c = 0; c < channels; ++c) pcm[size_t(i) * channels + c] = v;
    }
    return pcm;
}

bool WaitWriters(MediaEncoder *enc, int timeout_ms) {
    const int64_t end = kw::platform::MonotonicMs() + timeout_ms;
    while (kw::platform::MonotonicMs() < end) {
        // A stream that is off or whose thread never started counts as finished; otherwise the
        // wait would run to its timeout.
        const bool v = !enc->video_on || !enc->video_thread_started || enc->video_writer_finished.load();
        const bool a = !enc->audio_on || !enc->audio_thread_started || enc->audio_writer_finished.load();
        if (v && a) return true;
        kw::platform::SleepMs(2);
    }
    return false;
}

int PushAndClose(EncoderPtr &enc, const Settings &s, int frames, double step_s, double onset_s) {
    MediaEncoder *e = enc.get();
    const auto dark = GrayBgra(s.width, s.height, 30);
    const auto bright = GrayBgra(s.width, s.height, 220);
    int result = 1;
    int64_t samples_done = 0;
    for (int i = 0; i < frames && result == 1; ++i) {
        // Computed from the index, so rounding does not add up: at 29.97 fps frames 1 and 3 get 33
        // and 100 ms.
        const int64_t t = int64_t(std::llround(i * 1000.0 / s.fps));
        if (s.video) {
            // At 25 fps with a step at 1.0 s, frame 24 (0.96 s) is dark and frame 25 the first
            // bright one.
            const auto &px = (i / s.fps) < step_s ? dark : bright;
            VideoFrameBuffer f{SLIDE_PIX_BGRA, s.width, s.height, s.width * 4, const_cast<uint8_t *>(px.data()),
                               int32_t(px.size()), 0};
            int r = apiEncoderPushVideo(e, &f, t);
            if (r < 1) result = r;
        }
        if (s.audio && result == 1) {
            // Rounds the running total, not the block: 44100 Hz at 29.97 fps gives 1471 samples,
            // then 1472, keeping sound level with picture.
            const int64_t until = int64_t(std::llround((i + 1) * double(s.push_rate) / s.fps));
            auto pcm = TonePcm(s.push_channels, s.push_rate, samples_done, int(until - samples_done), onset_s);
            samples_done = until;
            AudioSampleBuffer b{reinterpret_cast<uint8_t *>(pcm.data()), int32_t(pcm.size() * 2), 0};
            int r = apiEncoderPushAudio(e, &b);
            if (r < 1) result = r;
        }
    }
    // Reached after a failed push too, so that the writers are still told to end.
    apiEncodePushVideoTrailer(e);
    apiEncodePushAudioTrailer(e);
    // A timeout overrides even an earlier push error.
    if (!WaitWriters(e)) result = -999;
    // Ownership is given up here, so the caller's pointer is empty afterwards and its deleter does
    // not close again.
    apiEncoderClose(enc.release());
    return result;
}

}  // namespace enctest
