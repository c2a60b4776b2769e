// Records the project tests put on a media list by hand, and a stand-in decode-ahead
// thread.
#pragma once

#include <atomic>
#include <cerrno>
#include <new>
#include <pthread.h>

#include "common/ownership.h"
#include "media/media.h"
#include "platform/platform.h"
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

// A decode-ahead pass that ends on its own and notes whether `list` (a lock of the
// context) was held while the pass was being joined.
struct DecodeAhead {
    SlideContext *ctx;
    pthread_mutex_t *list;
    std::atomic<int> list_was_locked{-1};
};

// The thread body for a DecodeAhead.
inline void *FakeDecodeAhead(void *arg) {
    auto *d = static_cast<DecodeAhead *>(arg);
    kw::platform::SleepMs(20);
    const int r = pthread_mutex_trylock(d->list);
    if (r == 0) pthread_mutex_unlock(d->list);
    d->list_was_locked.store(r == EBUSY);
    d->ctx->group_decoding_over.store(1);
    return nullptr;
}

}  // namespace slidetest
