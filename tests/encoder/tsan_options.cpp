// ThreadSanitizer cannot see the synchronisation inside the (uninstrumented) FFmpeg
// libraries: memory calls made from inside them are left out. The encoder tests hand
// pictures and packets to FFmpeg's frame-threaded encoders and to its reference-counted
// buffers, whose hand-over happens in there.
#if defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif
