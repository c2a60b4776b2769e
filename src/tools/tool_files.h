// The output URL for the tools: exactly the named file, through FFmpeg's file
// protocol, never as a protocol URL. Inputs open through kw::OpenHostFile.
#pragma once

#include <cstddef>

namespace kw::tools {

// Room for "file:" and a path of up to 2047 bytes with its terminator.
constexpr size_t kFileUrlSize = 2048 + 8;

// Writes "file:" + path into `url` (kFileUrlSize bytes); false when it does not fit.
bool FileUrl(const char *path, char *url);

}  // namespace kw::tools
