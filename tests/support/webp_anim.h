// Reading animated WebP outputs back independently of the engine: the frame list that
// the webpmux tool reports, and the whole frames that libwebp's own animation decoder
// gives (what the anim_dump tool writes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kwtest {

// "webpmux -info": canvas size and the duration of every frame as stored (ms).
struct WebpmuxInfo {
    int width = 0, height = 0;
    std::vector<int> durations;
};
bool WebpmuxReadInfo(const std::string &path, WebpmuxInfo *info);

// One whole frame of the animation (red first, width x height x 4) and the time it ends.
struct AnimatedFrame {
    int end_ms = 0;
    std::vector<uint8_t> rgba;
};
struct AnimatedWebp {
    int width = 0, height = 0;
    std::vector<AnimatedFrame> frames;
};
bool DecodeAnimatedWebp(const std::string &path, AnimatedWebp *out);

}  // namespace kwtest
