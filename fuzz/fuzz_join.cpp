// The join tool on a file a host hands in: the file joined to itself (whole, then with
// a cut window for every other input) into a container chosen by the input, which
// must end on its own.
#include <cstdint>
#include <string>

#include <unistd.h>

#include <kerrow/media_join.h>

#include "fuzz_input.h"

namespace {

const char *const kOtherNames[] = {".mp4", ".ts", ".mkv", ".mov", ".webm", ".mp3", ".aac"};
const char *const kOutputs[] = {".mp4", ".mkv", ".ts"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kwfuzz::Prepare();
    kwfuzz::QuickSleeps();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &path = kwfuzz::HostNamedFile(data, size, kOtherNames);
    const char *tmp = getenv("TMPDIR");
    const std::string out = std::string(tmp && *tmp ? tmp : "/tmp") + "/kwfuzz-" + std::to_string(getpid()) +
                            "-join" + kOutputs[size % 3];
    MediaJoinContext *j = MediaJoinCreate();
    if (!j) return 0;
    MediaJoinAddMediaClip(j, path.c_str(), 0, 0);
    if (size & 1)
        MediaJoinAddMediaClip(j, path.c_str(), 100000, 600000);
    else
        MediaJoinAddMediaClip(j, path.c_str(), 0, 0);
    MediaJoinStart(j, out.c_str());
    MediaJoinGetProgress(j);
    MediaJoinClose(j);
    unlink(out.c_str());
    return 0;
}
