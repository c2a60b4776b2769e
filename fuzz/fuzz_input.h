// Hands a fuzz input to a reader the way a host would: as a file on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kwfuzz {
// Writes the bytes to a file of this process with the given extension (".png",
// ".mp4", ...) and gives its path. The file is rewritten on every call.
const std::string &InputFile(const uint8_t *data, size_t size, const char *extension);
}  // namespace kwfuzz
