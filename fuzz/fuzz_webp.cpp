// The WebP library libPondra.so on a file a host hands in, through the engine's entry
// points: WebpDecoderOpen for playback (size, a seek, a few frames in play order,
// frame 0), and the exports apiWebpGetInfo and apiWebpGetSingleFrameBuff.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <webp/decode.h>

#include "fuzz_input.h"
#include "media/webp_decoder.h"
#include "platform/platform.h"

namespace {

constexpr int kMaxFrames = 8;

// Canvas size as libwebp reads it from the header (RIFF with VP8X, VP8 or VP8L, and
// the bare VP8 and VP8L streams the library also accepts); 0 when it reads none.
uint64_t CanvasPixels(const uint8_t *d, size_t n) {
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(d, n, &f) != VP8_STATUS_OK) return 0;
    return uint64_t(f.width > 0 ? f.width : 0) * uint64_t(f.height > 0 ? f.height : 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kwfuzz::Prepare();
    if (!kwfuzz::HoldSiblingLibrary(kWebpLibraryName)) {
        fprintf(stderr, "fuzz_webp: %s is not beside the executable\n", kWebpLibraryName);
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The library composes every frame on a canvas of width x height x 4 bytes by
    // design; canvases a forged header makes huge are skipped (see fuzz_input.h).
    if (CanvasPixels(data, size) * 4 > kwfuzz::kMaxAllocBytes) return -1;
    const std::string &file = kwfuzz::InputFile(data, size, ".webp");
    std::u16string path;
    if (!kw::platform::Utf8ToUtf16(file.c_str(), path)) abort();

    int w = 0, h = 0, frames = 0, duration = 0;
    if (apiWebpGetInfo(path.c_str(), &w, &h, &frames, &duration) != 1) return 0;
    if (w > 0 && h > 0) {
        std::vector<uint8_t> buffer(size_t(w) * size_t(h) * 4);
        apiWebpGetSingleFrameBuff(path.c_str(), int(buffer.size()), buffer.data());
    }

    WebpDecoder *d = WebpDecoderOpen(path.c_str());
    if (!d) return 0;
    const int width = d->get_width(d->decoder), height = d->get_height(d->decoder);
    const size_t bytes = width > 0 && height > 0 ? size_t(width) * size_t(height) * 4 : 0;
    std::vector<uint8_t> canvas(bytes);
    // As media playback does: a seek to a cut start, then frames in play order, each
    // copied at once; the host copies whole canvases.
    d->seek_time(d->decoder, int64_t(size % 3) * 100000);
    for (int i = 0; i < kMaxFrames; ++i) {
        int64_t t = 0;
        const uint8_t *px = d->read_frame(d->decoder, &t);
        if (!px) break;
        if (bytes) memcpy(canvas.data(), px, bytes);
    }
    int delay = 0;
    if (const uint8_t *px = d->get_frame(d->decoder, 0, &delay))
        if (bytes) memcpy(canvas.data(), px, bytes);
    if (d->get_duration) d->get_duration(d->decoder);
    WebpDecoderClose(d);
    return 0;
}
