// ThreadSanitizer cannot see the synchronisation inside the (uninstrumented) FFmpeg
// libraries: memory calls made from inside them are left out. The decoders of the
// tests also run FFmpeg single-threaded under it (decoder_util.h).
#if defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

#if defined(__SANITIZE_THREAD__)
#include "tools/media_snapshot.h"

namespace {
// The snapshot media's frame threads are FFmpeg's own, which ThreadSanitizer cannot see
// into: one decoder thread under it.
const int g_one_decoder_thread = (kw::tools::SetSnapshotDecodeThreadsForTest(1), 0);
}  // namespace
#endif
