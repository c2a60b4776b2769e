// A stand-in for the host's surface encoder: the engine has no surface-capable encoder
// (it refuses the surface settings at start), so the encoder of an export that the host
// encodes into its own surfaces is started as an ordinary one, its surface settings
// cleared. The engine's own hand-over stays as it is: it pushes no frame of its own.
#pragma once

#include "media/media.h"

namespace kwtest {

inline int FakeSurfaceEncoderStart(MediaEncoder *encoder) {
    encoder->surface_value = 0;
    encoder->src_pix_fmt = AV_PIX_FMT_BGRA;
    return apiEncoderEncode(encoder);
}

}  // namespace kwtest
