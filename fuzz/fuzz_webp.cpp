// The WebP library libPondra.so on a file a host hands in, through the engine's entry
// points: WebpDecoderOpen for playback (size, a seek, a few frames in play order,
// frame 0), and the exports apiWebpGetInfo and apiWebpGetSingleFrameBuff.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "media/webp_decoder.h"
#include "platform/platform.h"

namespace {

// Canvases above this are skipped: the library composes every frame on a canvas of
// width x height x 4 bytes by design.
constexpr int64_t kMaxCanvasPixels = 4096 * 4096;
constexpr int kMaxFrames = 8;

void Init() {
    static bool done = false;
    if (done) return;
    done = true;
    kwfuzz::QuietLogs();
    if (!kwfuzz::HoldSiblingLibrary(kWebpLibraryName)) {
        fprintf(stderr, "fuzz_webp: %s is not beside the executable\n", kWebpLibraryName);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Init();
    const std::string &file = kwfuzz::InputFile(data, size, ".webp");
    std::u16string path;
    if (!kw::platform::Utf8ToUtf16(file.c_str(), path)) abort();

    int w = 0, h = 0, frames = 0, duration = 0;
    if (apiWebpGetInfo(path.c_str(), &w, &h, &frames, &duration) != 1) return 0;
    if (int64_t(w) * h > kMaxCanvasPixels) return 0;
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
