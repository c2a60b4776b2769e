/*
 * kerrow media engine: the audio tracks of a project (background music, added tracks,
 * ducking tracks), their settings, and the project-wide audio settings.
 *
 * Every call takes the project first. A track handle is accepted only when it is on
 * the project's audio list. Results: 1, or a negative code (kind 17 for bad arguments,
 * kind 16 when memory is short); "stored" codes are also written to the last error.
 * The calls store settings and raise flags; the audio thread takes them up while it runs.
 */
#ifndef KERROW_AUDIO_TRACK_H
#define KERROW_AUDIO_TRACK_H

#include <kerrow/kw_types.h>
#include <kerrow/project.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One audio track; the handle is owned by the project. */
typedef struct AudioMedia AudioMedia;

/* AudioTrackType: what a track is in the mix. */
typedef enum AudioTrackType {
    AUDIO_TRACK_NORMAL = 0,      /* plays at 1 - factor of the background music */
    AUDIO_TRACK_BACKGROUND = 1,  /* background music: its factor balances music and normal tracks */
    AUDIO_TRACK_DUCKING = 2      /* plays at its own factor; lowers normal tracks while it plays */
} AudioTrackType;

/* AudioFilterType: a track's filter type (taken at the next rebuild of its chain). */
typedef enum AudioFilterType {
    AUDIO_FILTER_NONE = 0,
    AUDIO_FILTER_LIVE_FIRST = 1,   /* 1 to 15: a live filter type of the sound-filter library */
    AUDIO_FILTER_LIVE_LAST = 15,
    AUDIO_FILTER_SOUND_TOUCH = 16, /* tempo, pitch, rate, echo and reverb through the sound-filter library */
    AUDIO_FILTER_SOX = 17,         /* the track's SoX effect chain */
    AUDIO_FILTER_COMBINED = 18     /* the sound-filter library when set away from neutral, plus the SoX chain */
} AudioFilterType;

/* Echo parameters, handed unchanged to the sound-filter library; values[1] above 0
 * means echo on. */
typedef struct AudioEchoParam {
    float values[8];
} AudioEchoParam;

/* Reverb parameters, handled the same way; values[1] above 0 means reverb on. */
typedef struct AudioReverbParam {
    float values[4];
} AudioReverbParam;

/* Adds or replaces the background music (the first track of type 1): path (UTF-8, 4 to
 * 2047 bytes), cut range in microseconds (end 0: to the end of the file). Refused with
 * kind 17 while the audio thread plays. Nothing stored. */
KW_API int apiSetAudioBackgroundMuisc(SlideContext *ctx, const char *path, int64_t time_start, int64_t time_end);
/* Adds a normal track with a volume factor, a cut range and a timeline range (µs; end 0:
 * open-ended). 1, also when the file has no usable audio (no track is added then). */
KW_API int apiAddAudioMedia(SlideContext *ctx, const char *path, double factor, int64_t time_start,
                            int64_t time_end, int64_t timeline_start, int64_t timeline_end);
/* Adds a track of type `type` at a timeline range; the new track, or null with the code
 * stored (kind 17, 16, the decoder's kind 4, or 0 for a file without channels or rate). */
KW_API AudioMedia *apiAddAudioMedia2(SlideContext *ctx, const char *path, int64_t timeline_start,
                                     int64_t timeline_end, int32_t type);

/* Track settings. */
KW_API int apiSetAudioMediaRepeat(SlideContext *ctx, AudioMedia *track, int32_t repeat);
KW_API int apiUpdateAudioTimeline(SlideContext *ctx, AudioMedia *track, int64_t timeline_start,
                                  int64_t timeline_end);
KW_API int apiSetAudioMediaVolFactor(SlideContext *ctx, AudioMedia *track, double factor);
/* Kind 17 for a start that is not 0 and equals the end. */
KW_API int apiSetAudioMediaCutTime(SlideContext *ctx, AudioMedia *track, int64_t time_start, int64_t time_end);
KW_API int apiSetAudioMediaFadeTime(SlideContext *ctx, AudioMedia *track, int64_t fade_in, int64_t fade_out);
/* A speed of 0 or less gives 1 at once and changes nothing. */
KW_API int apiSetAudioMediaPlaySpeed(SlideContext *ctx, AudioMedia *track, double speed);
/* Non-zero: a constant speed other than 1 keeps the pitch. */
KW_API int apiSetAudioSpeedPitchMode(SlideContext *ctx, AudioMedia *track, int32_t mode);
KW_API int apiSetAudioMediaFilter(SlideContext *ctx, AudioMedia *track, int32_t type);
/* A libavfilter description of at most 1024 characters applied to the track's decoder. */
KW_API int apiSetAudioMediaFFmpegFilter(SlideContext *ctx, AudioMedia *track, const char *description);
/* 31 band frequencies (Hz) and 31 gains (dB); both arrays are required. */
KW_API int apiSetAudioEq(SlideContext *ctx, AudioMedia *track, const int32_t frequency[31], const float gain[31]);
/* Noise-suppression level; 0 switches it off. */
KW_API int apiSetAudioMediaNsLevel(SlideContext *ctx, AudioMedia *track, int32_t level);
/* Values of 0 or less are stored as 1.0. */
KW_API int apiSetAudioMediaSoundTouchParam(SlideContext *ctx, AudioMedia *track, double tempo, double pitch,
                                           double rate);
KW_API int apiSetAudioMediaEchoParam(SlideContext *ctx, AudioMedia *track, const AudioEchoParam *echo);
KW_API int apiSetAudioMediaReverbParam(SlideContext *ctx, AudioMedia *track, const AudioReverbParam *reverb);
KW_API int apiSetAudioMediaSoxEffect(SlideContext *ctx, AudioMedia *track, int32_t type, int32_t preset_index);
/* A SoX effect by name (at most 1023 bytes) with its arguments separated by '|' (at
 * most 1023 bytes, or null). No name or an empty one gives 1 at once. */
KW_API int apiSetAudioMediaSoxEffectByName(SlideContext *ctx, AudioMedia *track, const char *name,
                                           const char *params);
/* Six arguments of the SoX reverb; all 0 gives 1 and changes nothing. */
KW_API int apiSetAudioMediaSoxReverbEffect(SlideContext *ctx, AudioMedia *track, int32_t a, int32_t b, int32_t c,
                                           int32_t d, int32_t e, int32_t f);
/* A speed curve (copied); no array or a count of 0 removes it. */
KW_API int apiSetAudioMediaCurveRate(SlideContext *ctx, AudioMedia *track, const SpeedCurvePoint *points,
                                     int32_t count);

/* Removing tracks; refused with kind 17 while the audio thread plays. */
KW_API int apiClearAudioMedia(SlideContext *ctx, AudioMedia *track);
KW_API int apiClearAudioMedias(SlideContext *ctx);

/* Project-wide audio settings (kind 17 for no project, nothing stored). */
KW_API int apiSetAudioFadeTime(SlideContext *ctx, int64_t fade_in, int64_t fade_out);
KW_API int apiSetAudioFilter(SlideContext *ctx, int32_t filter);
KW_API int apiSetAudioSoundTouchParam(SlideContext *ctx, double tempo, double pitch, double rate);
/* Accepted without effect. */
KW_API int apiEnableNs(SlideContext *ctx);
KW_API int apiSetNsLevel(SlideContext *ctx, int32_t level);

#ifdef __cplusplus
}
#endif

#endif
