// The tools' output URL: exactly the file it names.
#include "tools/tool_files.h"

#include <cstdio>

namespace kw::tools {

bool FileUrl(const char *path, char *url) {
    if (!path) return false;
    const int n = std::snprintf(url, kFileUrlSize, "file:%s", path);
    return n > 0 && static_cast<size_t>(n) < kFileUrlSize;
}

}  // namespace kw::tools
