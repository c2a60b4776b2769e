// Shared core of the engine: result codes, the last-error word, logging, the
// process-wide decoder lock and counters, FFmpeg start-up, host image hooks.
#pragma once

#include <kerrow/kw_types.h>
#include <kerrow/settings.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <pthread.h>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

// A failure code for `kind` at this source line: -((line << 16) | kind).
// Source files stay under 32768 lines so that every code is negative.
#define KW_ERR(kind) (-static_cast<int>((static_cast<unsigned>(__LINE__) << 16) | static_cast<unsigned>(kind)))

// Logging through FFmpeg's logger. The text begins with the name of the function
// that logs (the texts of the design already do; others use KW_LOGF).
#define KW_LOG(level, ...) av_log(nullptr, (level), __VA_ARGS__)
#define KW_LOGF(level, fmt, ...) av_log(nullptr, (level), "%s " fmt, __func__ __VA_OPT__(,) __VA_ARGS__)

namespace kw {

// The extension of a path: its file name's text from the last '.', or null when the
// file name has none (a '.' in a folder name is not an extension).
inline const char *PathExtension(const char *path) {
    if (!path) return nullptr;
    const char *dot = nullptr;
    for (const char *p = path; *p; ++p) {
        if (*p == '.') dot = p;
        else if (*p == '/') dot = nullptr;
    }
    return dot;
}

// Copies `text` with its terminator into a fixed field when it fits; a longer text is
// refused (false, field unchanged), never cut: a cut path names another file.
template <size_t N>
bool CopyFixed(char (&field)[N], const char *text) {
    const size_t n = strnlen(text, N);
    if (n >= N) return false;
    std::memcpy(field, text, n + 1);
    return true;
}

// The last-error word shared by all projects and tools (last writer wins).
extern std::atomic<int> g_nSlideLastError;
// The last-error word of the run that the calling thread works for (a project's
// preview or export), or null. A thread of a run stores every code in both words and
// reads its run's own, so that a run answers from its own failures, not from those of
// another project's run that ended meanwhile.
extern thread_local std::atomic<int> *t_run_error;
inline void SetLastError(int code) {
    g_nSlideLastError.store(code);
    if (std::atomic<int> *run = t_run_error) run->store(code);
}
inline int GetLastError() {
    std::atomic<int> *run = t_run_error;
    return run ? run->load() : g_nSlideLastError.load();
}
// Stores `code` and returns it, for `return kw::Fail(KW_ERR(SLIDE_ERR_BAD_ARGUMENT));`.
inline int Fail(int code) {
    SetLastError(code);
    return code;
}
// Binds the calling thread to a run's last-error word for the scope.
class RunErrorScope {
public:
    explicit RunErrorScope(std::atomic<int> *word) : previous_(t_run_error) { t_run_error = word; }
    ~RunErrorScope() { t_run_error = previous_; }
    RunErrorScope(const RunErrorScope &) = delete;
    RunErrorScope &operator=(const RunErrorScope &) = delete;

private:
    std::atomic<int> *previous_;
};

// Registers FFmpeg's codecs, filters and formats (nothing to do on 5.x) and starts
// its network layer once per process.
void FFmpegInit();

}  // namespace kw

// Held around the codec opens and closes of video decoders on a hardware device or host
// surfaces (MediaDecoderCodecLock) and of the audio decoders. Probes, demuxing and the
// software video codecs take no process-wide lock: FFmpeg serialises the codec inits
// that are not thread-safe itself. Always innermost.
extern pthread_mutex_t g_mutex_decode;

// Hardware-decoder budget and the counts of open hardware and software decoders.
extern std::atomic<int> g_nHwCodecMax;
extern std::atomic<int> g_nHwCodecOpened;
extern std::atomic<int> g_nSwCodecOpened;

// Host replacements for the built-in image routines (null: built-in); the hook
// types are those of the exported settings interface.
namespace kw {
struct HostHooks {
    std::atomic<OverlayRGB32Callback> overlay{nullptr};
    std::atomic<OverlayRGB32ExCallback> overlay_ex{nullptr};
    std::atomic<StretchRGB32Callback> stretch{nullptr};
    std::atomic<StretchRGB32AndRotateCallback> stretch_rotate{nullptr};
    std::atomic<InterpolationCallback> interpolation{nullptr};
};
extern HostHooks g_hooks;
}  // namespace kw
