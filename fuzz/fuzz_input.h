// Hands a fuzz input to a reader the way a host would: as a file on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kwfuzz {
// Writes the bytes to a file of this process with the given extension (".png",
// ".mp4", ...) and gives its path. The file is rewritten on every call.
const std::string &InputFile(const uint8_t *data, size_t size, const char *extension);

// The extension a host would most likely give a file with these first bytes
// (".png", ".jpg", ".gif", ".webp", ".bmp", ".tif", ".ts", ".mp4", ...); null
// when the bytes name no kind.
const char *SniffExtension(const uint8_t *data, size_t size);

// The file of an input as a host would name it: by its first bytes, except every
// eighth input, which is misnamed (hosts hand in files whose extension lies); an input
// whose first bytes name no kind takes the next of `other_names` (by its size).
template <size_t N>
const std::string &HostNamedFile(const uint8_t *data, size_t size, const char *const (&other_names)[N]) {
    const char *ext = size % 8 == 7 ? nullptr : SniffExtension(data, size);
    return InputFile(data, size, ext ? ext : other_names[size % N]);
}

// Once per process: silences FFmpeg's logger (the readers log through it), so that
// the fuzzer's own output stays readable and fast, and caps every single FFmpeg
// allocation at kMaxAllocBytes. A header of a few bytes may announce a picture of
// gigabytes, which FFmpeg would allocate and fill for seconds; with the cap such
// inputs take the readers' allocation-failure paths instead of measuring the machine.
constexpr size_t kMaxAllocBytes = size_t(64) << 20;
void Prepare();

// True when the still-picture layer reads from the file's header a picture of more
// than kMaxAllocBytes as BGRA (such inputs are skipped by the targets, for the same
// reason: the layer decodes what the header announces, as it must).
bool PictureTooLarge(const char *path);

// Once per process: puts a clock in place of the system's whose sleeps last a
// hundredth of the time asked for (at least a yield) while its time moves on by the
// whole of it. The engine's drivers poll their threads in sleeps of 5 to 500 ms; the
// fuzzer would otherwise spend most of its time asleep.
void QuickSleeps();

// Loads a sibling library (libPondra.so) beside the executable once and keeps it
// loaded for the life of the process. The readers load and release it on every
// call; libFuzzer cannot follow an instrumented library that is unloaded and loaded
// again, so one reference is held here. False when the library is missing.
bool HoldSiblingLibrary(const char *file_name);
}  // namespace kwfuzz
