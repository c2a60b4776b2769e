// The sound-filter library's entry points, resolved per handle from libLorquen.so.
#include "audio/sound_filter.h"

#include <new>

#include "common/common.h"
#include "platform/platform.h"

namespace kw::lorquen {

namespace {

using CreateFn = void *(*)();
using SetAttrFn = int (*)(void *, int, int);
using SetSoundTouchFn = int (*)(void *, double, double, double);
using SetEchoAndReverbFn = int (*)(void *, const float *, const float *);
using LiveSetTypeFn = int (*)(void *, int);
using PushFn = int (*)(void *, const int16_t *, int);
using GetFn = int (*)(void *, int16_t *, int);
using CloseFn = int (*)(void *);

}  // namespace

// One open filter: the library's own handle, the functions that work on it, and the library that
// holds their code. The pointers are valid only while the library stays loaded, so each filter
// owns its library reference. A filter returned by apiSoundFilterCreate has its handle and
// functions set, and the calls below rely on that.
struct SoundFilter {
    platform::LibraryPtr library;
    void *handle = nullptr;
    SetAttrFn set_attr = nullptr;
    SetSoundTouchFn set_sound_touch = nullptr;
    SetEchoAndReverbFn set_echo_reverb = nullptr;
    LiveSetTypeFn live_set_type = nullptr;
    PushFn push = nullptr;
    GetFn get = nullptr;
    CloseFn close = nullptr;
};

SoundFilter *apiSoundFilterCreate() {
    platform::LibraryPtr lib(platform::LoadSiblingLibrary(kSoundFilterLibraryName));
    if (!lib) {
        KW_LOG(AV_LOG_ERROR, "apiSoundFilterCreate %s not found\n", kSoundFilterLibraryName);
        return nullptr;
    }
    // Looks names up through lib, so it must not be used once lib has been moved into the filter.
    auto sym = [&](const char *name) { return platform::FindSymbol(lib.get(), name); };
    auto create = reinterpret_cast<CreateFn>(sym("apiSoundFilterCreate"));
    auto *f = new (std::nothrow) SoundFilter();
    if (!f) return nullptr;
    f->set_attr = reinterpret_cast<SetAttrFn>(sym("apiSoundFilterSetAttr"));
    f->set_sound_touch = reinterpret_cast<SetSoundTouchFn>(sym("apiSoundFilterSetSoundTouch"));
    f->set_echo_reverb = reinterpret_cast<SetEchoAndReverbFn>(sym("apiSoundFilterSetEchoAndReverb"));
    f->live_set_type = reinterpret_cast<LiveSetTypeFn>(sym("apiLiveSetAudioFilterType"));
    f->push = reinterpret_cast<PushFn>(sym("apiSoundFilterPushBuff"));
    f->get = reinterpret_cast<GetFn>(sym("apiSoundFilterGetBuff"));
    f->close = reinterpret_cast<CloseFn>(sym("apiSoundFilterClose"));
    // Every entry point is required before a handle is created. Otherwise a library without a
    // close function could give out a handle that nothing can release.
    if (!create || !f->set_attr || !f->set_sound_touch || !f->set_echo_reverb || !f->live_set_type || !f->push ||
        !f->get || !f->close) {
        KW_LOG(AV_LOG_ERROR, "apiSoundFilterCreate %s lacks an entry point\n", kSoundFilterLibraryName);
        // Ownership is still with lib on these early returns, so the library is released when the
        // function ends.
        delete f;
        return nullptr;
    }
    f->handle = create();
    if (!f->handle) {
        delete f;
        return nullptr;
    }
    // Handed over only on success; from here on the library lives as long as the filter.
    f->library = std::move(lib);
    return f;
}

int apiSoundFilterSetAttr(SoundFilter *f, int channels, int sample_rate) {
    // A null filter gives 0 without reaching the library, as in the other calls here that return a
    // value. Otherwise the library's own result is passed on unchanged.
    return f ? f->set_attr(f->handle, channels, sample_rate) : 0;
}

int apiSoundFilterSetSoundTouch(SoundFilter *f, double tempo, double pitch, double rate) {
    return f ? f->set_sound_touch(f->handle, tempo, pitch, rate) : 0;
}

int apiSoundFilterSetEchoAndReverb(SoundFilter *f, const AudioEchoParam *echo, const AudioReverbParam *reverb) {
    if (!f) return 0;
    // Either structure may be null, and the library then receives a null array in its place.
    return f->set_echo_reverb(f->handle, echo ? echo->values : nullptr, reverb ? reverb->values : nullptr);
}

int apiLiveSetAudioFilterType(SoundFilter *f, int type) { return f ? f->live_set_type(f->handle, type) : 0; }

int apiSoundFilterPushBuff(SoundFilter *f, const int16_t *samples, int frames) {
    return f ? f->push(f->handle, samples, frames) : 0;
}

int apiSoundFilterGetBuff(SoundFilter *f, int16_t *dst, int capacity) {
    return f ? f->get(f->handle, dst, capacity) : 0;
}

void apiSoundFilterClose(SoundFilter *f) {
    if (!f) return;
    // Must run while the library is still loaded, since the function's code lies in it; deleting
    // the filter then drops the library reference.
    f->close(f->handle);
    delete f;  // the library goes after its handle
}

}  // namespace kw::lorquen
