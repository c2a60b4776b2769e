// The process-wide image cache, the wall clock and the crop and scale helpers.
#include "media/image_cache.h"

#include <kerrow/project.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

// The cache lives as long as the process, so a test would otherwise see the items and byte total
// left by an earlier one. Clearing on both sides also keeps the tests that count bytes independent
// of their order.
class ImageCache : public testing::Test {
protected:
    void SetUp() override { KwImageCacheClear(); }
    void TearDown() override { KwImageCacheClear(); }
};

// A record for a w x h picture whose pixels all hold `fill`.
struct Record {
    ImageCacheItem item{};
    std::vector<uint32_t> pixels;
    // The item borrows the vector's memory, so the Record must outlive any call that reads
    // item.pixels. The path is copied with its terminator and without a length check, so callers
    // must keep it shorter than the field. Source sizes are twice the stored ones, which lets a
    // test notice when the two pairs are swapped.
    Record(const std::string &path, int w, int h, uint32_t fill = 0x80402010u) : pixels(size_t(w) * h, fill) {
        memcpy(item.path, path.c_str(), path.size() + 1);
        item.source_width = w * 2;
        item.source_height = h * 2;
        item.stored_width = w;
        item.stored_height = h;
        item.pixels = reinterpret_cast<uint8_t *>(pixels.data());
        // Four bytes per pixel: a 3 x 2 picture is 24 bytes.
        item.size = w * h * 4;
        item.extra = 1234;  // ignored by KwImageCachePush
    }
};

// A record that claims `size` bytes without stored pixels, handed over with
// KwImageCachePush2(copy 0): the cache only counts and frees it.
int PushClaimed(const char *path, int size) {
    // Stored width and height stay 0, so the claimed size is not measured against any picture area
    // and can be huge while only 16 bytes are allocated.
    ImageCacheItem it{};
    strcpy(it.path, path);
    // The buffer must come from apiMallocMem because the cache takes it over and later frees it.
    it.pixels = static_cast<uint8_t *>(apiMallocMem(16));
    it.size = size;
    const int r = KwImageCachePush2(&it, 0, 0);
    // A refused push leaves the buffer with the caller, so it is freed here; after a success the
    // cache owns it and freeing it would be a double free.
    if (r != 1) apiFreeMem(it.pixels);
    return r;
}

TEST_F(ImageCache, PushCopiesAndSearchFindsCaseInsensitively) {
    Record r("C:\\Pictures\\Holiday.PNG", 3, 2);
    ASSERT_EQ(KwImageCachePush(&r.item), 1);
    r.pixels.assign(r.pixels.size(), 0);  // the cache holds its own copy
    EXPECT_EQ(KwImageCacheGetCahcedSize(), 24);

    ImageCacheItem *found = KwImageCacheSearch("c:\\pictures\\holiday.png");
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->path, "C:\\Pictures\\Holiday.PNG");
    EXPECT_EQ(found->source_width, 6);
    EXPECT_EQ(found->source_height, 4);
    EXPECT_EQ(found->stored_width, 3);
    EXPECT_EQ(found->stored_height, 2);
    EXPECT_EQ(found->size, 24);
    EXPECT_EQ(found->extra, 0);
    EXPECT_NE(found->pixels, r.item.pixels);
    // Index 5 is the last of the six pixels, so a copy that stopped short would show here. The
    // source vector was zeroed above, so the value can only come from the cache's own copy.
    EXPECT_EQ(reinterpret_cast<uint32_t *>(found->pixels)[5], 0x80402010u);

    // No normalisation and no case folding beyond ASCII.
    EXPECT_EQ(KwImageCacheSearch("C:/Pictures/Holiday.PNG"), nullptr);
    // A stored path that merely begins with the searched text is no match; the whole string has to
    // agree.
    EXPECT_EQ(KwImageCacheSearch("C:\\Pictures\\Holiday.PN"), nullptr);
    EXPECT_EQ(KwImageCacheSearch(nullptr), nullptr);
    Record accented("/tmp/\xc3\xa9t\xc3\xa9.png", 1, 1);  // "été"
    ASSERT_EQ(KwImageCachePush(&accented.item), 1);
    // Only the ASCII letters differ in case here; the UTF-8 bytes of the accented letters are the
    // same in both spellings.
    EXPECT_NE(KwImageCacheSearch("/TMP/\xc3\xa9T\xc3\xa9.PNG"), nullptr);
    // The capital letter is C3 89 and the small one C3 A9, so the bytes differ and no folding
    // bridges them.
    EXPECT_EQ(KwImageCacheSearch("/tmp/\xc3\x89t\xc3\xa9.png"), nullptr);  // "Été"
}

TEST_F(ImageCache, DuplicatePathsSearchGivesTheOlder) {
    // The two paths are equal once case is ignored, yet both items are kept. The extra values 11
    // and 22 tell them apart in the searches.
    Record a("/p/a.png", 1, 1, 1), b("/P/A.png", 1, 1, 2);
    ASSERT_EQ(KwImageCachePush2(&a.item, 1, 11), 1);
    ASSERT_EQ(KwImageCachePush2(&b.item, 1, 22), 1);
    ImageCacheItem *f = KwImageCacheSearch("/p/a.png");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->extra, 11);
    KwImageCacheFree(0);  // the older goes first
    f = KwImageCacheSearch("/p/a.png");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->extra, 22);
}

// Covers the call with copy 0: the pixel pointer is taken as it is, while the item record itself
// is still duplicated, so the local variable may go away.
TEST_F(ImageCache, Push2AdoptsOrCopies) {
    ImageCacheItem it{};
    strcpy(it.path, "/adopted.png");
    it.stored_width = 2;
    it.stored_height = 2;
    it.size = 16;
    it.pixels = static_cast<uint8_t *>(apiMallocMem(16));
    ASSERT_EQ(KwImageCachePush2(&it, 0, 7), 1);
    ImageCacheItem *f = KwImageCacheSearch("/adopted.png");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->pixels, it.pixels);  // the cache owns the host buffer now (freed by the clear)
    EXPECT_EQ(f->extra, 7);
    EXPECT_NE(f, &it);
}

TEST_F(ImageCache, CapTestedByPushOnly) {
    // This total is one byte below 524288000 (500 MiB), the highest at which KwImageCachePush
    // still accepts an item.
    ASSERT_EQ(PushClaimed("/big", 524287999), 1);
    EXPECT_EQ(KwImageCacheGetCahcedSize(), 524287999);
    Record r("/small.png", 2, 2);
    EXPECT_EQ(KwImageCachePush(&r.item), 1);  // below the cap: taken, ending above it
    EXPECT_EQ(KwImageCacheGetCahcedSize(), 524287999 + 16);
    // The total is now 524288015, so the same record that was taken a moment ago is refused.
    EXPECT_EQ(KwImageCachePush(&r.item), 0);  // at or above the cap
    EXPECT_EQ(KwImageCachePush2(&r.item, 1, 0), 1);  // no cap test
    EXPECT_EQ(KwImageCacheGetCahcedSize(), 524287999 + 32);
}

TEST_F(ImageCache, TotalBeyondInt32IsClampedNotWrapped) {
    // Claimed sizes go through KwImageCachePush2, which has no cap test; KwImageCachePush would
    // refuse the second item.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(PushClaimed("/huge", INT_MAX), 1);
    // The 64-bit total is exact at 6442450941, while the int query below stops at INT_MAX instead
    // of turning negative.
    EXPECT_EQ(KwImageCacheTotalBytes(), 3 * int64_t{INT_MAX});
    EXPECT_EQ(KwImageCacheGetCahcedSize(), INT_MAX);
    Record r("/small.png", 1, 1);
    EXPECT_EQ(KwImageCachePush(&r.item), 0);  // far above the cap
    KwImageCacheFree(INT_MAX);  // one item is enough
    EXPECT_EQ(KwImageCacheTotalBytes(), 2 * int64_t{INT_MAX});
    KwImageCacheFree(INT_MAX);
    KwImageCacheFree(INT_MAX);
    EXPECT_EQ(KwImageCacheGetCahcedSize(), 0);
}

