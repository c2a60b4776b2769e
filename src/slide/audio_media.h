// One audio track of a project: the fields that the project record uses for the
// timeline length and for teardown. The audio-track calls add the rest.
#pragma once

#include <atomic>
#include <cstdint>

struct AudioMedia {
    int64_t timeline_start = 0;    // microseconds on the project timeline
    int64_t timeline_end = 0;      // 0 or less: open-ended
    std::atomic<AudioMedia *> next{nullptr};
};

AudioMedia *AudioMediaNew();
void AudioMediaDelete(AudioMedia *track);
