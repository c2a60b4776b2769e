// The thread that opens a project's upcoming audio tracks ahead of the mixing thread.
#pragma once

struct SlideContext;

// Thread start function: opens tracks that start within the next 2 s of the audio
// clock. Started with audio_open_running set; clears it when it ends.
void *ThreadPreOpenAudio(void *project);
// Starts ThreadPreOpenAudio unless one runs (0 then): joins the previous one, sets
// audio_open_running, starts it. 1, or kind 16 when the thread cannot be started.
int SlideStartPreOpenAudio(SlideContext *ctx);
