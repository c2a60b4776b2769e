// The kind of a result code, and owning handles for the engine's decoders and
// projects, so that a failed assertion never leaves a decoder (and its key-frame
// thread) or a project running.
#pragma once

#include <kerrow/kw_types.h>
#include <kerrow/project.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "common/common.h"
#include "media/media_decoder.h"
#include "slide/slide_context.h"

namespace kwtest {

// The kind of a failure code, (-code) & 0xFFFF; -1 for a success (which has none).
inline int Kind(int code) { return code < 0 ? SLIDE_ERROR_KIND(code) : -1; }

// Closes a decoder as the engine does: under g_mutex_decode.
struct DecoderClose {
    void operator()(MediaDecoder *h) const {
        pthread_mutex_lock(&g_mutex_decode);
        MediaDecoderClose(h);
        pthread_mutex_unlock(&g_mutex_decode);
    }
};

// Owns a decoder record; reads as the plain pointer wherever one is wanted.
class DecoderHandle {
public:
    DecoderHandle() = default;
    explicit DecoderHandle(MediaDecoder *h) : h_(h) {}
    operator MediaDecoder *() const { return h_.get(); }
    MediaDecoder *operator->() const { return h_.get(); }
    MediaDecoder *get() const { return h_.get(); }
    // Closes the decoder held (under the decoder lock, which must not be held).
    void reset(MediaDecoder *h = nullptr) { h_.reset(h); }
    // Gives the decoder up, for a test that closes it itself.
    MediaDecoder *release() { return h_.release(); }

private:
    std::unique_ptr<MediaDecoder, DecoderClose> h_;
};

struct ProjectClose {
    void operator()(SlideContext *c) const { apiCloseMediaEditor(c); }
};

// Owns a project; reads as the plain pointer wherever one is wanted.
class ProjectHandle {
public:
    ProjectHandle() = default;
    explicit ProjectHandle(SlideContext *c) : c_(c) {}
    operator SlideContext *() const { return c_.get(); }
    SlideContext *operator->() const { return c_.get(); }
    SlideContext *get() const { return c_.get(); }
    void reset(SlideContext *c = nullptr) { c_.reset(c); }
    SlideContext *release() { return c_.release(); }

private:
    std::unique_ptr<SlideContext, ProjectClose> c_;
};

// A new project (apiCreateSlide).
inline ProjectHandle NewProject() { return ProjectHandle(apiCreateSlide()); }

// Runs `work` on a thread of its own while this thread holds g_mutex_decode: true when
// it finished without the lock. (The bound only keeps a failing test from hanging: the
// lock is then given back and the work finishes before this returns.)
inline bool FinishesWhileDecoderLockIsHeld(const std::function<void()> &work) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    pthread_mutex_lock(&g_mutex_decode);
    std::thread worker([&] {
        work();
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();
    });
    bool finished;
    {
        std::unique_lock<std::mutex> lock(m);
        finished = cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
    }
    pthread_mutex_unlock(&g_mutex_decode);
    worker.join();
    return finished;
}

// A new project for tests whose runs decode and encode: under ThreadSanitizer its decoders
// and encoder run FFmpeg on one thread (FFmpeg's own threads are not instrumented).
inline ProjectHandle NewMediaProject() {
    ProjectHandle p = NewProject();
#if defined(__SANITIZE_THREAD__)
    if (p) p->tasks_threads = 1;
#endif
    return p;
}

// Starts a stand-in for one of a project's threads into its handle (a plain or an
// atomic pthread_t); the result of pthread_create.
inline int StartThread(pthread_t &handle, void *(*fn)(void *), void *arg) {
    return pthread_create(&handle, nullptr, fn, arg);
}
inline int StartThread(std::atomic<pthread_t> &handle, void *(*fn)(void *), void *arg) {
    pthread_t thread;
    const int r = pthread_create(&thread, nullptr, fn, arg);
    if (r == 0) handle.store(thread);
    return r;
}

}  // namespace kwtest
