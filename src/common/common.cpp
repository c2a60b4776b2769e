/*
 * Holds the engine's process-wide state and the C exports that reach the shared error word and
 * FFmpeg's zero-filling allocator.
 */
#include "common/common.h"

#include <kerrow/project.h>

#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
}

std::atomic<int> kw::g_nSlideLastError{0};
thread_local std::atomic<int> *kw::t_run_error = nullptr;
kw::HostHooks kw::g_hooks;

pthread_mutex_t g_mutex_decode = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> g_nHwCodecMax{1};
std::atomic<int> g_nHwCodecOpened{0};
std::atomic<int> g_nSwCodecOpened{0};

void kw::FFmpegInit() {
    static std::once_flag once;
    std::call_once(once, [] { avformat_network_init(); });
}

KW_API int apiSlideGetLastError(void) { return kw::g_nSlideLastError.load(); }
// Skips the calling thread's t_run_error word, so kw::GetLastError on a thread bound to a run
// won't return this code.
KW_API void SlideSetLastError(int code) { kw::g_nSlideLastError.store(code); }

KW_API void *apiMallocMem(int size) {
    // The cast below would turn -1 into the largest size_t.
    if (size < 0) return nullptr;
    return av_mallocz(static_cast<size_t>(size));
}
// Pairs with av_mallocz; plain free() may not match its alignment.
KW_API void apiFreeMem(void *p) { av_free(p); }
KW_API void *KwMemAlloc(int size) { return apiMallocMem(size); }
KW_API void KwMemFree(void *p) { apiFreeMem(p); }
