// The mix of the tracks' chunks: chunk size, type gains, fades, overflow rescaling.
#include "audio/audio_mix.h"

#include <kerrow/audio_track.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "audio/audio_decoder_internal.h"

namespace {

// Turns the chunks of several tracks into one chunk of 16-bit samples. AudioMixTracks first
// handles the silent and plain-copy cases, then takes one gain per track from AudioMixTypeGain for
// the whole chunk and sums the tracks sample by sample, multiplying in AudioMixFadeWeight when
// some track has a fade. AudioMixFades works separately, in place, on a buffer that is already
// mixed. Nothing is kept between calls, so the caller passes the timeline position each time.
constexpr double kOverflowTarget = 32500.0;

// A ducking track ducks while t lies in its timeline range, or always when the range is 0 .. 0.
bool Ducking(const AudioMixTrack &k, int64_t t) {
    if (k.type != AUDIO_TRACK_DUCKING) return false;
    if (k.timeline_start == 0 && k.timeline_end == 0) return true;
    return k.timeline_start <= t && t <= k.timeline_end;
}

double Clamp01(double w) { return w < 0 ? 0 : (w > 1 ? 1 : w); }

}  // namespace

int AudioChunkBytes(int channels, int rate) {
    if (channels < 1 || rate < 1) return 0;
    // 10 ms of 16-bit samples take channels * rate * 20 / 1000 bytes, and dividing by the frame
    // size drops a partial frame. Stereo at 44100 gives 1764 bytes or 441 frames; stereo at 11025
    // gives 441 bytes, cut to 110 frames or 440 bytes.
    const int64_t frames = static_cast<int64_t>(channels) * rate * 20 / 1000 / (2 * channels);
    // A rate below 100 Hz would give no frame at all and the timeline would stand still.
    return static_cast<int>((frames < 1 ? 1 : frames) * 2 * channels);
}

int64_t AudioUsToFrames(int64_t us, int rate) { return rate < 1 ? 0 : kw::audio::SampleAt(us, rate); }

int64_t AudioFramesToUs(int64_t frames, int rate) { return rate < 1 ? 0 : frames * 1000000 / rate; }

double AudioMixTypeGain(const AudioMixTrack *tracks, int count, int i, int64_t t) {
    const AudioMixTrack &me = tracks[i];
    if (me.type == AUDIO_TRACK_NORMAL) {
        const AudioMixTrack *music = nullptr;
        for (int k = 0; k < count && !music; ++k)
            if (tracks[k].type == AUDIO_TRACK_BACKGROUND) music = &tracks[k];
        if (music && music->factor == 1.0) return 0.0;  // full music silences normal tracks, ducking or not
        double g = music ? 1.0 - music->factor : 1.0;
        double duck = 0;
        int ducks = 0;
        for (int k = 0; k < count; ++k)
            if (Ducking(tracks[k], t)) {
                duck += 1.0 - tracks[k].factor;
                ++ducks;
            }
        // Active ducking tracks replace the music's share instead of multiplying it: music at 0.3
        // with two duckers at 0.8 and 0.6 gives (0.2 + 0.4) / 2 = 0.3, not 0.7.
        if (ducks > 0) g = duck / ducks;
        return g;
    }
    if (me.type == AUDIO_TRACK_BACKGROUND) {
        // Background tracks share one averaged gain, to which an active ducking track adds its
        // complement: music at 0.6 and a ducker at 0.8 give (0.6 + 0.2) / 2 = 0.4.
        double sum = 0;
        int n = 0;
        for (int k = 0; k < count; ++k) {
            if (tracks[k].type == AUDIO_TRACK_BACKGROUND) {
                sum += tracks[k].factor;
                ++n;
            } else if (Ducking(tracks[k], t)) {
                sum += 1.0 - tracks[k].factor;
                ++n;
            }
        }
        return n > 0 ? sum / n : me.factor;
    }
    return me.factor;
}

double AudioMixFadeWeight(const AudioMixTrack &k, int64_t frame, int64_t total, int rate) {
    double w = 1.0;
    if (k.fade_in > 0) {
        const int64_t n = static_cast<int64_t>(rate) * k.fade_in / 1000000;
        const int64_t from = frame - AudioUsToFrames(k.timeline_start, rate);
        // A frame before the track's start has a negative distance and clamps to 0. A fade shorter
        // than one frame makes n 0, which must not reach the division. With n = 44100, frame 11025
        // of the ramp weighs 0.25.
        if (from < n) w *= n == 0 ? 1.0 : Clamp01(static_cast<double>(from) / n);
    }
    if (k.fade_out > 0) {
        const int64_t n = static_cast<int64_t>(rate) * k.fade_out / 1000000;
        const int64_t left = AudioUsToFrames(k.timeline_end > 0 ? k.timeline_end : total, rate) - frame;
        if (left <= n) w *= n == 0 ? 1.0 : Clamp01(static_cast<double>(left) / n);
    }
    return w;
}

