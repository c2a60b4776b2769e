// ThreadSanitizer cannot see the synchronisation inside the uninstrumented libsox
// and FFmpeg libraries: memory calls made from inside them are left out.
#if defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif
