// Process-wide use of libsox: one lock around its start-up, chain building and
// teardown, a count of the chains that use it, and its messages.
#pragma once

#include <pthread.h>

// Held around sox_init, sox_quit, opening and closing handles and building and
// deleting chains (libsox keeps global state there). Taken after a chain's own
// input lock, never around it.
extern pthread_mutex_t g_mutex_sox;

// Counts one more user of libsox, starting it (verbosity 6, messages to the log)
// for the first one. False, counting nothing, when sox_init fails.
bool SoxLibraryAcquire();
// Ends one use; the last one calls sox_quit.
void SoxLibraryRelease();
// True while at least one user holds libsox.
bool SoxLibraryInitialised();

// SoX's message levels.
enum SoxMessageLevel : unsigned { kSoxFail = 1, kSoxWarn = 2, kSoxInfo = 3, kSoxDebug = 4 };
// One message through the handler that libsox's own messages use.
void SoxMessage(unsigned level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