int AudioMixTracks(const AudioMixTrack *tracks, int count, int64_t first, int64_t total, int rate, int channels,
                   int chunk_bytes, int16_t *out) {
    const int64_t t = AudioFramesToUs(first, rate);
    if (channels < 1) channels = 1;
    int producers = 0;
    for (int k = 0; k < count; ++k)
        if (tracks[k].mixing && tracks[k].bytes > 0 && tracks[k].samples) ++producers;
    if (producers == 0) {
        std::memset(out, 0, static_cast<size_t>(chunk_bytes));
        return chunk_bytes;
    }
    int size = chunk_bytes;
    const AudioMixTrack &lead = tracks[0];
    // Only the first track may shorten the mix. When another track is the lone producer, the mix
    // keeps chunk_bytes and the samples it lacks count as 0.
    if (producers == 1 && lead.mixing && lead.bytes > 0 && lead.samples) {
        size = lead.bytes < chunk_bytes ? lead.bytes : chunk_bytes;
        if (lead.factor == 1.0 && lead.fade_in <= 0 && lead.fade_out <= 0) {
            std::memcpy(out, lead.samples, static_cast<size_t>(size));
            return size;
        }
    }
    // The type gains hold for the whole chunk; only the fades move within it.
    double gains[64];
    double *g = gains;
    double *heap = nullptr;
    if (count > 64) {
        heap = static_cast<double *>(std::malloc(sizeof(double) * static_cast<size_t>(count)));
        if (!heap) return -1;
        g = heap;
    }
    bool fading = false;
    for (int k = 0; k < count; ++k) {
        g[k] = tracks[k].mixing ? AudioMixTypeGain(tracks, count, k, t) : 0.0;
        fading = fading || tracks[k].fade_in > 0 || tracks[k].fade_out > 0;
    }
    const int samples = size / 2;
    for (int l = 0; l < samples; ++l) {
        double s = 1.0;
        double sum = 0;
        // The second pass runs only when the first sum left the range: 40000 gives s = 32500 /
        // 40000 = 0.8125, and the tracks are added again at that scale. The next sample starts at
        // 1.0 again.
        for (int pass = 0; pass < 2; ++pass) {
            sum = 0;
            for (int k = 0; k < count; ++k) {
                const AudioMixTrack &tr = tracks[k];
                if (!tr.mixing || !tr.samples) continue;
                const double x = l < tr.bytes / 2 ? tr.samples[l] : 0.0;
                const double gain = fading ? g[k] * AudioMixFadeWeight(tr, first + l / channels, total, rate) : g[k];
                // The running sum is cut toward zero after every track, not once at the end: two
                // tracks that each add 0.6 give 0, not 1.
                sum = std::trunc(x * gain * s + sum);
            }
            if (sum >= -32767.0 && sum <= 32767.0) break;
            s = kOverflowTarget / std::fabs(sum);
        }
        // A rescaled sum can still round past the range only by a hair; keep it 16-bit.
        if (sum > 32767.0) sum = 32767.0;
        if (sum < -32768.0) sum = -32768.0;
        out[l] = static_cast<int16_t>(sum);
    }
    std::free(heap);
    return size;
}

void AudioMixFades(int16_t *pcm, int bytes, int64_t first, int64_t total, int rate, int channels, int64_t fade_in,
                   int64_t fade_out) {
    if (channels < 1) return;
    const int frames = bytes / (2 * channels);
    auto apply = [&](int64_t n, auto weight_at) {
        for (int f = 0; f < frames; ++f) {
            const double w = Clamp01(weight_at(first + f) / static_cast<double>(n));
            for (int c = 0; c < channels; ++c) {
                int16_t &s = pcm[f * channels + c];
                const double v = std::trunc(w * s);
                s = static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
            }
        }
    };
    if (fade_in > 0) {
        const int64_t n = static_cast<int64_t>(rate) * fade_in / 1000000;
        // The n >= 1 test keeps apply from dividing by 0 when the fade is shorter than one frame.
        if (n >= 1 && first < n) apply(n, [](int64_t f) { return static_cast<double>(f); });
    }
    if (fade_out > 0) {
        const int64_t n = static_cast<int64_t>(rate) * fade_out / 1000000;
        const int64_t end = AudioUsToFrames(total, rate);
        // The chunk is touched only if it reaches the ramp's first frame. Frames at or past end
        // weigh 0, and a chunk that also met the fade-in is scaled by both ramps.
        if (n >= 1 && first + frames > end - n) apply(n, [end](int64_t f) { return static_cast<double>(end - f); });
    }
}
