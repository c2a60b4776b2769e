// The export driver's rules as plain functions: the output kinds by extension, the
// free-space test, the bit-rate and thread limits, the fitting of oversized pictures.
#pragma once

#include <cstdint>

#include "slide/slide_context.h"

// The extension begins with ".mp3", ".m4a", ".m4r", ".aac" or ".wav" (4 characters,
// any case).
bool ExportIsAudioOnlyExtension(const char *ext);
// The free space the host reported (MiB; 0 or less: unknown) is below the expected size
// of the output plus 5 MiB.
bool ExportNeedsMoreSpace(double free_mib, int64_t total_us, int audio_bitrate, int video_kbps);
// Video bit rate in bit/s for a setting in kbit/s: 20000 or less raised to 200000, more
// than 100000000 lowered to it.
int ExportVideoBitrate(int kbps);
// Encoder threads: min(tasks, 4) when the host set a count, else 0 (the encoder's
// default, which lets x264 use the machine).
int ExportEncoderThreads(int tasks_threads);
// A picture larger than the frame in both directions shrinks by steps of 0.95 until its
// area fits the frame's; otherwise it keeps its size at factor 1.
void ExportFitSize(int width, int height, int frame_width, int frame_height, int *out_w, int *out_h, float *fsws);
// Fits the pictures of the top-level groups' elements to the frame (output size, fSws,
// clip lists scaled) and resynchronises the layers' clip rectangles.
void ExportFitPictures(SlideContext *ctx);
// Rescales every time of the timeline from the current preview speed to `speed` (above
// 0), as apiSetPrevewSpeed does; the caller makes sure no other run walks it.
void ExportRescaleTimeline(SlideContext *ctx, double speed);
