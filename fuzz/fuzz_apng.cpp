// The animated PNG reader on a file a host hands in: the probe (media info), then
// load, read every frame up to the end marker and the exhausted state, rewind, read
// the first frame again, close.
#include <cstdint>
#include <cstring>
#include <vector>

#include <kerrow/apng.h>

#include "fuzz_input.h"

namespace {

// Canvases above this are skipped: the reader allocates up to three canvases of
// width x height x 4 bytes by design (and composes into them for every frame), which
// for a forged header would only measure the machine's memory, not the reader.
constexpr uint64_t kMaxCanvasPixels = kwfuzz::kMaxAllocBytes / 4;

bool CanvasTooLarge(const uint8_t *data, size_t size) {
    if (size < 24 || memcmp(data + 12, "IHDR", 4) != 0) return false;
    auto be32 = [](const uint8_t *p) { return uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | uint64_t(p[2]) << 8 | p[3]; };
    return be32(data + 16) * be32(data + 20) > kMaxCanvasPixels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kwfuzz::Prepare();
    if (CanvasTooLarge(data, size)) return -1;  // not added to the corpus
    const char *path = kwfuzz::InputFile(data, size, ".png").c_str();

    int w = 0, h = 0, frames = 0;
    int64_t total = 0;
    apiApngGetMediaInfo(path, &w, &h, &frames, &total);

    ApngContext *ctx = apiApngLoad(path);
    if (!ctx) return 0;
    const int pitch = apiApngGetPitch(ctx), height = apiApngGetHeight(ctx);
    const int count = apiApngGetFrames(ctx);
    if (pitch <= 0 || height <= 0 || count <= 0) __builtin_trap();  // a loaded context must be usable
    std::vector<uint8_t> buffer(size_t(pitch) * size_t(height));
    // Every frame, the end marker, one exhausted read; a bound in case a count lies.
    const int reads = count + 2 < 64 ? count + 2 : 64;
    for (int i = 0; i < reads; ++i) {
        int n = int(buffer.size());
        int64_t pts = 0;
        int rc = apiApngReadNextFrame(ctx, buffer.data(), &n, &pts, 0);
        if (rc == 1 && n != int(buffer.size())) __builtin_trap();
        if (rc != 1) break;
    }
    apiApngGetDuration(ctx);
    apiApngGetDecodingTime(ctx);
    if (apiApngSeekFrame(ctx) == 1) {
        int n = int(buffer.size());
        int64_t pts = 0;
        apiApngReadNextFrame(ctx, buffer.data(), &n, &pts, 0);
    }
    apiApngClose(ctx);
    return 0;
}