// KwImageCacheFree drops items from the oldest on until the bytes freed reach the count, and drops
// at least one even for 0 or a negative count. For 17, the first item frees 16, which is too
// little, so the second goes too and one is left.
TEST_F(ImageCache, FreeCounts) {
    struct Case {
        int count;
        int left;  // items left of three of 16, 32 and 48 bytes (oldest first)
    };
    // The values sit on both sides of the running sums 16, 48 and 96: 48 is met exactly by the
    // first two items, and 49 also needs the third.
    const Case cases[] = {{0, 2}, {-5, 2}, {1, 2}, {16, 2}, {17, 1}, {48, 1}, {49, 0}, {96, 0}, {1000, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << c.count);
        KwImageCacheClear();
        // At four bytes a pixel these are 16, 32 and 48 bytes, all different, so the total alone
        // reveals which items went.
        Record a("/a", 2, 2), b("/b", 2, 4), d("/c", 4, 3);
        ASSERT_EQ(KwImageCachePush(&a.item), 1);
        ASSERT_EQ(KwImageCachePush(&b.item), 1);
        ASSERT_EQ(KwImageCachePush(&d.item), 1);
        KwImageCacheFree(c.count);
        const bool left[3] = {KwImageCacheSearch("/a") != nullptr, KwImageCacheSearch("/b") != nullptr,
                              KwImageCacheSearch("/c") != nullptr};
        // The survivors are the newest ones: with one left, only index 2 is expected to be found.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(left[i], i >= 3 - c.left) << "item " << i;
        const int sizes[3] = {16, 32, 48};
        int total = 0;
        for (int i = 3 - c.left; i < 3; ++i) total += sizes[i];
        EXPECT_EQ(KwImageCacheGetCahcedSize(), total);
    }
    KwImageCacheClear();
    KwImageCacheFree(0);  // an empty cache stays empty
    EXPECT_EQ(KwImageCacheGetCahcedSize(), 0);
}

TEST_F(ImageCache, UnusableRecordsAreRefused) {
    Record good("/ok.png", 2, 2);
    // path without a terminator in its field
    ImageCacheItem no_nul = good.item;
    // Filling the whole field leaves no zero byte in it, so reading the path as a string would run
    // past its end.
    memset(no_nul.path, 'a', sizeof(no_nul.path));
    // byte size below stored width x height x 4
    ImageCacheItem short_size = good.item;
    // A 2 x 2 picture needs 16 bytes, so 15 is one too few.
    short_size.size = 15;
    // pixels missing for a non-empty picture
    ImageCacheItem no_pixels = good.item;
    no_pixels.pixels = nullptr;
    ImageCacheItem negative = good.item;
    // The product -2 x 2 x 4 is negative, so comparing it with the byte size would not catch this
    // record; the sign needs a test of its own.
    negative.stored_width = -2;
    for (const ImageCacheItem *it : {&no_nul, &short_size, &no_pixels, &negative}) {
        EXPECT_EQ(KwImageCachePush(it), 0);
        EXPECT_EQ(KwImageCachePush2(it, 1, 0), 0);
        // With copy 0 the pixels still belong to the vector in `good`, so a refusal must neither
        // keep nor free them.
        EXPECT_EQ(KwImageCachePush2(it, 0, 0), 0);
    }
    EXPECT_EQ(KwImageCachePush(nullptr), 0);
    EXPECT_EQ(KwImageCachePush2(nullptr, 1, 0), 0);
    EXPECT_EQ(KwImageCacheGetCahcedSize(), 0);
    // The longest path that fits is taken.
    ImageCacheItem longest = good.item;
    memset(longest.path, 'b', 1023);
    longest.path[1023] = 0;
    EXPECT_EQ(KwImageCachePush(&longest), 1);
    // The search uses capitals, so the case folding is checked over the full 1023 characters as
    // well.
    EXPECT_NE(KwImageCacheSearch(std::string(1023, 'B').c_str()), nullptr);
}

TEST_F(ImageCache, ReaderHelpersWorkUnderTheLock) {
    Record r("/pic.png", 4, 2, 0xFF112233u);
    ASSERT_EQ(KwImageCachePush(&r.item), 1);
    int sw = 0, sh = 0, w = 0, h = 0;
    EXPECT_EQ(KwImageCacheLookupSize("/PIC.png", &sw, &sh, &w, &h), 1);
    EXPECT_EQ(std::vector<int>({sw, sh, w, h}), std::vector<int>({8, 4, 4, 2}));
    // Outputs the caller does not want may be null.
    EXPECT_EQ(KwImageCacheLookupSize("/none.png", &sw, nullptr, nullptr, nullptr), 0);

    std::vector<uint32_t> out(2 * 1 + 1, 0);  // 2 x 1 with one pixel of row padding
    // The last argument is the row stride in bytes: 12 covers two pixels of picture and one of
    // padding, which must stay 0.
    EXPECT_EQ(KwImageCacheStretchTo("/pic.png", 2, 1, out.data(), 12), 1);
    EXPECT_EQ(out[0], 0xFF112233u);
    EXPECT_EQ(out[1], 0xFF112233u);
    EXPECT_EQ(out[2], 0u);
    EXPECT_EQ(KwImageCacheStretchTo("/none.png", 2, 1, out.data(), 0), 0);
    // An empty target is an error code, unlike the plain 0 for a path that is not cached.
    EXPECT_EQ(SLIDE_ERROR_KIND(KwImageCacheStretchTo("/pic.png", 0, 1, out.data(), 0)), 17);

    ImageCacheItem copy{};
    EXPECT_EQ(KwImageCacheCopyItem("/pic.png", &copy, true), 1);
    KwImageCacheClear();  // the copy outlives the cache's item
    EXPECT_STREQ(copy.path, "/pic.png");
    EXPECT_EQ(copy.size, 32);
    // The copy must not carry the cache's list link, which would point to an item that may be
    // freed at any time.
    EXPECT_EQ(copy.next, nullptr);
    ASSERT_NE(copy.pixels, nullptr);
    EXPECT_EQ(reinterpret_cast<uint32_t *>(copy.pixels)[7], 0xFF112233u);
    // The pixels were copied for the caller, who has to free them.
    apiFreeMem(copy.pixels);
    EXPECT_EQ(KwImageCacheCopyItem("/pic.png", &copy, false), 0);
}

TEST_F(ImageCache, ThreadedPushSearchFreeIsRaceFree) {
    constexpr int kThreads = 6, kRounds = 400;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i % 8) + ".png";
                // The thread number goes into the top byte and the path slot into the low bits: t
                // = 2 and i = 13 give 0x03000005.
                const uint32_t fill = 0x01000000u * uint32_t(t + 1) + uint32_t(i % 8);
                Record r(path, 8, 4, fill);
                switch (i % 4) {
                    case 0: KwImageCachePush(&r.item); break;
                    case 1: KwImageCachePush2(&r.item, 1, t); break;
                    case 2: {
                        uint32_t out[4] = {};
                        if (KwImageCacheStretchTo(path.c_str(), 2, 2, out, 0) == 1 && out[3] != fill) ++bad;
                        int w = 0;
                        if (KwImageCacheLookupSize(path.c_str(), nullptr, nullptr, &w, nullptr) == 1 && w != 8) ++bad;
                        (void)KwImageCacheSearch(path.c_str());  // the pointer is not read: a free may race it
                        break;
                    }
                    case 3:
                        // Threads 0 and 3 free at least 200 bytes at a time; with items of 128
                        // bytes that is two items when two are there.
                        if (t % 3 == 0) KwImageCacheFree(200);
                        if (t == 1 && i % 64 == 3) KwImageCacheClear();
                        (void)KwImageCacheGetCahcedSize();
                        break;
                }
            }
        });
    }
    // The threads hold a reference to `bad`, and the totals below are only steady once every
    // thread has ended.
    for (auto &th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    // The total matches the items left: freeing everything brings it to exactly 0.
    EXPECT_GE(KwImageCacheTotalBytes(), 0);
    // Each item is 8 x 4 x 4 = 128 bytes, so any other remainder means an item was counted or
    // freed with a wrong size.
    EXPECT_EQ(KwImageCacheTotalBytes() % 128, 0);
    while (KwImageCacheTotalBytes() > 0) KwImageCacheFree(INT_MAX);
    EXPECT_EQ(KwImageCacheTotalBytes(), 0);
}

// ---------------------------------------------------------------- wall clock

TEST(WallClock, FollowsTheMonotonicClock) {
    auto mono_ms = [] {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
    };
    // The tested call is bracketed by two readings of the same clock cut to whole milliseconds in
    // the same way, so no tolerance is needed.
    const int64_t before = mono_ms();
    const int64_t t = GetWallClockMs();
    const int64_t after = mono_ms();
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    int64_t last = GetWallClockMs();
    for (int i = 0; i < 1000; ++i) {
        const int64_t now = GetWallClockMs();
        // Equal readings are fine, since many calls fall within one millisecond.
        ASSERT_GE(now, last);
        last = now;
    }
}

// ---------------------------------------------------------------- geometry

