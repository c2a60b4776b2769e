// Opening host paths as exactly the file they name.
#include "common/input_file.h"

#include <cerrno>
#include <unistd.h>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

namespace kw {

int OpenHostFile(AVFormatContext **ic, const char *path, AVDictionary **options) {
    if (!path) {
        avformat_free_context(*ic);  // a preallocated context that was never opened
        *ic = nullptr;
        return AVERROR(EINVAL);
    }
    // The picture reader opens its file only when it reads: a name that is no file
    // must fail here, as it does for every other reader. The check does not open the
    // file: opening and closing the read end of a named pipe would end its writer.
    if (access(path, R_OK) != 0) {
        avformat_free_context(*ic);
        *ic = nullptr;
        return AVERROR(ENOENT);
    }
    char *url = av_asprintf("file:%s", path);
    AVDictionary *opts = nullptr;
    if (options && *options) av_dict_copy(&opts, *options, 0);
    const bool ready = url && av_dict_set(&opts, "pattern_type", "none", 0) >= 0 &&
                       av_dict_set(&opts, "protocol_whitelist", "file", 0) >= 0;
    int r = AVERROR(ENOMEM);
    if (ready) {
        r = avformat_open_input(ic, url, nullptr, &opts);  // frees *ic on failure
    } else {
        avformat_free_context(*ic);
        *ic = nullptr;
    }
    av_free(url);
    if (options) {
        av_dict_free(options);
        *options = opts;
    } else {
        av_dict_free(&opts);
    }
    return r;
}

}  // namespace kw
