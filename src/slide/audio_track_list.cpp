// The project's audio list: background music, adding tracks, removing them, and the
// audio-busy rule that guards changes to the list while the audio thread runs.
#include <new>

#include "audio/audio_track.h"
#include "common/common.h"
#include "common/sync.h"
#include "platform/platform.h"
#include "platform/poll.h"
#include "slide/audio_track_internal.h"

namespace kw::audio {

// Keeps the project's linked list of audio tracks, which the mixing and pre-open threads walk
// while the host adds, replaces and removes records. A handle from the host is compared by address
// with the records on the list before it is used, so an unknown one is never followed. A new
// record is filled first and linked last; a removed one is unlinked before it is closed and freed.
// Setting the music and removing tracks ask AudioListFree first, because they change or free
// records that the mixing thread may be using.
AudioMedia *FindTrack(SlideContext *ctx, const AudioMedia *track) {
    if (!ctx || !track) return nullptr;
    for (AudioMedia *t = ctx->audio_media_list.load(); t; t = t->next.load())
        if (t == track) return t;
    return nullptr;
}

int AudioListFree(SlideContext *ctx) {
    if (ctx->audio_dispatch_pid == 0) return 1;
    const int status = ctx->play_status.load();
    if (status == SLIDE_STATUS_PAUSED) {
        // A paused thread can still be busy with a chunk, so the call waits until it parks. `stop`
        // and audio_dispatch_over also end the wait, since a thread that is finishing need not
        // park any more.
        platform::PollUntil(
            [&] { return ctx->audio_parked.load() == 1 || ctx->stop.load() || ctx->audio_dispatch_over.load(); }, 5);
        return 1;
    }
    // Tested before the playing status, so that a finished thread counts as free even if the
    // status still says playing.
    if (ctx->audio_dispatch_over.load()) return 1;
    if (status == SLIDE_STATUS_PLAYING) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // Other statuses: busy while the thread works unparked.
    if (!ctx->audio_parked.load()) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    return 1;
}

}  // namespace kw::audio

namespace {

using kw::audio::CheckPath;
using kw::audio::PathCheck;

constexpr int kBad = SLIDE_ERR_BAD_ARGUMENT;

// Links a record that is completely filled at the end of the list.
void AppendTrack(SlideContext *ctx, AudioMedia *track) {
    AudioMedia *last = ctx->audio_media_list.load();
    if (!last) {
        ctx->audio_media_list.store(track);
        return;
    }
    while (AudioMedia *n = last->next.load()) last = n;
    // This store makes the track visible to threads walking the list, so every field must be set
    // before it.
    last->next.store(track);
}

// A new record holding the path (which CheckPath accepted); null when memory is short.
AudioMedia *NewTrack(const char *path) {
    AudioMedia *t = AudioMediaNew();
    if (t) kw::CopyFixed(t->path, path);
    return t;
}

enum class Probe { HasAudio, NoAudio, OpenFailed };

// Opens the file with the decoder and closes it again, both under g_mutex_decode.
Probe ProbeFile(const char *path, int64_t time_start, int64_t time_end) {
    kw::ScopedLock lock(g_mutex_decode);
    AudioDecoder *d = AudioLoad2(path, time_start, time_end);
    if (!d) return Probe::OpenFailed;
    // A file that opens but has no usable channels or rate is told apart from one that does not
    // open, because apiAddAudioMedia2 reports the two differently.
    const bool usable = d->src_channels >= 1 && d->src_rate >= 1;
    AudioClose(d);
    return usable ? Probe::HasAudio : Probe::NoAudio;
}

// The host's load-video callback on the path: 1 and the audio flag when it answered.
bool AskHost(SlideContext *ctx, const char *path, bool *has_audio) {
    if (!ctx->pCBLoadVieo) return false;
    SlideLoadVideoInfo info = {};
    // Without an answer of 1 the caller's flag stays untouched and the caller probes the file
    // itself.
    if (ctx->pCBLoadVieo(path, &info, ctx->load_video_user_data) != 1) return false;
    *has_audio = info.has_audio != 0;
    return true;
}

// Unlinks `track` from the list (it is on it).
void UnlinkTrack(SlideContext *ctx, AudioMedia *track) {
    AudioMedia *head = ctx->audio_media_list.load();
    if (head == track) {
        // The head has no predecessor, so the list pointer itself moves on. Further down, removing
        // B from A, B, C makes A point to C.
        ctx->audio_media_list.store(track->next.load());
        return;
    }
    for (AudioMedia *t = head; t; t = t->next.load()) {
        if (t->next.load() == track) {
            t->next.store(track->next.load());
            return;
        }
    }
}

void FreeTrack(AudioMedia *track) {
    SlideCloseAudio(track);
    AudioMediaDelete(track);
}

}  // namespace

KW_API int apiSetAudioBackgroundMuisc(SlideContext *ctx, const char *path, int64_t time_start, int64_t time_end) {
    if (!ctx || CheckPath(path) != PathCheck::Ok) return KW_ERR(kBad);
    const int free_now = kw::audio::AudioListFree(ctx);
    if (free_now < 0) return free_now;

    AudioMedia *music = nullptr;
    // The first background track is reused in place, so setting music again swaps the file instead
    // of adding a second track. Its factor and speed are kept.
    for (AudioMedia *t = ctx->audio_media_list.load(); t && !music; t = t->next.load())
        if (t->nType.load() == AUDIO_TRACK_BACKGROUND) music = t;
    if (music) {
        {
            kw::ScopedLock lock(g_mutex_decode);
            // The exchange takes the decoder out of the record before it is closed, and the lock
            // keeps it from closing under apiSetAudioMediaCutTime, which uses the decoder under
            // the same lock.
            AudioClose(music->decoder.exchange(nullptr));
        }
        // Clears samples left over from the old file.
        if (music->chunk_buffer && music->chunk_size > 0)
            std::memset(music->chunk_buffer, 0, static_cast<size_t>(music->chunk_size));
        kw::CopyFixed(music->path, path);
        music->time_start.store(time_start);
        music->time_end.store(time_end);
        // A new file is tried afresh.
        music->failed.store(0);
        return 1;
    }
    AudioMedia *t = NewTrack(path);
    if (!t) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    t->time_start.store(time_start);
    t->time_end.store(time_end);
    t->factor.store(1.0);
    t->speed.store(0.0);
    t->nType.store(AUDIO_TRACK_BACKGROUND);
    AppendTrack(ctx, t);
    return 1;
}

KW_API int apiAddAudioMedia(SlideContext *ctx, const char *path, double factor, int64_t time_start,
                            int64_t time_end, int64_t timeline_start, int64_t timeline_end) {
    if (!ctx || CheckPath(path) != PathCheck::Ok) return KW_ERR(kBad);
    bool has_audio = false;
    // The host's answer is final here, even when it says there is no audio; the file is opened
    // only when the host gives none.
    if (!AskHost(ctx, path, &has_audio)) has_audio = ProbeFile(path, time_start, time_end) == Probe::HasAudio;
    // A file without audio, or one that the probe cannot open, is no error: the call gives 1 and
    // adds nothing.
    if (!has_audio) return 1;

    AudioMedia *t = NewTrack(path);
    if (!t) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    t->time_start.store(time_start);
    t->time_end.store(time_end);
    t->timeline_start.store(timeline_start);
    t->timeline_end.store(timeline_end);
    t->factor.store(factor);
    t->speed.store(1.0);
    t->nType.store(AUDIO_TRACK_NORMAL);
    t->keep_pitch.store(0);
    AppendTrack(ctx, t);
    // Without groups the audio decides the length, and this call only extends it: with a total of
    // 8000000, a track ending at 10000000 raises it and one ending at 6000000 leaves it.
    if (!ctx->group_list.load() && timeline_end > ctx->totaltime.load()) ctx->totaltime.store(timeline_end);
    return 1;
}

