// Helpers shared by the audio-track calls.
#pragma once

#include <cstddef>
#include <cstring>

#include "audio/audio_track.h"
#include "slide/slide_context.h"

namespace kw::audio {

// The track when it is on the project's audio list, else null.
AudioMedia *FindTrack(SlideContext *ctx, const AudioMedia *track);

// The audio-busy rule for changes to the list: 1 when the list may change now (a
// paused audio thread is waited for until it parks), else a kind-17 code. A running
// audio thread that has neither parked nor finished counts as busy whatever the play
// status says (an export plays with status 0).
int AudioListFree(SlideContext *ctx);

// A path the track and decoder records can hold: 4 to 2047 bytes.
enum class PathCheck { Ok, Short, Long };
inline PathCheck CheckPath(const char *path) {
    if (!path) return PathCheck::Short;
    const size_t n = strnlen(path, kAudioTrackPathSize);
    if (n < 4) return PathCheck::Short;
    if (n >= static_cast<size_t>(kAudioTrackPathSize)) return PathCheck::Long;
    return PathCheck::Ok;
}


}  // namespace kw::audio
