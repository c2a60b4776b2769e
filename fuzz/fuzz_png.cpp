// The still-picture readers on a file a host hands in: pngLoad (FFmpeg, with the
// still-picture layer as its fallback) and pngLoadEx, then the still-picture layer's
// read, read size and read scaled.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <kerrow/png_reader.h>

#include "fuzz_input.h"
#include "platform/platform.h"
#include "platform/still_picture.h"

namespace {

// Files with no telling first bytes are handed in under these names in turn: the
// extension steers FFmpeg's image demuxer and pngLoad's premultiplication.
const char *const kOtherNames[] = {".png", ".tga", ".jpg", ".bmp", ".tif", ".gif"};

// Formats of pngLoadEx: packed ones, and planar ones of which the first plane is kept.
const int kFormats[] = {AV_PIX_FMT_RGB24, AV_PIX_FMT_BGRA, AV_PIX_FMT_RGBA, AV_PIX_FMT_GRAY8, AV_PIX_FMT_YUV420P,
                        AV_PIX_FMT_NV12};

void Init() {
    static bool done = false;
    if (done) return;
    done = true;
    kwfuzz::Prepare();
    // The scaled read runs the zoom tool beside the executable when the layer cannot
    // read a picture; a process per input would make the run useless, so the
    // executable folder points at an empty private folder here.
    static std::string empty = kw::platform::MakePrivateTempDir("kwfuzz-exe");
    kw::platform::SetFolderOverride(kw::platform::Folder::Executable, empty.c_str());
    atexit([] { kw::platform::RemoveTree(empty); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Init();
    // Every eighth input is misnamed, as hosts hand in files whose extension lies.
    const char *ext = size % 8 == 7 ? nullptr : kwfuzz::SniffExtension(data, size);
    if (!ext || std::string(ext) == ".webp" || std::string(ext) == ".ts")
        ext = kOtherNames[size % (sizeof(kOtherNames) / sizeof(kOtherNames[0]))];
    const char *path = kwfuzz::InputFile(data, size, ext).c_str();
    if (kwfuzz::PictureTooLarge(path)) return -1;  // not added to the corpus

    if (PngImage *img = pngLoad(path)) {
        const int w = pngGetWidth(img), h = pngGetHeight(img), pitch = pngGetPitch(img);
        if (w <= 0 || h <= 0 || pitch < w * 4 || !pngGetData(img)) __builtin_trap();
        std::vector<uint8_t> copy(size_t(pitch) * size_t(h));
        int n = int(copy.size());
        if (pngGetData2(img, copy.data(), &n) != 1) __builtin_trap();
        pngClose(img);
    }
    if (PngImage *img = pngLoadEx(path, kFormats[size % (sizeof(kFormats) / sizeof(kFormats[0]))])) pngClose(img);

    int w = 0, h = 0;
    if (uint8_t *pixels = GDIPlusReadImageFromFile(path, &w, &h)) {
        if (w <= 0 || h <= 0) __builtin_trap();
        free(pixels);
    }
    GDIPlusReadImageAttr(path, &w, &h);
    if (uint8_t *pixels = GDIPlusReadImageScaled(path, 17, 11)) free(pixels);
    return 0;
}