KW_API AudioMedia *apiAddAudioMedia2(SlideContext *ctx, const char *path, int64_t timeline_start,
                                     int64_t timeline_end, int32_t type) {
    // Null alone does not say why. After a null result, a zero error word means the file has no
    // audio and any other value is the failure.
    kw::SetLastError(0);
    // Equal times describe an empty span, so 5000000 to 5000000 is refused, while 0 to 0 is
    // accepted.
    if (!ctx || CheckPath(path) != PathCheck::Ok || (timeline_start != 0 && timeline_start == timeline_end)) {
        kw::SetLastError(KW_ERR(kBad));
        return nullptr;
    }
    bool has_audio = false;
    bool asked = AskHost(ctx, path, &has_audio);
    // Unlike in apiAddAudioMedia, a host that reports no audio is not believed at once: the file
    // is probed as well.
    if (asked && !has_audio) {
        KW_LOG(AV_LOG_VERBOSE, "apiAddAudioMedia2 pCBLoadVieo not found\n");
        asked = false;
    } else if (!asked && ctx->pCBLoadVieo) {
        KW_LOG(AV_LOG_VERBOSE, "apiAddAudioMedia2 pCBLoadVieo failed\n");
    }
    if (!asked) {
        const Probe p = ProbeFile(path, 0, 0);
        if (p == Probe::OpenFailed) return nullptr;  // the decoder's code is in the word
        if (p == Probe::NoAudio) {
            kw::SetLastError(0);
            return nullptr;
        }
    }
    AudioMedia *t = NewTrack(path);
    if (!t) {
        kw::SetLastError(KW_ERR(SLIDE_ERR_NO_MEMORY));
        return nullptr;
    }
    t->timeline_start.store(timeline_start);
    t->timeline_end.store(timeline_end);
    t->nType.store(type);
    t->factor.store(1.0);
    t->speed.store(1.0);
    t->keep_pitch.store(1);
    AppendTrack(ctx, t);
    ctx->totaltime.store(SlideGetTotalTime(ctx));
    return t;
}

KW_API int apiClearAudioMedia(SlideContext *ctx, AudioMedia *track) {
    AudioMedia *t = kw::audio::FindTrack(ctx, track);
    if (!t) return kw::Fail(KW_ERR(kBad));
    const int free_now = kw::audio::AudioListFree(ctx);
    if (free_now < 0) return free_now;
    UnlinkTrack(ctx, t);
    FreeTrack(t);
    // Computed after the unlink, so the removed track no longer counts.
    ctx->totaltime.store(SlideGetTotalTime(ctx));
    ctx->audio_reopen_req.store(1);
    return 1;
}

KW_API int apiClearAudioMedias(SlideContext *ctx) {
    if (!ctx) return KW_ERR(kBad);
    if (!ctx->audio_media_list.load()) return 1;
    if (ctx->audio_dispatch_pid != 0) {
        const int free_now = kw::audio::AudioListFree(ctx);
        if (free_now < 0) return free_now;
        // Makes ThreadPreOpenAudio leave its loop at the next track. The join then waits for an
        // open in progress, so no pass holds a record when the records are freed, and the flag is
        // lowered again for later passes.
        ctx->audio_list_clearing.store(1);
        SlideJoinThread(ctx->audio_open_pid);
        ctx->audio_list_clearing.store(0);
    }
    // Empties the list in one step before anything is freed, so a walk that starts now finds no
    // tracks.
    AudioMedia *t = ctx->audio_media_list.exchange(nullptr);
    while (t) {
        // Read first, because FreeTrack deletes the record that holds the link.
        AudioMedia *next = t->next.load();
        FreeTrack(t);
        t = next;
    }
    ctx->totaltime.store(SlideGetTotalTime(ctx));
    ctx->audio_reopen_req.store(1);
    return 1;
}
