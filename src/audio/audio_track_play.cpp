// A track's decoder and position while it plays: open, seek (cut, loop, constant
// speed, speed curve) and close.
#include <SoundTouch.h>
#include <libresample.h>

#include <cinttypes>
#include <climits>
#include <cmath>

#include "audio/audio_playback.h"
#include "audio/audio_track.h"
#include "common/common.h"
#include "common/sync.h"

extern "C" {
#include <libavutil/fifo.h>
#include <libswresample/swresample.h>
}

namespace {

constexpr int64_t kUnbounded = INT64_MAX;

void ResetFifo(AVFifo *fifo) {
    if (fifo) av_fifo_reset2(fifo);
}

// The playable length of the track in µs: its cut (to the end of the file when it has
// no cut end; an input of unknown length is unbounded), divided by a constant speed.
int64_t PlayableLength(const AudioMedia *t, const AudioDecoder *d, bool curve) {
    const int64_t start = t->time_start.load();
    int64_t end = t->time_end.load();
    // An end of zero or less means that the track has no cut end.
    if (end <= 0) {
        end = AudioInputDurationUs(d);
        if (end == kAudioDurationUnknown) return kUnbounded;
    }
    int64_t length = end - start;
    const double speed = t->speed.load();
    // A cut from 2000000 to 10000000 at speed 2.0 is 8000000 of media and plays for 4000000. With
    // a curve the length stays in media time, because no single speed applies.
    if (!curve && speed > 0 && speed != 1.0) length = static_cast<int64_t>(static_cast<double>(length) / speed);
    return length;
}

// Timeline offset of `t` into the track: looped with repeat, else held at the end.
int64_t TimelineOffset(const AudioMedia *track, int64_t t, int64_t length) {
    const int64_t start = track->timeline_start.load();
    if (t <= start) return 0;
    int64_t o = t - start;
    // With a start of 1000000 and a length of 4000000, t = 10000000 gives o = 9000000. With repeat
    // that becomes 1000000, without it 4000000. The length must be at least 1 for the remainder,
    // which SlideSeekAudio checks before calling.
    if (o >= length) o = track->repeat.load() ? o % length : length;
    return o;
}

}  // namespace

// ---------------------------------------------------------------- speed curve

namespace {

// Copies the track's points into its own copy; the curve lock is held. False (and no
// copy) when there are no points or the copy cannot be made.
bool CopyCurveLocked(AudioMedia *track) {
    const int count = track->nCount.load();
    // With no points left the old copy is dropped too, so a curve the host removed isn't followed
    // any longer.
    if (!track->curve_points || count <= 0) {
        av_freep(&track->curve_cache);
        track->curve_cache_count = 0;
        return false;
    }
    // The buffer is replaced only when the number of points changes; otherwise the new points
    // overwrite the old ones in place. The count is zeroed before the allocation so that it still
    // matches the null pointer if that fails.
    if (track->curve_cache_count != count) {
        av_freep(&track->curve_cache);
        track->curve_cache_count = 0;
        track->curve_cache = static_cast<SpeedCurvePoint *>(av_malloc_array(static_cast<size_t>(count),
                                                                             sizeof(SpeedCurvePoint)));
        if (!track->curve_cache) return false;
        track->curve_cache_count = count;
    }
    std::memcpy(track->curve_cache, track->curve_points, static_cast<size_t>(count) * sizeof(SpeedCurvePoint));
    return true;
}

}  // namespace

bool AudioTrackTakeCurve(AudioPlayback *ctx, AudioMedia *track) {
    kw::ScopedLock lock(ctx->mutex_audio_curve_rate);
    if (!track->curve_points || track->nCount.load() <= 0) return false;
    return CopyCurveLocked(track);
}

bool AudioTrackUpdateCurve(AudioPlayback *ctx, AudioMedia *track) {
    kw::ScopedLock lock(ctx->mutex_audio_curve_rate);
    if (track->curve_points && track->nCount.load() > 0 && !track->curve_cache) track->curve_changed.store(1);
    if (track->curve_changed.load()) {
        CopyCurveLocked(track);
        track->curve_changed.store(0);
    }
    return track->curve_cache != nullptr;
}

// Walks the segments, adding up media time and the output time it takes at each segment's speed.
// Points at 0 s with speed 1 and at 2 s with speed 2, closed by one at 6 s, give segments of 2 s
// and 2 s of output. For o = 3000000 the first adds 2 s of media and half of the second adds 2 s
// more, so the result is 4000000 and *speed is 2. The last point's speed is not used.
int64_t AudioCurveMediaOffset(const SpeedCurvePoint *points, int count, int64_t o, double *speed) {
    const double e = static_cast<double>(o) / 1000000.0;
    double media = 0, out = 0;
    *speed = 0;
    for (int i = 1; i < count; ++i) {
        const double d = points[i].time - points[i - 1].time;
        const double s = points[i - 1].speed;
        // A segment without a positive speed never ends on the output side.
        const double span = s > 0 ? d / s : HUGE_VAL;
        if (out + span >= e) {
            *speed = s;
            media += span == HUGE_VAL ? 0 : d * (e - out) / span;
            // The test also turns the NaN of a zero-length first segment at offset 0 into 0.
            return media > 0 ? static_cast<int64_t>(media * 1000000.0) : 0;
        }
        media += d;
        out += span;
    }
    // Past the last segment the position holds at the end of the curve's media and *speed stays 0.
    // Fewer than two points give 0.
    return media > 0 ? static_cast<int64_t>(media * 1000000.0) : 0;
}

// ---------------------------------------------------------------- open

int SlideOpenAudio(AudioPlayback *ctx, AudioMedia *track) {
    if (!ctx || !track) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    kw::ScopedLock lock(g_mutex_decode);
    if (track->decoder.load()) return 1;
    AudioDecoder *d = AudioLoad2(track->path, track->time_start.load(), track->time_end.load());
    if (!d) {
        KW_LOG(AV_LOG_ERROR, "AudioLoad2 Failed! %s errorcode:%d", track->path, kw::GetLastError());
        track->failed.store(1);
        return 1;
    }
    char filter[kAudioFilterTextSize];
    {
        kw::ScopedLock settings(track->settings_mutex);
        std::memcpy(filter, track->szFilter, sizeof(filter));
    }
    if (filter[0]) AudioSetFFmpegFilter(d, filter);
    const int r = AudioSetOutFormat(d, ctx->audio_channels, ctx->audio_samples);
    if (r < 1) {
        track->failed.store(1);
        AudioClose(d);
        return r;
    }
    track->decoder.store(d);
    return 1;
}

// ---------------------------------------------------------------- seek

int SlideSeekAudio(AudioPlayback *ctx, AudioMedia *track, int64_t t) {
    if (!track) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    AudioDecoder *d = track->decoder.load();
    if (!d) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // A curve the host set is looked at under the curve lock and followed from the
    // track's own copy.
    const bool has_curve = ctx && track->nCount.load() > 0;
    const bool curve = has_curve && AudioTrackTakeCurve(ctx, track);
    const int64_t length = PlayableLength(track, d, has_curve);
    if (length < 1) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);

    const int64_t o = TimelineOffset(track, t, length);
    int64_t m = o;
    if (curve) {
        double speed = 0;
        m = AudioCurveMediaOffset(track->curve_cache, track->curve_cache_count, o, &speed);
        track->speed.store(speed);
    } else if (!has_curve) {
        const double speed = track->speed.load();
        if (speed > 0 && speed != 1.0) m = static_cast<int64_t>(static_cast<double>(o) * speed);
    }
    const int64_t start = track->time_start.load();
    AudioSeek(d, m + start);
    KW_LOG(AV_LOG_VERBOSE, "SlideSeekAudio seek:%" PRId64 " cut:%" PRId64 "-%" PRId64 " length:%" PRId64 "\n",
           m + start, start, track->time_end.load(), length);

    AudioTrackForgetPosition(track);
    return 1;
}

void AudioTrackForgetPosition(AudioMedia *track) {
    // What the speed stage holds belongs to the old position.
    track->lead_bytes = 0;
    ResetFifo(track->speed_fifo);
    if (track->sound_touch) track->sound_touch->clear();
    if (track->resampler) {
        resample_close(track->resampler);
        track->resampler = nullptr;
    }
    // So does what the effect stages hold, their buffers, delays and tails: each is
    // made afresh. (The SoX chain goes whole: a rebuild of a running one would carry
    // what its worker still has in hand into the new one.)
    ResetFifo(track->sound_filter_fifo);
    if (track->sound_filter) track->rebuild.store(1);
    if (track->sox) {
        AudioTrackFreeSox(track);
        KW_LOG(AV_LOG_VERBOSE, "ThreadDispatchAudio apiSoxClearBuffer\n");
        track->rebuild.store(1);
    }
    AudioTrackFreeNoiseSuppression(track);
    if (track->eq) {
        AudioTrackFreeEqualizer(track);
        track->eq_changed.store(1);
        track->rebuild.store(1);
    }
}

// ---------------------------------------------------------------- close

int SlideCloseAudio(AudioMedia *track) {
    if (!track) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    {
        kw::ScopedLock lock(g_mutex_decode);
        AudioClose(track->decoder.exchange(nullptr));
    }
    av_freep(&track->chunk_buffer);
    track->chunk_size = 0;
    track->lead_bytes = 0;
    track->empty.store(0);
    av_freep(&track->speed_input);
    track->speed_input_size = 0;
    delete track->sound_touch;
    track->sound_touch = nullptr;
    av_fifo_freep2(&track->speed_fifo);
    if (track->sound_filter) {
        kw::lorquen::apiSoundFilterClose(track->sound_filter);
        track->sound_filter = nullptr;
        track->rebuild.store(1);
    }
    if (track->sox) {
        AudioTrackFreeSox(track);
        track->rebuild.store(1);
    }
    if (track->eq) {
        AudioTrackFreeEqualizer(track);
        track->rebuild.store(1);
        track->eq_changed.store(1);
    }
    av_fifo_freep2(&track->sound_filter_fifo);
    AudioTrackFreeNoiseSuppression(track);
    av_freep(&track->curve_cache);
    track->curve_cache_count = 0;
    if (track->nCount.load() > 0) {
        // The next play takes the curve afresh.
        track->curve_changed.store(1);
        track->speed.store(1.0);
    }
    if (track->resampler) resample_close(track->resampler);
    track->resampler = nullptr;
    swr_free(&track->to_mono_float);
    swr_free(&track->from_mono_float);
    av_freep(&track->float_in);
    track->float_in_size = 0;
    av_freep(&track->float_out);
    track->float_out_size = 0;
    return 1;
}
