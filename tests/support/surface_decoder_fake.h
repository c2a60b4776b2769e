// A stand-in for host-surface decoding: the engine has no host-surface codec, so a
// decoder switched to host surfaces opens its software codec and this keeps it marked
// as decoding into surfaces, for the bookkeeping around it (counts, close-surface ids).
#pragma once

#include "media/media.h"

namespace kwtest {

inline int FakeSurfaceOpenCoder(MediaDecoder *decoder) {
    const int surfaces = decoder->opaque;
    const int r = MediaDecoderOpenCoder(decoder);
    if (r >= 0 && surfaces) decoder->opaque = 1;
    return r;
}

}  // namespace kwtest
