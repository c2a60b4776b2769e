// Helpers shared by the media encoder's source files.
#pragma once

#include "media/media_encoder.h"

#include <cstddef>

// A picture of the given format and size with its own planes (key frame, intra).
AVFrame *MediaEncoderMakePicture(int fmt, int width, int height);
// The muxer for the output path and extension (".m4r" mp4, ".swf" flv).
const AVOutputFormat *MediaEncoderGuessFormat(const MediaEncoder *enc, const char *ext);

namespace kw::enc {

// The answer of the pushes whose table gives 0 for "not taken" (a byte queue that
// cannot grow, a packet push to an encoder not started).
constexpr int kNotTaken = 0;

// Makes the picture's planes the encoder's alone before they are overwritten: when
// an encoder still holds them, new planes are taken (the old content is not needed).
bool WritablePicture(AVFrame *pic);
// Case-insensitive compare of the first n characters (n may include the terminator).
bool ExtIs(const char *ext, const char *want, size_t n);
bool IsYuv420(int fmt);
// The scaler from the given source to the output size and encoder format; for a
// full-range encoder it writes full-range YUV (and reads YUV sources as limited).
SwsContext *MakeScaler(const MediaEncoder *enc, int width, int height, int fmt);
// Converts a 32-bit picture of the output size (blue-first kinds 1000 and 1005, or
// red-first 1004) into the encoder picture in one pass: 1, kind 17 for a kind or an
// encoder format it cannot take, kind 9 when the conversion fails.
int Convert32(MediaEncoder *enc, int kind, const uint8_t *px, int pitch);
// Copies `rows` rows of `width` bytes between buffers of different strides; with a
// table, each byte is mapped through it on the way (a range expansion).
void CopyPlane(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int width, int rows,
               const uint8_t *table = nullptr);
// Maps limited-range luma and chroma (16..235, 16..240) to full range (0..255).
const uint8_t *FullRangeLuma();
const uint8_t *FullRangeChroma();
// Stamps, rescales and hands on every packet the video encoder has ready: queued
// for the video writer (to_queue) or written into the container. 1, or kind 9 on an
// encoding failure (encode error set, started cleared) or kind 13 on a write failure.
int DrainVideoEncoder(MediaEncoder *enc, bool to_queue);
// Writes one packet interleaved (under the write lock when audio is on) and counts
// it for its stream; 0 or FFmpeg's negative result.
int WritePacket(MediaEncoder *enc, AVPacket *pkt);
// Notes how far the audio is written: the end of an audio packet (in the stream's time
// base) that holds `samples` sample frames when it carries no duration. The writers
// interleave by it: a packet's start would leave the audio of a long packet unseen.
void NoteAudioWritten(MediaEncoder *enc, const AVPacket *pkt, int samples);
// Started and not aborted.
bool Running(const MediaEncoder *enc);
// Frame number n = round(time_ms x fps / 1000).
int64_t FrameNumber(const MediaEncoder *enc, int64_t time_ms);
// Records that frame n reached the encoder: the video then reaches the end of its
// display interval (the largest such end is kept).
void NoteVideoFrame(MediaEncoder *enc, int64_t n);
int64_t NowMs();

}  // namespace kw::enc
