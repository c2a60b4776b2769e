// Process-wide use of libsox and its message handler.
#include "AudioFilter/sox_library.h"

#include <cstdarg>
#include <cstdio>

#include <sox.h>

#include "common/common.h"
#include "common/sync.h"

// Counts the users of libsox under one lock, so that the first acquire runs sox_init and installs
// the log handler and the last release runs sox_quit. Messages from libsox and from SoxMessage
// meet in one handler, which turns their level into an av_log level and drops what the log would
// not show before spending time on formatting. Each successful acquire needs one release of its
// own.
pthread_mutex_t g_mutex_sox = PTHREAD_MUTEX_INITIALIZER;

namespace {

int g_sox_users = 0;  // under g_mutex_sox

int AvLevel(unsigned level) {
    switch (level) {
    case kSoxFail: return AV_LOG_ERROR;
    case kSoxWarn: return AV_LOG_WARNING;
    case kSoxInfo: return AV_LOG_INFO;
    case kSoxDebug: return AV_LOG_DEBUG;
    default: return AV_LOG_TRACE;
    }
}

// libsox's messages and ours go to the engine's log; libsox names the source file.
void SoxOutputMessage(unsigned level, const char *filename, const char *fmt, va_list ap) {
    if (av_log_get_level() < AvLevel(level)) return;  // verbosity 6 says much per buffer
    char text[1024];
    vsnprintf(text, sizeof(text), fmt, ap);
    if (filename) KW_LOG(AvLevel(level), "sox %s: %s\n", filename, text);
    else KW_LOG(AvLevel(level), "%s\n", text);
}

}  // namespace

bool SoxLibraryAcquire() {
    kw::ScopedLock lock(g_mutex_sox);
    if (g_sox_users == 0) {
        // A failed start returns before the count moves: the caller owes no release, and the next
        // acquire tries sox_init again.
        if (sox_init() != SOX_SUCCESS) return false;
        sox_globals_t *g = sox_get_globals();
        g->verbosity = 6;
        g->output_message_handler = SoxOutputMessage;
    }
    ++g_sox_users;
    return true;
}

void SoxLibraryRelease() {
    kw::ScopedLock lock(g_mutex_sox);
    if (g_sox_users <= 0) return;
    if (--g_sox_users == 0) sox_quit();
}

bool SoxLibraryInitialised() {
    kw::ScopedLock lock(g_mutex_sox);
    return g_sox_users > 0;
}

void SoxMessage(unsigned level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The null file name selects the log line without the "sox file:" prefix.
    SoxOutputMessage(level, nullptr, fmt, ap);
    va_end(ap);
}
