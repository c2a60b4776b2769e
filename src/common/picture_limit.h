// The largest picture the engine decodes. A header may claim any size; memory follows
// the data, so a picture whose decoded size passes this bound is refused before
// anything of its size is allocated. The bound lies above the largest camera
// pictures (a 100-megapixel photo fits) and keeps one BGRA copy within 512 MiB.
#pragma once

#include <cstdint>

struct AVCodecContext;
struct AVFormatContext;

namespace kw {

constexpr int64_t kMaxPicturePixels = int64_t(1) << 27;

// True when a picture of width x height may be decoded: both sides above 0 and
// width x height within kMaxPicturePixels.
constexpr bool PictureWithinLimit(int64_t width, int64_t height) {
    return width > 0 && height > 0 && width <= kMaxPicturePixels && height <= kMaxPicturePixels &&
           width * height <= kMaxPicturePixels;
}

// Makes a decoder refuse pictures above the bound (before it allocates them).
void LimitPictureDecoder(AVCodecContext *ctx);

// How far the stream probe may decode pictures.
enum class ProbePictures {
    kBounded,      // every probe decoder bounded as above
    kHeadersOnly,  // and a file of a picture format is not decoded at all
};

// avformat_find_stream_info with every stream's probe decoder bounded: a header's
// claim never makes the probe allocate a picture above the bound. With kHeadersOnly,
// the streams of a picture file (FFmpeg's picture demuxers) are not decoded, so their
// size is left to the container's header (0 where it states none).
int FindStreamInfo(AVFormatContext *ic, ProbePictures pictures = ProbePictures::kBounded);

}  // namespace kw
