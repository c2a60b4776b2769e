// The media subsystem's header for the other subsystems: everything they may use
// of media input and output.
#pragma once

#if __has_include("media/pixel_ops.h")
#include "media/pixel_ops.h"
#endif
#if __has_include("media/image_cache.h")
#include "media/image_cache.h"
#endif
#if __has_include("media/media_info.h")
#include "media/media_info.h"
#endif
#if __has_include("media/media_decoder.h")
#include "media/media_decoder.h"
#endif
#if __has_include("media/media_encoder.h")
#include "media/media_encoder.h"
#endif
#if __has_include("media/packet_queue.h")
#include "media/packet_queue.h"
#endif
#if __has_include("media/png_reader.h")
#include "media/png_reader.h"
#endif
#if __has_include("media/apng_reader.h")
#include "media/apng_reader.h"
#endif
#if __has_include("media/webp_decoder.h")
#include "media/webp_decoder.h"
#endif
#if __has_include("media/gif_writer.h")
#include "media/gif_writer.h"
#endif
