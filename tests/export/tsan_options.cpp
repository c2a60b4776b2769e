// ThreadSanitizer cannot see the synchronisation inside the (uninstrumented) FFmpeg
// libraries: memory calls made from inside them are left out. The project tests open
// real decoders, whose frame threads and reference-counted buffers hand over in there.
// The runtime finds these hooks only in the binary's dynamic symbols: default visibility.
#if defined(__SANITIZE_THREAD__)
#define KW_TSAN_HOOK extern "C" __attribute__((visibility("default"))) const char *
KW_TSAN_HOOK __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
// The stream copy hands reference-counted packets to the video writer; the counts live
// in libavutil, so the release of a last reference there looks unordered with the
// writer's earlier read of the data.
KW_TSAN_HOOK __tsan_default_suppressions() { return "race:av_buffer_unref\n"; }
#undef KW_TSAN_HOOK
#endif
