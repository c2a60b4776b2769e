// Media probing: stream information, media-type detection and the rotation of a
// video stream.
#pragma once

#include <kerrow/media_info.h>

#include <cstdint>

struct AVStream;
struct AVFormatContext;

// Clockwise rotation in degrees (0..359) that a player applies to show the
// stream upright, from its display-matrix side data; 0 without one.
int GetStreamRotation(const AVStream *st);

// Opens and probes `path` (12800-byte probe, once more with 5000000 when the first
// is incomplete; ".aac" starts with 5000000), fills the records that are passed and
// the duration (µs), and returns the open context, which the caller closes with
// avformat_close_input. Null when the file cannot be opened or probed. The caller
// holds g_mutex_decode. Every out pointer may be null.
AVFormatContext *GetMediaInfo(const char *path, int64_t *duration, MediaAudioInfo *audio, MediaVideoInfo *video);

// SlideMediaType of a file, decided from its extension and by probing: 6 animated
// PNG, 3 still picture, 16 video with audio, 15 video without audio, 9 audio only,
// 0 unrecognised or unreadable. Fills duration (µs), displayed width and height and
// rotation where it finds them; every out pointer may be null.
int DetectMediaTypeWithAttr(const char *path, int64_t *duration, int *width, int *height, int *rotation);

// Profile name that the video record carries for an H.264 profile number:
// "baseline", "main", "extended" or "high" ("main" for anything else).
const char *H264ProfileName(int profile);
