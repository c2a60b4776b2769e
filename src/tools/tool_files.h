// Opening host paths for the tools: exactly the named file, through FFmpeg's file
// protocol, never as a protocol URL or a picture-sequence pattern.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

namespace kw::tools {

// Room for "file:" and a path of up to 2047 bytes with its terminator.
constexpr size_t kFileUrlSize = 2048 + 8;

// Writes "file:" + path into `url` (kFileUrlSize bytes); false when it does not fit.
bool FileUrl(const char *path, char *url);

// avformat_open_input on exactly the file `path` (a "%d" in its name is no pattern).
// FFmpeg's result: 0 or a negative AVERROR; *ic is null on failure.
int OpenInputFile(AVFormatContext **ic, const char *path);

}  // namespace kw::tools
