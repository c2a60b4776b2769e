// Steps of the media open and close that their files share.
#pragma once

#include "slide/slide_context.h"

namespace kw::slide {

// Copies the media's path into the project's load_failed_path and gives `code`.
int LoadFailed(SlideContext *ctx, const SlideMedia *media, int code);
// No frame of the media counts as delivered.
void ResetDelivered(SlideMedia *media);
// Steps of a stream media's open (from the closing-thread check on). The caller holds
// the media's lock.
int OpenStream(SlideContext *ctx, SlideMedia *media, int force);
// Stops a decoder's key-frame reader and closes the decoder under g_mutex_decode.
void CloseDecoder(MediaDecoder *decoder);
// Lowers the open-decoder count the media's decoder was entered in, once.
void UncountDecoder(SlideMedia *media);
// The low 32 bits of the media's handle as the host knows it: for a visual alias, of
// the media it stands for.
int SurfaceId(const SlideMedia *media);

}  // namespace kw::slide
