// Opening a file a host named, as exactly that file.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

namespace kw {

// avformat_open_input on exactly the file `path`: through FFmpeg's file protocol
// alone, so a name is never a URL, and with the picture-sequence pattern off, so a
// "%d" in a name is no number pattern. `*ic` may be preallocated (probe settings);
// it is freed and null on failure, as avformat_open_input does. `options` (may be
// null) are further demuxer options, given back with those not used.
// 0, or a negative FFmpeg code.
int OpenHostFile(AVFormatContext **ic, const char *path, AVDictionary **options = nullptr);

}  // namespace kw
