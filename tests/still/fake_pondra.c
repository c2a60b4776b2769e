/* Stand-ins for the WebP library, built twice:
 *  - without FAKE_WITH_CLOSE: every entry point but the close call (must be refused);
 *  - with FAKE_WITH_CLOSE: complete, but its frame call hands out no pixels.
 * Its create call hands out a handle for any path. */
#include <stdint.h>
#include <stdlib.h>

#define FAKE_API __attribute__((visibility("default")))

static int g_handle;
FAKE_API void *apiCreateWebpDecoder(const void *path) { return path ? &g_handle : NULL; }
FAKE_API int apiWebpGetWidth(void *h) { (void)h; return 2; }
FAKE_API int apiWebpGetHeight(void *h) { (void)h; return 2; }
FAKE_API int apiWebpGetTotalFrames(void *h) { (void)h; return 1; }
static uint8_t g_pixels[16];
FAKE_API const uint8_t *apiWebpGetFrame(void *h, int i, int *delay) {
    (void)h;
    (void)i;
    if (delay) *delay = 40;
#ifdef FAKE_WITH_CLOSE
    return NULL;
#else
    return g_pixels;
#endif
}
FAKE_API const uint8_t *apiWebpReadFrame(void *h, int64_t *t) { (void)h; if (t) *t = 0; return g_pixels; }
FAKE_API int apiWebpSeekTime(void *h, int64_t t) { (void)h; (void)t; return 1; }
FAKE_API int64_t apiWebpGetDuration(void *h) { (void)h; return 0; }
#ifdef FAKE_WITH_CLOSE
FAKE_API void apiCloseWebpDecoder(void *h) { (void)h; }
#endif
