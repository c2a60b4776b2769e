// Records the project tests put on a media list by hand.
#pragma once

#include <new>

#include "common/ownership.h"
#include "media/media.h"
#include "slide/slide_context.h"
#include "support/handles.h"

namespace slidetest {

using kwtest::Kind;

// A decoder record that never opened a file, as MediaDecoderLoad makes it.
inline MediaDecoder *BlankDecoder(int opaque) {
    auto *d = kw::NewRecord<MediaDecoder>();
    d->audio_stream_index = -1;
    d->video_stream_index = -1;
    d->opaque = opaque;
    return d;
}

// A stream media with a blank decoder; `opaque` 1 decodes into host surfaces.
inline SlideMedia *StreamMedia(int opaque, int hw_counted, int sw_counted, int ready) {
    SlideMedia *m = SlideMediaNew();
    m->type = SLIDE_MEDIA_STREAM;
    m->handle = BlankDecoder(opaque);
    m->hw_decoder_counted = hw_counted;
    m->sw_decoder_counted = sw_counted;
    m->ready.store(ready);
    return m;
}

}  // namespace slidetest
