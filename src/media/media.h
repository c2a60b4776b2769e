// The media subsystem's header for the other subsystems: everything they may use
// of media input and output, and the shared codec loop of every decoder.
#pragma once

#include "common/codec_loop.h"
#include "media/apng_reader.h"
#include "media/gif_writer.h"
#include "media/image_cache.h"
#include "media/key_frame_seek.h"
#include "media/media_decoder.h"
#include "media/media_encoder.h"
#include "media/media_info.h"
#include "media/packet_queue.h"
#include "media/pixel_ops.h"
#include "media/png_reader.h"
#include "media/webp_decoder.h"
#include "media/webp_writer.h"
