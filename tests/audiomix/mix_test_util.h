// Helpers of the mixing tests: a project whose audio thread pushes to an encoder
// (an audio-only ".wav"), and measurements of what ffmpeg decodes from the file.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "common/common.h"
#include "common/sync.h"
#include "media/media_encoder.h"
#include "platform/poll.h"
#include "slide/audio_dispatch.h"
#include "slide/slide_context.h"
#include "support/handles.h"
#include "support/support.h"
#include "support/wait.h"

namespace mixtest {

using kwtest::Kind;

// ffmpeg's decode of a file as mono 16-bit at 44100 Hz.
inline std::vector<int16_t> DecodeMono(const std::string &path) {
    auto r = kwtest::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path, "-ac", "1", "-ar", "44100",
                          "-f", "s16le", "-c:a", "pcm_s16le", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<int16_t> s(r.out.size() / 2);
    std::memcpy(s.data(), r.out.data(), s.size() * 2);
    return s;
}

// Seconds from the first to the last sample above `level`.
inline double AudibleSeconds(const std::vector<int16_t> &s, int level = 1000) {
    size_t first = s.size(), last = 0;
    for (size_t i = 0; i < s.size(); ++i)
        if (std::abs(int(s[i])) > level) {
            if (first == s.size()) first = i;
            last = i;
        }
    return first == s.size() ? 0.0 : double(last - first + 1) / 44100;
}

// Seconds from the start to the last sample above `level`.
inline double AudibleUntil(const std::vector<int16_t> &s, int level = 1000) {
    for (size_t i = s.size(); i-- > 0;)
        if (std::abs(int(s[i])) > level) return double(i + 1) / 44100;
    return 0.0;
}

// Frequency from the rising zero crossings of s[from, to).
inline double Frequency(const std::vector<int16_t> &s, size_t from, size_t to) {
    int crossings = 0;
    size_t first = 0, last = 0;
    for (size_t i = from + 1; i < to && i < s.size(); ++i)
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    return crossings < 2 ? 0.0 : (crossings - 1) * 44100.0 / double(last - first);
}

inline double Rms(const std::vector<int16_t> &s, size_t from, size_t to) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = from; i < to && i < s.size(); ++i, ++n) sum += double(s[i]) * s[i];
    return n ? std::sqrt(sum / n) : 0.0;
}

// A project (44100 Hz stereo unless given, no groups) and an audio-only ".wav"
// encoder on it.
struct Export {
    kwtest::ProjectHandle project = kwtest::NewProject();
    std::string path;
    int channels, rate;

    explicit Export(const std::string &out, int ch = 2, int hz = 44100) : path(out), channels(ch), rate(hz) {
        SlideContext *ctx = project.get();
        ctx->audio_channels = ch;
        ctx->audio_samples = hz;
        ctx->audio_only_output = 1;
    }
    AudioMedia *Add(const std::string &fixture, int64_t ts = 0, int64_t te = 0, int type = AUDIO_TRACK_NORMAL) {
        AudioMedia *t = apiAddAudioMedia2(project.get(), kwtest::Fixture(fixture).c_str(), ts, te, type);
        EXPECT_NE(t, nullptr) << fixture;
        if (t) t->keep_pitch.store(0);
        return t;
    }
    // Runs the audio thread to the end of `total` µs into the file: 1, or what failed.
    int Run(int64_t total) {
        SlideContext *ctx = project.get();
        ctx->totaltime.store(total);
        MediaEncoder *enc = apiEncoderCreate();
        if (!enc) return -1;
        MediaEncoderSetOutPath(enc, path.c_str());
        apiEncoderSetAudioSrcContext(enc, channels, rate);
        enc->out_channels = channels;
        enc->out_sample_rate = rate;
        if (apiEncoderEncode(enc) != 1) {
            apiEncoderClose(enc);
            return -2;
        }
        ctx->encoder = enc;
        const int started = SlideStartAudioDispatch(ctx);
        if (started == 1)
            kw::platform::PollUntil([&] { return ctx->audio_dispatch_over.load() == 1; }, 5, 120000);
        SlideJoinThread(ctx->audio_dispatch_pid);
        // As the export does: the writers finish what was pushed before the close.
        kw::platform::PollUntil([&] { return enc->audio_writer_finished.load() != 0; }, 5, 60000);
        {
            kw::ScopedLock lock(ctx->mutex_encoder);
            ctx->encoder = nullptr;
        }
        const int closed = apiEncoderClose(enc);
        if (started != 1) return started;
        return closed == 1 ? 1 : closed;
    }
};

// ---------------------------------------------------------------- preview

// The host's preview callbacks: counts, pacing, the end call and message 2.
struct Listener {
    SlideContext *ctx = nullptr;
    std::atomic<int> calls{0}, end_calls{0}, messages_2{0};
    std::atomic<int64_t> bytes{0};
    std::atomic<int64_t> worst_ahead_ms{-1000000};
    std::function<void(Listener &)> on_chunk;
    std::mutex pcm_mutex;
    std::vector<int16_t> pcm;           // what was handed out, when `keep` is set
    bool keep = false;

    static void Audio(int n, const int16_t *pcm, void *user) {
        auto *l = static_cast<Listener *>(user);
        if (n == 0 && !pcm) {
            l->end_calls.fetch_add(1);
            return;
        }
        // What was handed out before this call, against the clock since the pacing start.
        const int64_t ahead = l->bytes.load() * 1000 / (4 * 44100) + l->ctx->audio_start_clock -
                              kw::platform::MonotonicMs();
        if (ahead > l->worst_ahead_ms.load()) l->worst_ahead_ms.store(ahead);
        l->bytes.fetch_add(n);
        l->calls.fetch_add(1);
        if (l->keep) {
            std::lock_guard<std::mutex> lock(l->pcm_mutex);
            l->pcm.insert(l->pcm.end(), pcm, pcm + n / 2);
        }
        if (l->on_chunk) l->on_chunk(*l);
    }
    static void Message(int code, int, void *user) {
        if (code == 2) static_cast<Listener *>(user)->messages_2.fetch_add(1);
    }
};

// A project without groups previewing into `l`, with the tracks `fixtures` (at
// timeline 0, open-ended) and the timeline `total`.
inline kwtest::ProjectHandle PreviewProject(Listener &l, int64_t total,
                                            const std::vector<std::string> &fixtures = {"tone440.wav"}) {
    kwtest::ProjectHandle p = kwtest::NewProject();
    SlideContext *ctx = p.get();
    l.ctx = ctx;
    for (const std::string &f : fixtures)
        EXPECT_NE(apiAddAudioMedia2(ctx, kwtest::Fixture(f).c_str(), 0, 0, AUDIO_TRACK_NORMAL), nullptr);
    ctx->totaltime.store(total);
    ctx->preview_audio_callback = Listener::Audio;
    ctx->preview_user_data = &l;
    ctx->msg_callback = Listener::Message;
    ctx->msg_user_data = &l;
    ctx->play_status.store(SLIDE_STATUS_PLAYING);
    return p;
}

// The bound of a wait on the real clock (the test clock moves only with the engine's
// sleeps): the test's own timeout decides before it.
constexpr int kWaitLimitS = 240;

inline bool WaitOver(SlideContext *ctx) {
    const bool over = kwtest::WaitFor([ctx] { return ctx->audio_dispatch_over.load() == 1; }, kWaitLimitS);
    SlideJoinThread(ctx->audio_dispatch_pid);
    return over;
}

}  // namespace mixtest
