// Media probing on a file a host hands in: DetectMediaTypeWithAttr, GetMediaInfo
// through its export apiGetMediaInfo, and the description tag.
#include <cstdint>
#include <cstring>
#include <string>

#include <kerrow/media_info.h>

#include "fuzz_input.h"
#include "media/media_info.h"
#include "media/webp_decoder.h"

namespace {

// Names for files whose first bytes tell nothing, taken in turn: the extension picks
// the probing path (animated PNG, WebP library, GIF walk, the ".aac" probe size, the
// still-picture decision) and FFmpeg's guesses; the last has no extension at all.
const char *const kOtherNames[] = {".mp4", ".ts", ".aac", ".mkv", ".mp3", ".png", ".webp", ".gif", ".jpg", ""};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kwfuzz::Prepare();
    kwfuzz::HoldSiblingLibrary(kWebpLibraryName);  // WebP files go through it
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *path = kwfuzz::HostNamedFile(data, size, kOtherNames).c_str();
    if (kwfuzz::PictureTooLarge(path)) return -1;  // not added to the corpus

    int64_t duration = 0;
    int w = 0, h = 0, rotation = 0;
    int type = DetectMediaTypeWithAttr(path, &duration, &w, &h, &rotation);
    if (type != 0 && type != 3 && type != 6 && type != 9 && type != 15 && type != 16) __builtin_trap();

    MediaAudioInfo audio;
    MediaVideoInfo video;
    memset(&audio, 0, sizeof(audio));
    memset(&video, 0, sizeof(video));
    // The export: GetMediaInfo under the decoder lock, its context closed, and the
    // WebP library for a ".webp" file that FFmpeg cannot read.
    apiGetMediaInfo(path, &duration, &audio, &video);
    if (memchr(audio.szCodecName, 0, sizeof(audio.szCodecName)) == nullptr ||
        memchr(video.szCodecName, 0, sizeof(video.szCodecName)) == nullptr ||
        memchr(video.szProfile, 0, sizeof(video.szProfile)) == nullptr)
        __builtin_trap();  // names must stay terminated

    char description[64];
    int32_t length = sizeof(description);
    apiGetMediaMetadataDescription(path, description, &length);
    return 0;
}
