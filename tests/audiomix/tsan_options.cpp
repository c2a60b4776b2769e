// ThreadSanitizer cannot see the synchronisation inside the (uninstrumented) FFmpeg
// libraries: memory calls made from inside them are left out. The decoders of the
// tests also run FFmpeg single-threaded under it (decoder_util.h).
#if defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif
