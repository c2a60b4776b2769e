// The sound-filter library: interleaved 16-bit PCM through tempo, pitch and rate
// (SoundTouch), an echo line, a small reverb and a set of live filter presets.
// Output keeps the input's channels and rate; it is taken with apiSoundFilterGetBuff.
#include <SoundTouch.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

// Samples pushed into a handle become floats, pass through SoundTouch when tempo, pitch or rate is
// changed, then through the enabled effects one by one, and are queued as 16-bit frames until the
// host takes them. The handle holds the format, effect memory and output queue, so consecutive
// pushes continue one stream. The channel count and rate must be set first, because the setters,
// push and get return 0 until then. Setting the format or a live preset clears the enabled effects
// and drops queued output, so individual adjustments belong after those calls. The handle has no
// lock, so callers must serialize its use.
#define LORQUEN_API extern "C" __attribute__((visibility("default")))

namespace {

// Bounds the fixed per-channel arrays below. apiSoundFilterSetAttr refuses larger counts, so the
// channel loops need no check of their own.
constexpr int kMaxChannels = 8;
constexpr int kMaxRate = 768000;
constexpr double kPi = 3.14159265358979323846;

// One second-order section (RBJ cookbook), per channel state.
struct Biquad {
    // Coefficients are stored already divided by a0; the defaults pass the input through
    // unchanged.
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double z1[kMaxChannels] = {}, z2[kMaxChannels] = {};

    static Biquad Make(bool high, double freq, int rate) {
        Biquad q;
        // The cutoff is held below half the sample rate, where the formulas stop being meaningful:
        // 5000 Hz at a rate of 8000 becomes 3600 Hz.
        const double w = 2 * kPi * std::min(freq, rate * 0.45) / rate;
        const double alpha = std::sin(w) / (2 * 0.7071);
        const double c = std::cos(w);
        const double a0 = 1 + alpha;
        if (high) {
            q.b0 = (1 + c) / 2 / a0;
            q.b1 = -(1 + c) / a0;
        } else {
            q.b0 = (1 - c) / 2 / a0;
            q.b1 = (1 - c) / a0;
        }
        q.b2 = q.b0;
        q.a1 = -2 * c / a0;
        q.a2 = (1 - alpha) / a0;
        return q;
    }
    // Transposed direct form II: two stored values per channel carry the history. z1 must be
    // updated before z2, since it needs the z2 of the previous sample. Each channel has to be fed
    // its own samples in order.
    float Run(float x, int ch) {
        const double y = b0 * x + z1[ch];
        z1[ch] = b1 * x - a1 * y + z2[ch];
        z2[ch] = b2 * x - a2 * y;
        return static_cast<float>(y);
    }
};

// A feedback delay line per channel (the echo), also the comb of the reverb.
struct DelayLine {
    std::vector<float> buf;
    size_t pos = 0;
    // The line's length is the delay, because Step reads a slot just before overwriting it. At
    // least one slot is kept so that Step can index even when a short delay rounds down to 0.
    // Resizing also silences whatever was still echoing.
    void Resize(size_t frames, int channels) {
        buf.assign(std::max<size_t>(frames, 1) * channels, 0.0f);
        pos = 0;
    }
    // Returns the delayed sample and stores x + feedback × delayed.
    float Step(float x, float feedback) {
        float d = buf[pos];
        buf[pos] = x + feedback * d;
        if (++pos == buf.size()) pos = 0;
        return d;
    }
};

struct Reverb {
    // Four combs in parallel, two all-passes in series, per channel.
    static constexpr int kCombs = 4;
    static constexpr int kAllPasses = 2;
    DelayLine comb[kMaxChannels][kCombs];
    DelayLine allpass[kMaxChannels][kAllPasses];
    float feedback = 0.7f;
    float wet = 0;
    bool on = false;

    void Setup(float room, float wet_level, int rate, int channels) {
        static const double comb_ms[kCombs] = {29.7, 37.1, 41.1, 43.7};
        static const double ap_ms[kAllPasses] = {5.0, 1.7};
        // Feedback runs from 0.6 to 0.9, so it stays below 1 and the combs die away. A room of 0.5
        // gives 0.75.
        feedback = 0.6f + 0.3f * std::clamp(room, 0.0f, 1.0f);
        wet = std::clamp(wet_level, 0.0f, 1.0f);
        // A wet level of 0 switches the stage off, but the lines are still sized and cleared.
        on = wet > 0;
        for (int ch = 0; ch < channels; ++ch) {
            // A slightly different tuning per channel widens the image.
            for (int i = 0; i < kCombs; ++i) comb[ch][i].Resize(size_t(rate * (comb_ms[i] + ch * 0.37) / 1000), 1);
            for (int i = 0; i < kAllPasses; ++i) allpass[ch][i].Resize(size_t(rate * ap_ms[i] / 1000), 1);
        }
    }
    // The combs return only delayed sound, averaged so that four of them do not add up to four
    // times the level. The dry input enters at the final mix, where the two weights sum to 1.
    float Run(float x, int ch) {
        float sum = 0;
        for (int i = 0; i < kCombs; ++i) sum += comb[ch][i].Step(x, feedback);
        float y = sum / kCombs;
        for (int i = 0; i < kAllPasses; ++i) {
            const float d = allpass[ch][i].Step(y, 0.5f);
            y = d - 0.5f * y;
        }
        return (1 - wet) * x + wet * y;
    }
};

// What a live filter type does.
struct LivePreset {
    int type;
    double pitch_semitones;
    double low_pass_hz, high_pass_hz;  // 0: none
    float echo_ms, echo_decay;
    float reverb_room, reverb_wet;
    double ring_hz;                    // ring modulation, 0: none
};

// Entries are found by their type value, not by position, so gaps are allowed: 16 has no entry and
// is refused. The values are positional and must follow the field order of LivePreset, with
// low-pass before high-pass.
const LivePreset kLivePresets[] = {
    {1, 0, 0, 0, 0, 0, 0, 0, 0},            // unchanged
    {2, 0, 1200, 0, 0, 0, 0, 0, 0},         // muffled
    {3, 0, 3400, 300, 0, 0, 0, 0, 0},       // telephone
    {4, 0, 0, 0, 120, 0.4f, 0, 0, 0},       // short echo
    {5, 0, 0, 0, 350, 0.5f, 0, 0, 0},       // long echo
    {6, 0, 0, 0, 0, 0, 0.3f, 0.3f, 0},      // small room
    {7, 0, 0, 0, 0, 0, 0.9f, 0.5f, 0},      // hall
    {8, 4, 0, 0, 0, 0, 0, 0, 0},            // higher voice
    {9, 8, 0, 0, 0, 0, 0, 0, 0},            // much higher voice
    {10, -4, 0, 0, 0, 0, 0, 0, 0},          // lower voice
    {11, -8, 0, 0, 0, 0, 0, 0, 0},          // much lower voice
    {12, 0, 5000, 500, 0, 0, 0, 0, 0},      // radio
    {13, 0, 500, 0, 0, 0, 0.8f, 0.4f, 0},   // under water
    {14, 0, 0, 0, 0, 0, 0, 0, 30},          // robot
    {15, 0, 0, 0, 250, 0.35f, 0.9f, 0.4f, 0},  // stadium
    {17, 0, 0, 200, 0, 0, 0, 0, 0},         // bass cut
    {18, 0, 0, 0, 60, 0.3f, 0.5f, 0.2f, 0}, // slap back
};

// State of one handle. The methods assume a valid format; the exported functions check Ready
// before calling those that use it.
struct Filter {
    int channels = 0;
    int rate = 0;
    std::unique_ptr<soundtouch::SoundTouch> touch;  // only while tempo, pitch or rate departs from 1
    bool low_on = false, high_on = false;
    Biquad low, high;
    bool echo_on = false;
    float echo_decay = 0;
    DelayLine echo[kMaxChannels];
    Reverb reverb;
    double ring_hz = 0;
    int64_t ring_pos = 0;
    // Float scratch for Push, kept between calls to reuse its memory.
    std::vector<float> work;
    std::vector<int16_t> out;  // ready output, interleaved
    size_t out_read = 0;       // samples of `out` already taken

    bool Ready() const { return channels > 0 && rate > 0; }

    // Only the switches are cleared here; filter and delay memory is renewed when a stage is set
    // up again. Queued output goes too, since it may have been made with another channel count.
    void ResetEffects() {
        touch.reset();
        low_on = high_on = echo_on = false;
        reverb.on = false;
        ring_hz = 0;
        out.clear();
        out_read = 0;
    }

    // Ratios within a millionth of 1 remove the SoundTouch stage, so unchanged sound skips its
    // buffering. Otherwise a new instance is configured completely before it replaces the old one,
    // whose buffered samples are lost.
    bool SetTouch(double tempo, double pitch_ratio, double rate_ratio) {
        auto neutral = [](double v) { return std::fabs(v - 1.0) < 1e-6; };
        if (neutral(tempo) && neutral(pitch_ratio) && neutral(rate_ratio)) {
            touch.reset();
            return true;
        }
        auto t = std::make_unique<soundtouch::SoundTouch>();
        t->setChannels(static_cast<unsigned>(channels));
        t->setSampleRate(static_cast<unsigned>(rate));
        t->setTempo(tempo);
        t->setPitch(pitch_ratio);
        t->setRate(rate_ratio);
        touch = std::move(t);
        return true;
    }

    // The decay is capped at 0.9 so that repeats fade. The delay is in milliseconds per channel:
    // 120 ms at 48000 Hz is 5760 samples.
    void SetEcho(float delay_ms, float decay) {
        echo_decay = std::clamp(decay, 0.0f, 0.9f);
        echo_on = echo_decay > 0;
        if (delay_ms <= 0) delay_ms = 200;
        for (int ch = 0; ch < channels; ++ch) echo[ch].Resize(size_t(rate * double(delay_ms) / 1000), 1);
    }

    // Runs the effects on `frames` interleaved float frames in place.
    void Effects(float *s, size_t frames) {
        for (size_t i = 0; i < frames; ++i) {
            // Computed once per frame so that all channels get the same phase. The position
            // advances only while the modulation is on and persists across pushes, which avoids a
            // jump at block borders. At 30 Hz and a rate of 48000 one cycle takes 1600 frames.
            const double ring = ring_hz > 0 ? std::sin(2 * kPi * ring_hz * double(ring_pos++) / rate) : 1.0;
            for (int ch = 0; ch < channels; ++ch) {
                float x = s[i * channels + ch];
                if (low_on) x = low.Run(x, ch);
                if (high_on) x = high.Run(x, ch);
                // The decay scales both the audible repeat and what is fed back. With 0.4, a
                // single sample of 1 returns as 0.4 after one delay and 0.16 after two.
                if (echo_on) x += echo_decay * echo[ch].Step(x, echo_decay);
                if (reverb.on) x = reverb.Run(x, ch);
                if (ring_hz > 0) x = static_cast<float>(x * ring);
                s[i * channels + ch] = x;
            }
        }
    }

    void Emit(const float *s, size_t frames) {
        // Taken samples are erased here rather than in Take, which only moves an index. The index
        // must return to 0 with the erase, or unread samples would be skipped.
        if (out_read > 0) {  // drop what was taken
            out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out_read));
            out_read = 0;
        }
        for (size_t i = 0; i < frames * channels; ++i) {
            const float v = std::round(s[i] * 32768.0f);
            // Effects can push values beyond full scale, and 1.0 itself scales to 32768, one above
            // the 16-bit maximum. Clamping before the cast prevents an out-of-range conversion.
            out.push_back(static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f)));
        }
    }

    void Push(const int16_t *in, size_t frames) {
        work.resize(frames * channels);
        // Division by 32768 mirrors the scaling in Emit, so samples that no effect touches come
        // back exactly.
        for (size_t i = 0; i < frames * channels; ++i) work[i] = in[i] / 32768.0f;
        if (!touch) {
            Effects(work.data(), frames);
            Emit(work.data(), frames);
            return;
        }
        // SoundTouch counts frames, not single samples. It holds input back until it has enough to
        // process, so a push may add no output.
        touch->putSamples(work.data(), static_cast<unsigned>(frames));
        std::vector<float> got(4096 * static_cast<size_t>(channels));
        // One push can yield more than a buffer's worth when the sound is slowed, so the loop
        // drains until nothing is left. Effects run after the stretch, which keeps echo and reverb
        // times independent of tempo.
        for (;;) {
            const unsigned n = touch->receiveSamples(got.data(), 4096);
            if (n == 0) break;
            Effects(got.data(), n);
            Emit(got.data(), n);
        }
    }

    // Capacity and result are frames, and only whole frames are copied. With two channels, 2000
    // queued samples, 400 already taken and room for 500 frames, 800 are available, 500 are copied
    // and the index moves to 1400.
    int Take(int16_t *dst, int capacity) {
        const size_t avail = (out.size() - out_read) / channels;
        const size_t n = std::min<size_t>(avail, static_cast<size_t>(capacity));
        if (n == 0) return 0;
        std::memcpy(dst, out.data() + out_read, n * channels * sizeof(int16_t));
        out_read += n * channels;
        return static_cast<int>(n);
    }
};

Filter *AsFilter(void *h) { return static_cast<Filter *>(h); }

}  // namespace

LORQUEN_API void *apiSoundFilterCreate() { return new (std::nothrow) Filter(); }

LORQUEN_API int apiSoundFilterSetAttr(void *h, int channels, int rate) {
    Filter *f = AsFilter(h);
    if (!f || channels < 1 || channels > kMaxChannels || rate < 1 || rate > kMaxRate) return 0;
    f->channels = channels;
    f->rate = rate;
    // Runs even when the format is unchanged, so this call also serves as a full reset. Refused
    // values leave the handle as it was.
    f->ResetEffects();
    return 1;
}

LORQUEN_API int apiSoundFilterSetSoundTouch(void *h, double tempo, double pitch, double rate) {
    Filter *f = AsFilter(h);
    if (!f || !f->Ready()) return 0;
    // The test is written as a negated range so that NaN, which fails every comparison, is refused
    // too.
    for (double v : {tempo, pitch, rate})
        if (!(v > 0.01 && v <= 100.0)) return 0;
    try {
        return f->SetTouch(tempo, pitch, rate) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// Echo: the first float is the delay in ms (200 when 0 or less), the second the
// decay (above 0: on). Reverb: the first float is the room size 0 to 1 (0.5 when 0
// or less), the second the wet level (above 0: on). The other floats are unused.
LORQUEN_API int apiSoundFilterSetEchoAndReverb(void *h, const float *echo, const float *reverb) {
    // A null array switches its effect off; otherwise its first two floats are read. Filters, ring
    // modulation and the SoundTouch stage stay as they are.
    Filter *f = AsFilter(h);
    if (!f || !f->Ready()) return 0;
    try {
        if (echo) f->SetEcho(echo[0], echo[1]);
        else f->echo_on = false;
        if (reverb) f->reverb.Setup(reverb[0] > 0 ? reverb[0] : 0.5f, reverb[1], f->rate, f->channels);
        else f->reverb.on = false;
    } catch (...) {
        return 0;
    }
    return 1;
}

LORQUEN_API int apiLiveSetAudioFilterType(void *h, int type) {
    Filter *f = AsFilter(h);
    if (!f || !f->Ready()) return 0;
    const LivePreset *p = nullptr;
    for (const LivePreset &c : kLivePresets)
        if (c.type == type) p = &c;
    // An unknown type is refused before the reset, so the current effects and queued output
    // survive.
    if (!p) return 0;
    try {
        f->ResetEffects();
        // Twelve semitones double the pitch: 4 gives a ratio of about 1.26 and -8 about 0.63. A
        // preset with 0 gives exactly 1, which leaves SoundTouch out.
        f->SetTouch(1.0, std::pow(2.0, p->pitch_semitones / 12.0), 1.0);
        f->low_on = p->low_pass_hz > 0;
        if (f->low_on) f->low = Biquad::Make(false, p->low_pass_hz, f->rate);
        f->high_on = p->high_pass_hz > 0;
        if (f->high_on) f->high = Biquad::Make(true, p->high_pass_hz, f->rate);
        if (p->echo_decay > 0) f->SetEcho(p->echo_ms, p->echo_decay);
        if (p->reverb_wet > 0) f->reverb.Setup(p->reverb_room, p->reverb_wet, f->rate, f->channels);
        f->ring_hz = p->ring_hz;
    } catch (...) {
        return 0;
    }
    return 1;
}

LORQUEN_API int apiSoundFilterPushBuff(void *h, const int16_t *samples, int frames) {
    Filter *f = AsFilter(h);
    if (!f || !f->Ready() || !samples || frames <= 0) return 0;
    try {
        f->Push(samples, static_cast<size_t>(frames));
    } catch (...) {
        return 0;
    }
    // The result counts the input frames accepted, not the output produced.
    return frames;
}

LORQUEN_API int apiSoundFilterGetBuff(void *h, int16_t *dst, int capacity) {
    Filter *f = AsFilter(h);
    if (!f || !f->Ready() || !dst || capacity <= 0) return 0;
    // May return fewer frames than asked for; 0 means nothing is queued at the moment.
    return f->Take(dst, capacity);
}

LORQUEN_API int apiSoundFilterClose(void *h) {
    // Deleting null does nothing, so closing a null handle also returns 1.
    delete AsFilter(h);
    return 1;
}
