// The thread that opens a project's upcoming audio tracks ahead of the mixing thread.
#pragma once

#include <cstdint>

struct AudioMedia;
struct SlideContext;

// A track to open ahead: not failed, not open, and starting within the next 2 s
// after `clock` (µs).
bool AudioTrackDueForPreOpen(const AudioMedia *track, int64_t clock);
// Thread start function: opens tracks that start within the next 2 s of the audio
// clock. Started with audio_open_running set; clears it when it ends.
void *ThreadPreOpenAudio(void *project);
// Starts ThreadPreOpenAudio unless one runs (0 then): joins the previous one, sets
// audio_open_running, starts it. 1, or kind 16 when the thread cannot be started.
int SlideStartPreOpenAudio(SlideContext *ctx);
