// The single-file snapshot reader and the reverse tool on a file a host hands in:
// MediaOpen, snapshots at a few times (accurate and not, with the frame cache for
// every other input, the next-frame request), MediaClose; then a reverse of the
// first half second at a small size (the fast path for every third input), which must end
// on its own.
#include <cstdint>
#include <string>
#include <vector>

#include <unistd.h>

#include <kerrow/media_reverse.h>
#include <kerrow/media_snapshot.h>

#include "fuzz_input.h"
#include "media/webp_decoder.h"

namespace {

// Names for files whose first bytes tell nothing, taken in turn (the extension picks
// the reader: pictures, WebP, or FFmpeg).
const char *const kOtherNames[] = {".mp4", ".ts", ".mkv", ".webm", ".gif", ".jpg", ".webp", ".mov"};

constexpr int kW = 48, kH = 32;

void Snapshots(const std::string &path, size_t size) {
    MediaCtx *ctx = MediaOpen(path.c_str());
    if (!ctx) return;
    MediaAudioInfo a;
    MediaVideoInfo v;
    MediaGetInfo(ctx, &a, &v);
    if (size & 1) MediaUseCacheMode(ctx);
    if (size % 5 == 0) MediaUserYUV420P(ctx);
    if (size % 7 == 0) MediaSetMoreTrialerTimeNotifyStauts(ctx, 1);
    std::vector<uint8_t> buf(size_t(kW) * kH * 4);
    const int64_t duration = MediaGetDuration(ctx);
    const int64_t times[] = {0, duration / 2, duration > 40000 ? duration - 40000 : 0, 120000, INT64_MIN};
    int accurate = 1;
    for (int64_t t : times) {
        int64_t at = t;
        MediaSnapshot(ctx, &at, kW, kH, buf.data(), accurate);
        accurate = !accurate;
    }
    MediaClose(ctx);
}

void Reverse(const std::string &path, size_t size) {
    static const std::string out = [] {
        const char *tmp = getenv("TMPDIR");
        return std::string(tmp && *tmp ? tmp : "/tmp") + "/kwfuzz-" + std::to_string(getpid()) + "-reverse.mp4";
    }();
    MediaReverseContext *r = apiMediaReverseCreate();
    if (!r) return;
    apiMediaReverseSetInputFile(r, path.c_str());
    apiMediaReverseSetOutputPath(r, out.c_str());
    apiMediaReverseSetOutputSize(r, kW, kH);
    apiMediaReverseSetFps(r, 8.0);
    apiMediaReverseSetEnocdeThreads(r, 1);
    apiMediaReverseSetVideoEncoder(r, "mpeg4");  // quick to open: the fuzzing is of the reading side
    apiMediaReverseSetCutTime(r, 0, 500000);
    apiMediaReverseSetAudioMode(r, int(size % 3));
    if (size % 3 == 0) apiMediaReverseUseFast(r);
    apiMediaReverseEncode(r);
    apiMediaReverseClose(r);
    unlink(out.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kwfuzz::Prepare();
    kwfuzz::QuickSleeps();
    kwfuzz::HoldSiblingLibrary(kWebpLibraryName);  // WebP files go through it
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &path = kwfuzz::HostNamedFile(data, size, kOtherNames);
    Snapshots(path, size);
    Reverse(path, size);
    return 0;
}
