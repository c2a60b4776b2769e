// Result codes, the last-error word and the exchange allocator.
#include <gtest/gtest.h>

#include <cstring>

#include <kerrow/project.h>

#include "common/common.h"

namespace {

// Checks the negative codes that KW_ERR builds, the last-error word that kw::Fail and
// SlideSetLastError write and apiSlideGetLastError reads, the extension lookup and the exchange
// allocator. The last-error word outlives a call, so the test that writes it puts zero back at its
// end.
TEST(Core, ErrorCodeCarriesKindAndSite) {
    // KW_ERR records the line where it expands, so it has to stay directly below this one.
    int line = __LINE__ + 1;
    int code = KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_LT(code, 0);
    EXPECT_EQ(SLIDE_ERROR_KIND(code), 17);
    EXPECT_EQ(SLIDE_ERROR_SITE(code), line);
}

TEST(Core, LastErrorRoundTrip) {
    SlideSetLastError(-5);
    EXPECT_EQ(apiSlideGetLastError(), -5);
    EXPECT_EQ(kw::Fail(KW_ERR(3)) & 0, 0);
    EXPECT_EQ(SLIDE_ERROR_KIND(apiSlideGetLastError()), 3);
    SlideSetLastError(0);
}

TEST(Core, PathExtensionLooksAtTheFileNameOnly) {
    struct {
        const char *path, *ext;
    } cases[] = {{"/a/b/clip.mp4", ".mp4"}, {"clip.tar.gz", ".gz"}, {"/tmp/my.folder/clip", nullptr},
                 {"/tmp/my.folder/clip.MOV", ".MOV"}, {"noext", nullptr}, {"dir.d/", nullptr},
                 {"trailing.", "."}, {"", nullptr}, {nullptr, nullptr}};
    for (auto &c : cases) {
        const char *e = kw::PathExtension(c.path);
        // Null means no extension at all, unlike "trailing.", whose extension is the lone dot.
        if (!c.ext)
            EXPECT_EQ(e, nullptr) << (c.path ? c.path : "(null)");
        else
            EXPECT_STREQ(e, c.ext) << c.path;
    }
}

TEST(Core, ExchangeAllocatorGivesZeroedBlocks) {
    auto *p = static_cast<unsigned char *>(apiMallocMem(16));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], 0);
    apiFreeMem(p);
    apiFreeMem(nullptr);
    auto *q = static_cast<unsigned char *>(KwMemAlloc(8));
    ASSERT_NE(q, nullptr);
    KwMemFree(q);
    EXPECT_EQ(apiMallocMem(-1), nullptr);
}

}  // namespace
