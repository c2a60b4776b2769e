/*
 * kerrow media engine: waveform and level points of an audio file, without a project.
 */
#ifndef KERROW_AUDIO_ANALYSIS_H
#define KERROW_AUDIO_ANALYSIS_H

#include <kerrow/kw_types.h>

/*
 * Both calls decode the first audio stream of the file at `path` (UTF-8, opened as
 * exactly that file) from `start_us` on, as 16-bit samples of at most two channels,
 * and cut it into `count` consecutive points of `interval_us` each (a whole number of
 * sample frames: floor(rate x interval / 1000000)). They run on the caller's thread.
 *
 * Result: 1, or a negative code: kind 17 for no path, an interval of 1000 us or less,
 * a count below 1 or no output; kind 4 when the file, its audio stream, its decoder or
 * the conversion cannot be opened; kind 16 when memory is short. A result of 1 also
 * comes when the file ends before every point is written: the points not reached are
 * left as the caller supplied them.
 */

/* `points` holds 4 x count values; point i is points[4i .. 4i+3]: maximum and minimum
 * of channel 0, maximum and minimum of channel 1 (maxima never below 0, minima never
 * above 0; the channel-1 values stay 0 for one-channel audio). */
KW_API int apiCreateAudioWavePoint(const char *path, int64_t start_us, int64_t interval_us, int count,
                                   int32_t *points);

/* `levels` holds count values; level i is floor(p x 128 / 32767), p being the largest
 * sample of channel 0 in the interval (at least 0): whole steps from 0 to 128. */
KW_API int apiCreateAudioDBPoint(const char *path, int64_t start_us, int64_t interval_us, int count,
                                 float *levels);

#endif
