// What the audio pipeline sees of the project that plays it.
#pragma once

#include <pthread.h>

#include <atomic>

// The part of a project that a playing track reads and writes: the output format of
// the mix, the run's stop flag (a failing track sets it) and its audio seek request
// (a track gives up its chunk at either), and the lock of the tracks' speed curves.
// The project record is one; the pipeline sees no more of it.
struct AudioPlayback {
    int audio_channels = 2;
    int audio_samples = 44100;
    std::atomic<int> stop{0};
    std::atomic<int> seek_audio_req{0};
    pthread_mutex_t mutex_audio_curve_rate;  // made and destroyed with the project's mutexes
};
