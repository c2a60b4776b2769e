// ThreadSanitizer cannot see the synchronisation inside the (uninstrumented) FFmpeg
// libraries: memory calls made from inside them are left out. The project tests open
// real decoders, whose frame threads and reference-counted buffers hand over in there.
#if defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif
