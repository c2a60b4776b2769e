// Every reader of outside pictures on files whose headers claim more than their data
// holds: each runs in a child process, and must answer (a picture, a refusal or a
// failure code whose kind says something) without a crash or a hang, with memory that
// follows the data. A claim above the bound on decoded pictures is refused by every
// reader that would decode it at that size; a cut-off file takes at most one copy of
// the picture it claims. A real 100-megapixel photo still loads.
#include <gtest/gtest.h>

#include <kerrow/apng.h>
#include <kerrow/export.h>
#include <kerrow/group.h>
#include <kerrow/media_info.h>
#include <kerrow/media_list.h>
#include <kerrow/media_snapshot.h>
#include <kerrow/png_reader.h>
#include <kerrow/settings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "media/media.h"
#include "media/media_decoder.h"
#include "media/media_info.h"
#include "media/webp_decoder.h"
#include "platform/still_picture.h"
#include "support/child_run.h"
#include "support/handles.h"
#include "support/hostile_files.h"
#include "support/support.h"

namespace {

constexpr int64_t kMiB = int64_t(1) << 20;
// The bound the engine keeps on decoded pictures: 2^27 pixels, above the largest
// camera pictures.
constexpr int64_t kBoundPixels = int64_t(1) << 27;
bool WithinBound(int64_t w, int64_t h) { return w > 0 && h > 0 && w * h <= kBoundPixels; }
// A claim above the bound must not cost more than this in any reader.
constexpr int64_t kClaimBudget = 256 * kMiB;
// Beside one copy of the picture a cut-off file claims: the reader's own working set.
constexpr int64_t kWorkingSet = 64 * kMiB;
// A reader still running after this long is hung (the answers come in well under a
// second; the bound only tells a hang from a slow machine).
constexpr double kHangSeconds = 30;
constexpr int kShotW = 320, kShotH = 240;

// What a reader gave: 1 an answer with a picture (or information), 0 a refusal
// without a code, a negative code, or one of these faults.
constexpr int kFullSizePicture = 1000;  // a decoded picture of a size above the bound
constexpr int kNegativeDuration = 1001;

int ReadInfo(const std::string &path) {
    int64_t duration = 0;
    MediaAudioInfo a{};
    MediaVideoInfo v{};
    const int r = apiGetMediaInfo(path.c_str(), &duration, &a, &v);
    int64_t detected = 0;
    int w = 0, h = 0, rotation = 0;
    DetectMediaTypeWithAttr(path.c_str(), &detected, &w, &h, &rotation);
    int32_t size[2] = {0, 0};
    apiGetImageSize(path.c_str(), size);
    if ((r == 1 && duration < 0) || detected < 0) return kNegativeDuration;
    return r;
}

int ReadPngLoader(const std::string &path) {
    int r = 0;
    for (int format : {-1, int(AV_PIX_FMT_RGB24)}) {
        PngImage *img = format < 0 ? pngLoad(path.c_str()) : pngLoadEx(path.c_str(), format);
        if (!img) continue;
        if (!WithinBound(pngGetWidth(img), pngGetHeight(img))) r = kFullSizePicture;
        else if (r == 0) r = 1;
        pngClose(img);
    }
    return r;
}

int ReadStillLayer(const std::string &path) {
    int w = 0, h = 0, r = 0;
    if (uint8_t *pixels = GDIPlusReadImageFromFile(path.c_str(), &w, &h)) {
        r = WithinBound(w, h) ? 1 : kFullSizePicture;
        free(pixels);
    }
    return r;
}

// At the size it is shown: a JPEG may be read small whatever it claims.
int ReadStillScaled(const std::string &path) {
    uint8_t *pixels = GDIPlusReadImageScaled(path.c_str(), kShotW, kShotH);
    free(pixels);
    return pixels ? 1 : 0;
}

int ReadSnapshot(const std::string &path) {
    MediaCtx *ctx = MediaOpen(path.c_str());
    if (!ctx) return 0;
    std::vector<uint8_t> shot(size_t(kShotW) * kShotH * 4);
    int64_t t = 0;
    const int r = MediaSnapshot(ctx, &t, kShotW, kShotH, shot.data(), 1);
    MediaClose(ctx);
    return r;
}

int ReadApng(const std::string &path) {
    int w = 0, h = 0, frames = 0;
    int64_t total = 0;
    apiApngGetMediaInfo(path.c_str(), &w, &h, &frames, &total);
    ApngContext *ctx = apiApngLoad(path.c_str());
    if (!ctx) return 0;
    int r = kFullSizePicture;
    if (WithinBound(apiApngGetWidth(ctx), apiApngGetHeight(ctx))) {
        const size_t bytes = size_t(apiApngGetPitch(ctx)) * size_t(apiApngGetHeight(ctx));
        // malloc: pages the reader does not write take no memory.
        uint8_t *buffer = static_cast<uint8_t *>(malloc(bytes));
        r = 1;
        for (int i = 0; buffer && i < 8 && r == 1; ++i) {
            int size = int(bytes);
            int64_t pts = 0;
            r = apiApngReadNextFrame(ctx, buffer, &size, &pts, 0);
        }
        free(buffer);
        if (r == 0) r = 1;  // read to the end
    }
    apiApngClose(ctx);
    return r;
}

int ReadWebp(const std::string &path) {
    std::u16string wide(path.begin(), path.end());
    int w = 0, h = 0, frames = 0, ms = 0;
    const int info = apiWebpGetInfo(wide.c_str(), &w, &h, &frames, &ms);
    if (info == 1 && !WithinBound(w, h)) return kFullSizePicture;
    int r = 0;
    if (WebpDecoder *d = WebpDecoderOpen(wide.c_str())) {
        int64_t t = 0;
        for (int i = 0; i < 8; ++i)
            if (d->read_frame(d->decoder, &t)) r = 1;
        WebpDecoderClose(d);
    }
    if (info == 1) {
        const size_t bytes = size_t(w) * size_t(h) * 4;
        uint8_t *buffer = static_cast<uint8_t *>(malloc(bytes));
        if (buffer && apiWebpGetSingleFrameBuff(wide.c_str(), int(bytes), buffer) == 1 && r == 0) r = 1;
        free(buffer);
    }
    return r;
}

int ReadVideo(const std::string &path) {
    kwtest::DecoderHandle h(MediaDecoderLoad(path.c_str()));
    if (!h) return 0;
    int r;
    {
        pthread_mutex_lock(&g_mutex_decode);
        r = MediaDecoderOpen(h);
        if (r == 1) r = MediaDecoderOpenCoder(h);
        pthread_mutex_unlock(&g_mutex_decode);
    }
    if (r != 1) return r;
    MediaDecoderSetFrameSize(h, 160, 120);
    for (int i = 0; i < 32; ++i) {
        const int c = MediaDecoderCheckPacket(h);
        int64_t t = 0;
        const int d = MediaDecoderDecodeFrame(h, &t, 1);
        if (d == 1) {
            const AVFrame *f = h->decoded_frame;
            return f && !WithinBound(f->width, f->height) ? kFullSizePicture : 1;
        }
        if (c < 0 && d < 0) return d;
    }
    return 0;
}

// The file as the one picture of a project, exported for half a second.
int ReadInProject(const std::string &path) {
    kwtest::ProjectHandle p(apiCreateSlide());
    kwtest::TempFolder dir;
    apiSetFrameSize(p, 160, 120);
    apiSetPreviewFps(p, 10);
    SlideMedia *m = apiAddMediaSource(p, path.c_str(), 0, 0);
    if (!m) return apiSlideGetLastError() < 0 ? apiSlideGetLastError() : 0;
    FilterMoveParam group{}, layer{};
    SlideGroup *g = apiCreateSlideGroup(p, 0, 500000, &group);
    SlideElementTime t{};
    t.timeline_end = 500000;
    if (!g || apiAddSlideGroupElement(p, g, m, &t, &layer) != 1) return apiSlideGetLastError();
    const std::string out = dir.file("out.mp4");
    apiSetOutPath(p, out.c_str());
    return apiEditMedia(p);
}

struct Reader {
    const char *name;
    int (*read)(const std::string &path);
    bool full_size;  // decodes the picture at the size its header states
};

const Reader kReaders[] = {
    {"media information", ReadInfo, false}, {"pngLoad", ReadPngLoader, true},
    {"still-picture layer", ReadStillLayer, true}, {"still layer, scaled", ReadStillScaled, false},
    {"snapshot", ReadSnapshot, false},
    {"animated PNG", ReadApng, true},     {"WebP", ReadWebp, true},
    {"video decoder", ReadVideo, true},   {"project export", ReadInProject, false},
};

// One hostile file: what it is made from and what its header claims.
struct Hostile {
    const char *name;  // also the file name
    const char *source;
    std::vector<uint8_t> (*make)(const std::vector<uint8_t> &source);
    int64_t claimed_pixels;  // what the header claims (for the memory budget)
};

std::vector<uint8_t> Jpeg20000(const std::vector<uint8_t> &s) { return kwtest::JpegClaiming(s, 20000, 20000); }
std::vector<uint8_t> JpegCut8000(const std::vector<uint8_t> &s) {
    return kwtest::Cut(kwtest::JpegClaiming(s, 8000, 8000), s.size() - 20);
}
std::vector<uint8_t> Progressive20000(const std::vector<uint8_t> &) {
    return kwtest::JpegClaiming(kwtest::ProgressiveJpeg(64, 64, 255, 0, 0), 20000, 20000);
}
std::vector<uint8_t> ProgressiveCut8000(const std::vector<uint8_t> &) {
    std::vector<uint8_t> p = kwtest::ProgressiveJpeg(64, 64, 255, 0, 0);
    return kwtest::Cut(kwtest::JpegClaiming(p, 8000, 8000), p.size() / 2);
}
std::vector<uint8_t> Png23000(const std::vector<uint8_t> &s) { return kwtest::PngClaiming(s, 23000, 23000); }
std::vector<uint8_t> PngCut8000(const std::vector<uint8_t> &s) {
    std::vector<uint8_t> p = kwtest::PngClaiming(s, 8000, 8000);
    return kwtest::Cut(p, p.size() - 16);
}
std::vector<uint8_t> Webp16384(const std::vector<uint8_t> &s) { return kwtest::WebpClaiming(s, 16384, 16384); }
std::vector<uint8_t> WebpCut8000(const std::vector<uint8_t> &s) {
    std::vector<uint8_t> p = kwtest::WebpClaiming(s, 8000, 8000);
    return kwtest::Cut(p, p.size() - 8);
}
std::vector<uint8_t> Gif20000(const std::vector<uint8_t> &s) { return kwtest::GifClaiming(s, 20000, 10000); }
std::vector<uint8_t> GifCut8000(const std::vector<uint8_t> &s) {
    std::vector<uint8_t> p = kwtest::GifClaiming(s, 8000, 8000);
    return kwtest::Cut(p, p.size() - 40);
}
std::vector<uint8_t> Mjpeg12000(const std::vector<uint8_t> &s) {
    // Every frame's header: the container keeps its own size.
    std::vector<uint8_t> d = s;
    for (size_t at = 0; at + 9 < d.size(); ++at) {
        if (d[at] == 0xFF && d[at + 1] == 0xD8 && d[at + 2] == 0xFF) {
            size_t end = at;
            while (end + 1 < d.size() && !(d[end] == 0xFF && d[end + 1] == 0xD9)) ++end;
            std::vector<uint8_t> frame(d.begin() + long(at), d.begin() + long(end));
            frame = kwtest::JpegClaiming(frame, 12000, 12000);
            if (!frame.empty()) std::copy(frame.begin(), frame.end(), d.begin() + long(at));
            at = end;
        }
    }
    return d;
}

const Hostile kHostile[] = {
    // claims above the bound
    {"jpeg_20000.jpg", "red.jpg", Jpeg20000, int64_t(20000) * 20000},
    {"progressive_20000.jpg", nullptr, Progressive20000, int64_t(20000) * 20000},
    {"png_23000.png", "red.png", Png23000, int64_t(23000) * 23000},
    {"apng_23000.png", "anim.apng", Png23000, int64_t(23000) * 23000},
    {"apng_23000.apng", "anim.apng", Png23000, int64_t(23000) * 23000},
    {"lossless_16384.webp", "red_lossless.webp", Webp16384, int64_t(16384) * 16384},
    {"lossy_16384.webp", "red_lossy.webp", Webp16384, int64_t(16384) * 16384},
    {"anim_16384.webp", "anim.webp", Webp16384, int64_t(16384) * 16384},
    {"gif_20000.gif", "red.gif", Gif20000, int64_t(20000) * 10000},
    {"mjpeg_12000.avi", "red_mjpeg.avi", Mjpeg12000, int64_t(12000) * 12000},
    // claims within the bound, cut off or with too little data
    {"jpeg_cut_8000.jpg", "red.jpg", JpegCut8000, int64_t(8000) * 8000},
    {"progressive_cut_8000.jpg", nullptr, ProgressiveCut8000, int64_t(8000) * 8000},
    {"png_cut_8000.png", "red.png", PngCut8000, int64_t(8000) * 8000},
    {"apng_cut_8000.png", "anim.apng", PngCut8000, int64_t(8000) * 8000},
    {"lossless_cut_8000.webp", "red_lossless.webp", WebpCut8000, int64_t(8000) * 8000},
    {"anim_cut_8000.webp", "anim.webp", WebpCut8000, int64_t(8000) * 8000},
    {"gif_cut_8000.gif", "red.gif", GifCut8000, int64_t(8000) * 8000},
};

class HostileHeader : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileHeader, EveryReaderAnswersWithMemoryThatFollowsTheData) {
    const Hostile &c = GetParam();
    const std::vector<uint8_t> source = c.source ? kwtest::ReadFile(kwtest::Fixture(c.source)) : std::vector<uint8_t>{};
    ASSERT_TRUE(!c.source || !source.empty()) << c.source;
    const std::vector<uint8_t> bytes = c.make(source);
    ASSERT_FALSE(bytes.empty()) << "cannot make " << c.name;
    kwtest::TempFolder dir;
    const std::string path = dir.file(c.name);
    ASSERT_TRUE(kwtest::WriteFile(path, bytes.data(), bytes.size()));

    const bool above = c.claimed_pixels > kBoundPixels;
    const int64_t budget = above ? kClaimBudget : c.claimed_pixels * 4 + kWorkingSet;
    for (const Reader &reader : kReaders) {
        SCOPED_TRACE(reader.name);
        const kwtest::ChildResult r = kwtest::RunInChild([&] { return reader.read(path); }, kHangSeconds);
        ASSERT_FALSE(r.timed_out) << "hung";
        ASSERT_TRUE(r.finished) << "died of signal " << r.signal;
        printf("  %-26s %-20s answer %-10d %6.1f MiB %6.3f s\n", c.name, reader.name, r.value,
               double(r.peak_rss_bytes) / double(kMiB), r.seconds);
        EXPECT_NE(r.value, kNegativeDuration);
        EXPECT_NE(r.value, kFullSizePicture);
        if (above && reader.full_size) {
            EXPECT_LE(r.value, 0) << "a claim above the bound was decoded";
        }
        if (r.value < 0) {
            EXPECT_GT(kwtest::Kind(r.value), 1) << "the failure says nothing";
        }
        if (!kwtest::UnderSanitizer()) {
            EXPECT_LE(r.peak_rss_bytes, budget) << "resident memory";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, HostileHeader, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<Hostile> &info) {
                             std::string n = info.param.name;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// Media information reads headers: real pictures of many megapixels are sized
// without being decoded.
TEST(HostileHeader, MediaInformationDecodesNoPicture) {
    struct Case {
        std::string path;
        int width, height;
    } cases[] = {{kwtest::Fixture("photo100mp.jpg"), 11600, 8700},
                 {kwtest::Fixture("plain8000.png"), 8000, 8000},
                 {kwtest::Fixture("plain6000.webp"), 6000, 6000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const kwtest::ChildResult r = kwtest::RunInChild(
            [&] {
                int32_t size[2] = {0, 0};
                if (ReadInfo(c.path) != 1 || apiGetImageSize(c.path.c_str(), size) != 1) return 0;
                return size[0] == c.width && size[1] == c.height ? 1 : 2;
            },
            kHangSeconds);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.value, 1) << "answer or size";
        if (!kwtest::UnderSanitizer()) {
            EXPECT_LE(r.peak_rss_bytes, 48 * kMiB) << "a picture was decoded";
        }
    }
}

// A camera's largest pictures lie within the bound: a plain 100-megapixel photo loads
// through every reader of pictures, at its size or at the size it is shown.
TEST(HostileHeader, AHundredMegapixelPhotoStillLoads) {
    const std::string path = kwtest::Fixture("photo100mp.jpg");
    PngImage *img = pngLoad(path.c_str());
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(pngGetWidth(img), 11600);
    EXPECT_EQ(pngGetHeight(img), 8700);
    const uint8_t *px = pngGetData(img) + (size_t(4350) * 11600 + 5800) * 4;
    // 0x3366cc as BGRA, within the JPEG's error
    EXPECT_NEAR(px[0], 0xcc, 6);
    EXPECT_NEAR(px[1], 0x66, 6);
    EXPECT_NEAR(px[2], 0x33, 6);
    pngClose(img);

    int w = 0, h = 0;
    uint8_t *full = GDIPlusReadImageFromFile(path.c_str(), &w, &h);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(w, 11600);
    EXPECT_EQ(h, 8700);
    EXPECT_NEAR(full[(size_t(8699) * 11600 + 11599) * 4], 0xcc, 6);
    free(full);

    MediaCtx *ctx = MediaOpen(path.c_str());
    ASSERT_NE(ctx, nullptr);
    std::vector<uint8_t> shot(size_t(kShotW) * kShotH * 4);
    int64_t t = 0;
    ASSERT_EQ(MediaSnapshot(ctx, &t, kShotW, kShotH, shot.data(), 1), 1);
    EXPECT_NEAR(shot[(size_t(120) * kShotW + 160) * 4], 0xcc, 6);
    MediaClose(ctx);
}

}  // namespace
