/*
 * Holds 32-bit pictures in memory under their paths, in one linked list that grows at the tail and
 * is trimmed from the head, and also computes centred crop rectangles and scaled sizes, which
 * share no state with it. Additions go through PushCopy, which checks the record, builds a node
 * and links it under the mutex; lookups, copies and stretches walk the list under the same mutex.
 * The byte total sits beside the list in an atomic, so size queries need no lock.
 * KwImageCacheSearch returns the node itself, so its pointer is good only until KwImageCacheFree
 * or KwImageCacheClear frees that node.
 */
#include "media/image_cache.h"

#include "common/common.h"
#include "media/pixel_ops.h"
#include "platform/platform.h"

#include <kerrow/project.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

// The record crosses the interface; its layout is fixed.
static_assert(sizeof(void *) == 8, "the cache record is laid out for 64-bit pointers");
// A moved or resized field stops the build here instead of making callers read the wrong bytes.
static_assert(sizeof(ImageCacheItem) == 1072);
static_assert(offsetof(ImageCacheItem, path) == 0);
static_assert(offsetof(ImageCacheItem, source_width) == 1024);
static_assert(offsetof(ImageCacheItem, source_height) == 1028);
static_assert(offsetof(ImageCacheItem, stored_width) == 1032);
static_assert(offsetof(ImageCacheItem, stored_height) == 1036);
static_assert(offsetof(ImageCacheItem, pixels) == 1040);
static_assert(offsetof(ImageCacheItem, size) == 1048);
static_assert(offsetof(ImageCacheItem, extra) == 1052);
static_assert(offsetof(ImageCacheItem, reserved) == 1056);
static_assert(offsetof(ImageCacheItem, next) == 1064);

namespace {

pthread_mutex_t g_cache_mutex = PTHREAD_MUTEX_INITIALIZER;
ImageCacheItem *g_cache_head = nullptr;   // oldest first; under g_cache_mutex
// Changed only while the mutex is held, so it agrees with the list whenever the mutex is free.
std::atomic<int64_t> g_cache_total{0};    // read without the lock

// Releases the mutex on every return path. The mutex is not recursive, so code holding this must
// not call another function that takes it.
struct CacheLock {
    CacheLock() { pthread_mutex_lock(&g_cache_mutex); }
    ~CacheLock() { pthread_mutex_unlock(&g_cache_mutex); }
    CacheLock(const CacheLock &) = delete;
    CacheLock &operator=(const CacheLock &) = delete;
};

bool PathEqualsIgnoringAsciiCase(const char *a, const char *b) {
    for (;; ++a, ++b) {
        unsigned char ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
        // Only A to Z are folded; bytes of multi-byte characters must match exactly.
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
        if (ca != cb) return false;
        if (ca == 0) return true;
    }
}

// Under the lock.
ImageCacheItem *FindLocked(const char *path) {
    // Pushing does not look for duplicates, so a path can occur twice. The oldest entry wins, and
    // a newer one stays hidden until that is freed.
    for (ImageCacheItem *it = g_cache_head; it; it = it->next)
        if (PathEqualsIgnoringAsciiCase(it->path, path)) return it;
    return nullptr;
}

// A record is usable when its path ends within the field and its byte size covers
// the stored picture.
bool RecordUsable(const ImageCacheItem *item) {
    if (!item) return false;
    // Checked first because later code runs strlen and string comparisons on the path.
    if (!memchr(item->path, 0, sizeof(item->path))) return false;
    if (item->stored_width < 0 || item->stored_height < 0 || item->size < 0) return false;
    // Four bytes per pixel with no row padding: 100 x 50 needs at least 20000. A record of size 0
    // without pixels passes if a stored dimension is 0.
    const int64_t need = int64_t{item->stored_width} * item->stored_height * 4;
    if (item->size < need) return false;
    if (item->size > 0 && !item->pixels) return false;
    return true;
}

void FreeItem(ImageCacheItem *it) {
    // The pixels and the node come from different allocators, and each goes back to its own. The
    // node must already be unlinked.
    if (it->pixels) apiFreeMem(it->pixels);
    free(it);
}

// Without `copy` the cache takes over the caller's pixel pointer and later releases it with
// apiFreeMem, so it must come from the matching allocator. When 0 is returned the caller still
// owns it.
int PushCopy(const ImageCacheItem *item, bool copy, int extra) {
    if (!RecordUsable(item)) {
        KW_LOGF(AV_LOG_WARNING, "refused record (path not terminated or byte size below the picture)\n");
        return 0;
    }
    auto *it = static_cast<ImageCacheItem *>(calloc(1, sizeof(ImageCacheItem)));
    if (!it) return 0;
    memcpy(it->path, item->path, strlen(item->path) + 1);
    it->source_width = item->source_width;
    it->source_height = item->source_height;
    it->stored_width = item->stored_width;
    it->stored_height = item->stored_height;
    it->size = item->size;
    // The parameter is stored, not the record's own `extra`.
    it->extra = extra;
    if (copy) {
        if (item->pixels) {
            it->pixels = static_cast<uint8_t *>(apiMallocMem(item->size));
            if (!it->pixels) {
                free(it);
                return 0;
            }
            memcpy(it->pixels, item->pixels, static_cast<size_t>(item->size));
        }
    } else {
        it->pixels = item->pixels;
    }
    // Allocation and pixel copy are finished by now, so other threads wait only for the walk to
    // the tail. Holding the address of a link lets an empty list take the same path.
    CacheLock lock;
    ImageCacheItem **tail = &g_cache_head;
    while (*tail) tail = &(*tail)->next;
    *tail = it;
    g_cache_total.fetch_add(it->size);
    return 1;
}

}  // namespace

KW_API int KwImageCachePush(const ImageCacheItem *item) {
    // Compares what is already held, not the incoming size, so one push may carry the total past
    // the cap. KwImageCachePush2 has no such test.
    if (g_cache_total.load() >= kImageCacheCap) return 0;
    return PushCopy(item, true, 0);
}

KW_API int KwImageCachePush2(const ImageCacheItem *item, int copy, int extra) {
    return PushCopy(item, copy != 0, extra);
}

KW_API ImageCacheItem *KwImageCacheSearch(const char *path) {
    if (!path) return nullptr;
    CacheLock lock;
    return FindLocked(path);
}

KW_API int KwImageCacheGetCahcedSize(void) {
    const int64_t total = g_cache_total.load();
    // Totals beyond the int range are reported as INT_MAX instead of wrapping to a negative
    // number.
    return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

KW_API void KwImageCacheFree(int bytes) {
    const int64_t total = g_cache_total.load();
    const int64_t target = bytes < total ? bytes : total;
    int64_t freed = 0;
    CacheLock lock;
    // Whole items go, oldest first, until the target is met: with items of 300, 500 and 400 bytes,
    // asking for 600 frees the first two, 800 bytes. The test comes last, so a request of 0 or
    // less still drops one item.
    do {
        ImageCacheItem *it = g_cache_head;
        if (!it) break;
        g_cache_head = it->next;
        g_cache_total.fetch_sub(it->size);
        freed += it->size;
        FreeItem(it);
    } while (freed < target);
}

KW_API void KwImageCacheClear(void) {
    CacheLock lock;
    while (ImageCacheItem *it = g_cache_head) {
        g_cache_head = it->next;
        FreeItem(it);
    }
    // Still under the lock, so no push can slip in between emptying the list and zeroing the
    // total.
    g_cache_total.store(0);
}

int64_t KwImageCacheTotalBytes() { return g_cache_total.load(); }

int KwImageCacheLookupSize(const char *path, int *source_width, int *source_height, int *stored_width,
                           int *stored_height) {
    if (!path) return 0;
    CacheLock lock;
    const ImageCacheItem *it = FindLocked(path);
    if (!it) return 0;
    // Each output pointer may be null; on a miss nothing is written.
    if (source_width) *source_width = it->source_width;
    if (source_height) *source_height = it->source_height;
    if (stored_width) *stored_width = it->stored_width;
    if (stored_height) *stored_height = it->stored_height;
    return 1;
}

int KwImageCacheStretchTo(const char *path, int out_width, int out_height, void *out, int out_stride) {
    if (!out || out_width < 1 || out_height < 1 || out_stride < 0 ||
        (out_stride > 0 && int64_t{out_stride} < int64_t{out_width} * 4) || int64_t{out_width} * 4 > INT_MAX)
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // A null path counts as a miss (0), while bad output arguments are an error and are tested
    // first.
    if (!path) return 0;
    // Held throughout the stretch, because another thread could otherwise free the pixels while
    // they are read.
    CacheLock lock;
    const ImageCacheItem *it = FindLocked(path);
    if (!it || !it->pixels || it->stored_width < 1 || it->stored_height < 1) return 0;
    StretchRGB32(it->stored_width, it->stored_height, it->pixels, it->stored_width * 4, out_width, out_height, out,
                 out_stride);
    return 1;
}

int KwImageCacheCopyItem(const char *path, ImageCacheItem *out, bool copy_pixels) {
    if (!path || !out) return 0;
    CacheLock lock;
    const ImageCacheItem *it = FindLocked(path);
    if (!it) return 0;
    // The allocation comes before `out` is touched, so a miss or a failure leaves it unchanged. On
    // success the caller owns the pixel copy.
    uint8_t *pixels = nullptr;
    if (copy_pixels && it->pixels) {
        pixels = static_cast<uint8_t *>(apiMallocMem(it->size));
        if (!pixels) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        memcpy(pixels, it->pixels, static_cast<size_t>(it->size));
    }
    memcpy(out, it, sizeof(ImageCacheItem));
    // The copied record still carries the cache's own pointers; both are replaced so that the
    // caller cannot free or follow them. `size` keeps the item's value even when no pixels are
    // copied.
    out->pixels = pixels;
    out->next = nullptr;
    return 1;
}

// ---------------------------------------------------------------- wall clock

int64_t GetWallClockMs() { return kw::platform::MonotonicMs(); }

// ---------------------------------------------------------------- geometry

namespace {

void WriteRect(float *rect, float l, float t, float r, float b) {
    // A null rectangle is allowed, which lets a caller only validate the arguments.
    if (!rect) return;
    rect[0] = l;
    rect[1] = t;
    rect[2] = r;
    rect[3] = b;
}

// b: the target aspect, already rounded to float.
void ClipRect(int in_w, int in_h, float b, float *rect) {
    const float a = static_cast<float>(static_cast<double>(in_w) / static_cast<double>(in_h));
    const float whole_w = static_cast<float>(in_w), whole_h = static_cast<float>(in_h);
    // Aspects within 0.01 count as equal: 1366 x 768 (1.7786) is not cropped for 16:9 (1.7778).
    if (std::fabs(static_cast<double>(a - b)) <= 0.01) {
        WriteRect(rect, 0, 0, whole_w, whole_h);
    } else if (a > b) {
        // The source is too wide, so the sides are cut. 1920 x 1080 for aspect 1 keeps k = 1080,
        // leaves l = 840 and gives left 420, right 1500.
        const float q = static_cast<float>(in_h) * b;
        int64_t k = static_cast<int64_t>(static_cast<double>(q) + 0.5);
        // Rounded down to an even width, 1001 to 1000; the height case below does not do this.
        k = k / 2 * 2;
        const int64_t l = in_w - k;
        // A surplus under 5 pixels is not worth cropping. An odd surplus is halved downwards on
        // both sides, so the kept part is one pixel wider than k.
        if (l >= 5) {
            const int64_t h = l / 2;
            WriteRect(rect, static_cast<float>(h), 0, static_cast<float>(in_w - h), whole_h);
        } else {
            WriteRect(rect, 0, 0, whole_w, whole_h);
        }
    } else if (b > a) {
        // The source is too tall, so top and bottom are cut: 1080 x 1920 for aspect 1 gives top
        // 420, bottom 1500.
        const float q = static_cast<float>(in_w) / b;
        const int64_t k = static_cast<int64_t>(static_cast<double>(q) + 0.5);
        const int64_t l = in_h - k;
        if (l >= 5) {
            const int64_t h = l / 2;
            WriteRect(rect, 0, static_cast<float>(h), whole_w, static_cast<float>(in_h - h));
        } else {
            WriteRect(rect, 0, 0, whole_w, whole_h);
        }
    } else {
        WriteRect(rect, 0, 0, whole_w, whole_h);
    }
}

// Truncates a float to int; false when it has no int value.
bool TruncToInt(float v, int *out) {
    // Converting a float outside the int range is undefined, so it is refused first. The lower
    // limit is the next float below -2147483648, which lets that value itself through.
    if (!std::isfinite(v) || v >= 2147483648.0f || v <= -2147483904.0f) return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

KW_API int apiGetClipRect(int in_width, int in_height, int out_width, int out_height, float *rect) {
    if (in_width < 1 || in_height < 1 || out_width < 1 || out_height < 1) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    const float b = static_cast<float>(static_cast<double>(out_width) / static_cast<double>(out_height));
    ClipRect(in_width, in_height, b, rect);
    return 1;
}

KW_API int apiGetClipRect2(int in_width, int in_height, double aspect, float *rect) {
    if (in_width < 1 || in_height < 1 || !std::isfinite(aspect) || !(aspect > 0))
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    const float b = static_cast<float>(aspect);
    // Tested again after narrowing, since a positive double can become 0 as a float, as 1e-50
    // does.
    if (!(b > 0) || !std::isfinite(b)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ClipRect(in_width, in_height, b, rect);
    return 1;
}

KW_API int apiGetSwscaleW(int a, int b, int c) {
    if (c == 0) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // The ratio is rounded to float before it is used, and reordering the arithmetic could change
    // the truncated result by one. For a = 101, b = 3, c = 2 the product is 151.5 and the result
    // 151.
    const float r = static_cast<float>(static_cast<double>(b) / static_cast<double>(c));
    int v;
    if (!TruncToInt(static_cast<float>(a) * r, &v)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    return v;
}

KW_API int apiGetSwscaleH(int a, int b, int c) {
    // b is the divisor once the ratio is inverted, so it must not be 0 either. For a = 100, b = 3,
    // c = 2 the quotient is 66.67 and the result 66.
    if (b == 0 || c == 0) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    const float r = static_cast<float>(static_cast<double>(b) / static_cast<double>(c));
    int v;
    if (!TruncToInt(static_cast<float>(a) / r, &v)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    return v;
}
