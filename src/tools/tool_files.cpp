// Opening host paths for the tools as exactly the file they name.
#include "tools/tool_files.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/dict.h>
}

namespace kw::tools {

bool FileUrl(const char *path, char *url) {
    if (!path) return false;
    const int n = std::snprintf(url, kFileUrlSize, "file:%s", path);
    return n > 0 && static_cast<size_t>(n) < kFileUrlSize;
}

int OpenInputFile(AVFormatContext **ic, const char *path) {
    *ic = nullptr;
    char url[kFileUrlSize];
    if (!FileUrl(path, url)) return AVERROR(ENAMETOOLONG);
    AVDictionary *opts = nullptr;
    // The picture-sequence reader would read "a%d.png" as a numbered series.
    av_dict_set(&opts, "pattern_type", "none", 0);
    const int r = avformat_open_input(ic, url, nullptr, &opts);  // frees *ic on failure
    av_dict_free(&opts);
    return r;
}

}  // namespace kw::tools