TEST(Geometry, ClipRectTable) {
    struct Case {
        int iw, ih, ow, oh;
        float l, t, r, b;
    };
    // The larger side is cut evenly to reach the target's aspect. For 640x480 to 1920x1080 the
    // width stays and 640 x 1080 / 1920 = 360 rows remain; of the 120 to remove, 60 go from the
    // top and 60 from the bottom, giving 60 to 420.
    const Case cases[] = {
        {1920, 1080, 1080, 1080, 420, 0, 1500, 1080},
        {1080, 1920, 1920, 1080, 0, 656, 1080, 1264},  // k = 608, l = 1312
        {1920, 1080, 1280, 720, 0, 0, 1920, 1080},
        {1924, 1080, 1920, 1080, 0, 0, 1924, 1080},    // aspects within 0.01
        {100, 100, 97, 100, 0, 0, 100, 100},           // k = 97 -> 96: only 4 pixels would go
        {100, 100, 94, 100, 3, 0, 97, 100},            // k = 94: 6 pixels go
        {101, 100, 100, 94, 0, 2, 101, 98},            // taller: k = trunc(94.94 + 0.5) = 95, l = 5
        {640, 480, 1920, 1080, 0, 60, 640, 420},
        {1920, 1080, 1440, 1080, 240, 0, 1680, 1080},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.iw << "x" << c.ih << " to " << c.ow << "x" << c.oh);
        // No expected edge is negative, so -1 exposes any edge that was not written.
        float rect[4] = {-1, -1, -1, -1};
        EXPECT_EQ(apiGetClipRect(c.iw, c.ih, c.ow, c.oh, rect), 1);
        EXPECT_EQ(std::vector<float>(rect, rect + 4), (std::vector<float>{c.l, c.t, c.r, c.b}));
        float rect2[4] = {-1, -1, -1, -1};
        // Passing the aspect directly must give the same rectangle as passing the target size.
        EXPECT_EQ(apiGetClipRect2(c.iw, c.ih, double(c.ow) / double(c.oh), rect2), 1);
        EXPECT_EQ(std::vector<float>(rect2, rect2 + 4), (std::vector<float>{c.l, c.t, c.r, c.b}));
    }
    EXPECT_EQ(apiGetClipRect(1920, 1080, 1080, 1080, nullptr), 1);
    const int bad[][4] = {{0, 1080, 10, 10}, {1920, 0, 10, 10}, {1920, 1080, 0, 10}, {1920, 1080, 10, -1}};
    for (auto &b : bad) EXPECT_EQ(SLIDE_ERROR_KIND(apiGetClipRect(b[0], b[1], b[2], b[3], nullptr)), 17);
    EXPECT_EQ(SLIDE_ERROR_KIND(apiGetClipRect2(100, 100, 0.0, nullptr)), 17);
    EXPECT_EQ(SLIDE_ERROR_KIND(apiGetClipRect2(100, 100, -1.0, nullptr)), 17);
    // The division yields infinity, which is positive and so would pass a test for values above
    // zero.
    EXPECT_EQ(SLIDE_ERROR_KIND(apiGetClipRect2(100, 100, 1.0 / 0.0, nullptr)), 17);
}

TEST(Geometry, SwscaleTable) {
    struct Case {
        int a, b, c, w, h;
    };
    // The width is a x b / c and the height a x c / b, both cut toward zero: 1000, 3, 2 gives 1500
    // and 666, and -1000 gives -666 rather than -667.
    const Case cases[] = {
        {1000, 3, 2, 1500, 666},
        {1920, 2, 3, 1280, 2880},
        {7, 1, 3, 2, 21},
        {10, 3, 10, 3, 33},   // 10 x 0.3f and 10 / 0.3f in float, truncated
        {-1000, 3, 2, -1500, -666},
        {0, 5, 7, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << "," << c.b << "," << c.c);
        EXPECT_EQ(apiGetSwscaleW(c.a, c.b, c.c), c.w);
        EXPECT_EQ(apiGetSwscaleH(c.a, c.b, c.c), c.h);
    }
    // Each function refuses a zero in the argument it divides by: c for the width, b for the
    // height.
    EXPECT_EQ(SLIDE_ERROR_KIND(apiGetSwscaleW(10, 1, 0)), 17);
    EXPECT_EQ(SLIDE_ERROR_KIND(apiGetSwscaleH(10, 0, 1)), 17);
    EXPECT_EQ(SLIDE_ERROR_KIND(apiGetSwscaleW(INT_MAX, 2, 1)), 17);  // no int value
}

}  // namespace
