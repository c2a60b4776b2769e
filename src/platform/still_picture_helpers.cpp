// The engine's picture helpers over the still-picture layer, with the zoom tool
// `Fennick` as the fallback of the scaled read.
#include "common/common.h"
#include "platform/platform.h"
#include "platform/still_picture.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

namespace kp = kw::platform;

namespace {

// File name of the zoom tool beside the executable.
constexpr const char *kZoomToolName = "Fennick";

// Runs the zoom tool on `path` into a private folder and reads back what it wrote,
// which must be exactly width x height.
bool ZoomTool(const char *path, int width, int height, kp::StillPicture &out) {
    std::string tool = kp::ExecutableDir() + "/" + kZoomToolName;
    // Checked before the folder is made, so this early return leaves nothing to clean up.
    if (access(tool.c_str(), X_OK) != 0) {
        av_log(nullptr, AV_LOG_ERROR, "GDIPlusReadImageScaled: no zoom tool at %s\n", tool.c_str());
        return false;
    }
    std::string dir = kp::MakePrivateTempDir("kerrow-zoom");
    if (dir.empty()) return false;
    std::string result = dir + "/zoom.png";
    int status = kp::RunProcess({tool, path, result, std::to_string(width), std::to_string(height)});
    bool ok = false;
    // A non-zero status skips the read, so `out` is then left as the caller passed it.
    if (status == 0 && kp::StillReadFile(result.c_str(), out)) {
        ok = out.width() == width && out.height() == height;
        if (!ok) {
            av_log(nullptr, AV_LOG_ERROR, "GDIPlusReadImageScaled: zoom tool gave %d x %d, not %d x %d\n",
                   out.width(), out.height(), width, height);
            out.Reset();
        }
    } else {
        // Also reached when the tool ended with status 0 but its output could not be decoded; the
        // log then shows 0.
        av_log(nullptr, AV_LOG_ERROR, "GDIPlusReadImageScaled: zoom tool failed (%d)\n", status);
    }
    // Each path after the folder is made must come through here, or the folder stays behind. The
    // pixels are already in memory, so removing the file does not affect `out`.
    kp::RemoveTree(dir);
    return ok;
}

// Gives one of the three type names StillSave accepts, as a literal nobody frees, or null. The dot
// is part of the comparison: "a.JPG" matches ".jpg" and gives "image/jpeg".
const char *MimeTypeOfPath(const char *path) {
    const char *dot = kw::PathExtension(path);
    if (!dot) return nullptr;
    if (strcasecmp(dot, ".jpg") == 0 || strcasecmp(dot, ".jpeg") == 0) return "image/jpeg";
    if (strcasecmp(dot, ".png") == 0) return "image/png";
    if (strcasecmp(dot, ".bmp") == 0) return "image/bmp";
    return nullptr;
}

}  // namespace

uint8_t *GDIPlusReadImageFromFile(const char *path, int *width, int *height) {
    if (!path || !*path) return nullptr;
    kp::StillPicture pic;
    if (!kp::StillReadFile(path, pic)) return nullptr;
    // The size is taken before Release(), which empties the picture. On failure the caller's
    // variables keep their old values.
    if (width) *width = pic.width();
    if (height) *height = pic.height();
    return pic.Release();
}

uint8_t *GDIPlusReadImageScaled(const char *path, int width, int height) {
    if (!path || !*path || !kp::StillSizeAcceptable(width, height)) return nullptr;
    kp::StillPicture scaled;
    // The next line tells failure by emptiness alone, so pixels left by a failed read must go, or
    // they would be returned in place of the zoom tool's result.
    if (!kp::StillReadFileScaled(path, width, height, scaled)) scaled.Reset();
    if (scaled.empty() && !ZoomTool(path, width, height, scaled)) return nullptr;
    return scaled.Release();
}

int GDIPlusReadImageAttr(const char *path, int *width, int *height) {
    if (!path || !*path) return 0;
    int w = 0, h = 0;
    // Read into locals first, so a failed read changes neither of the caller's values.
    if (!kp::StillReadSize(path, &w, &h) || w <= 0 || h <= 0) {
        av_log(nullptr, AV_LOG_DEBUG, "GDIPlusReadImageAttr %d x %d\n", w, h);
        return 0;
    }
    if (width) *width = w;
    if (height) *height = h;
    return 1;
}

bool GDIPlusScaleBitmap(const kp::StillPicture &in, int width, int height, kp::StillPicture &out) {
    if (in.empty()) return false;
    return kp::StillScale(in.data(), in.width(), in.height(), width, height, out);
}

int GDIPlusSaveImage(int width, int height, const uint8_t *bgra, const char *path) {
    if (!path || !*path) return 0;
    const char *mime = MimeTypeOfPath(path);
    if (!mime) {
        av_log(nullptr, AV_LOG_ERROR, "GDIPlusSaveImage: no encoder for %s\n", path);
        return 0;
    }
    if (!kp::StillSave(path, mime, width, height, bgra)) {
        av_log(nullptr, AV_LOG_ERROR, "GDIPlusSaveImage: saving %s failed\n", path);
        return 0;
    }
    return 1;
}

int GDIPlusSaveImageW(int width, int height, const uint8_t *bgra, const char16_t *path) {
    std::string utf8;
    // A null path ends here; an empty one converts to an empty string and is refused by
    // GDIPlusSaveImage. The pair D83D DE00 becomes 0x1F600, four bytes in UTF-8.
    if (!kp::Utf16ToUtf8(path, utf8)) return 0;
    return GDIPlusSaveImage(width, height, bgra, utf8.c_str());
}
