#include "fuzz_input.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include <unistd.h>

namespace kwfuzz {

const std::string &InputFile(const uint8_t *data, size_t size, const char *extension) {
    static std::map<std::string, std::string> paths;
    std::string &path = paths[extension ? extension : ""];
    if (path.empty()) {
        const char *tmp = getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/kwfuzz-" + std::to_string(getpid()) + "-input" +
               (extension ? extension : "");
    }
    FILE *f = fopen(path.c_str(), "wb");
    if (f) {
        if (size) fwrite(data, 1, size, f);
        fclose(f);
    }
    return path;
}

}  // namespace kwfuzz
