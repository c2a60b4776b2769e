// pngLoad and its family.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <kerrow/png_reader.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "still_test_util.h"
#include "support/support.h"

namespace {

using stilltest::MaxDiff;

// Compares the picture loader byte by byte with ffmpeg's decode of the same fixtures, then checks
// fixed pixel values, failure results, the variant with a chosen pixel format and the getters. A
// table case goes from fixture path to probed size to reference pixels, which are premultiplied
// where the loader would do so, and only then is the loader run. An image from either load call
// belongs to the test until pngClose, so its pixel pointer is read only before that call.
struct LoadCase {
    const char *file;
    bool premultiplied;  // the loader's premultiply rule applies (extension ".png")
    int tolerance;       // largest difference to ffmpeg's own decode
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LoadCase. Without it a failing case is printed as raw bytes instead of a file name.
void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.file; }

class PngLoadMatchesFfmpeg : public ::testing::TestWithParam<LoadCase> {};

TEST_P(PngLoadMatchesFfmpeg, PixelsEqualFfmpegDecode) {
    const LoadCase &c = GetParam();
    std::string path = kwtest::Fixture(c.file);
    auto size = stilltest::ProbeSize(path);
    ASSERT_GT(size.width, 0) << path;
    std::vector<uint8_t> want = kwtest::FfmpegDecodeRaw(path, "bgra", {"-frames:v", "1"});
    // Four bytes per pixel with no row padding. The comparison below walks want.size() bytes of
    // both pictures, so this size has to be right first.
    ASSERT_EQ(want.size(), size_t(size.width) * size.height * 4);
    // ffmpeg hands out straight alpha, so the rule is applied to the reference: a colour of 200 at
    // alpha 100 becomes 200 x 100 / 255 = 78.
    if (c.premultiplied) stilltest::PremultiplyLikeLoader(want);

    PngImage *img = pngLoad(path.c_str());
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->error, 0);
    EXPECT_EQ(pngGetWidth(img), size.width);
    EXPECT_EQ(pngGetHeight(img), size.height);
    EXPECT_EQ(pngGetPitch(img), size.width * 4);
    ASSERT_NE(pngGetData(img), nullptr);
    EXPECT_LE(MaxDiff(pngGetData(img), want.data(), want.size()), c.tolerance);
    EXPECT_EQ(pngClose(img), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, PngLoadMatchesFfmpeg,
    ::testing::Values(LoadCase{"alpha.png", true, 0}, LoadCase{"premul.png", true, 0},
                      LoadCase{"opaque.png", true, 0}, LoadCase{"gray.png", true, 0},
                      LoadCase{"palette.png", true, 0}, LoadCase{"deep.png", true, 0},
                      LoadCase{"photo.jpg", false, 2}, LoadCase{"pic.bmp", false, 0},
                      LoadCase{"pic.tga", false, 0}, LoadCase{"semi.tga", false, 0}),
    [](const ::testing::TestParamInfo<LoadCase> &i) {
        // Test names may hold only letters, digits and underscores and must be unique. Keeping the
        // extension separates pic.bmp (pic_bmp) from pic.tga (pic_tga).
        std::string n = i.param.file;
        for (auto &ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// The rule on exact values: a PNG is premultiplied, the same pixels in a TGA are not.
TEST(PngLoad, PremultipliesPngOnly) {
    // Both files hold 200 at alpha 100. 20000 / 255 is 78.4, truncated to 78 for the PNG; the TGA
    // keeps 200.
    struct {
        const char *file;
        uint8_t b, g, r, a;
    } cases[] = {{"semi.png", 78, 78, 78, 100}, {"semi.tga", 200, 200, 200, 100}};
    for (auto &c : cases) {
        PngImage *img = pngLoad(kwtest::Fixture(c.file).c_str());
        ASSERT_NE(img, nullptr) << c.file;
        // Row 3, column 5, at four bytes per pixel: a pixel inside the picture is found only if
        // the pitch is right as well.
        const uint8_t *p = pngGetData(img) + 3 * pngGetPitch(img) + 5 * 4;
        EXPECT_EQ(p[0], c.b) << c.file;
        EXPECT_EQ(p[1], c.g) << c.file;
        EXPECT_EQ(p[2], c.r) << c.file;
        EXPECT_EQ(p[3], c.a) << c.file;
        pngClose(img);
    }
}

// FFmpeg takes "%d" for a number pattern and cannot open the file; the still-picture
// layer reads it by content, and its pixels are handed out as decoded.
TEST(PngLoad, FallbackReadsFileFfmpegCannotOpen) {
    PngImage *img = pngLoad(kwtest::Fixture("semi%d.png").c_str());
    ASSERT_NE(img, nullptr);
    // A negative error does not mean a missing picture here: the image is returned and usable, and
    // the code only records that the first way of loading failed.
    EXPECT_LT(img->error, 0);
    EXPECT_EQ(SLIDE_ERROR_KIND(img->error), SLIDE_ERR_PICTURE_LOAD);
    EXPECT_EQ(img->width, 8);
    EXPECT_EQ(img->height, 8);
    EXPECT_EQ(img->pitch, 8 * 4);
    const uint8_t *p = img->data;
    // Still 200, not 78: the premultiply rule is not applied on this path.
    EXPECT_EQ(p[0], 200);
    EXPECT_EQ(p[3], 100);
    pngClose(img);
}

TEST(PngLoad, FailuresGiveNull) {
    kwtest::TempFolder t;
    std::string junk = t.file("junk.png");
    kwtest::WriteFile(junk, "not a picture at all", 20);
    std::string nodot = t.file("nodot");
    // A real picture under a name without '.': refused before any reading.
    auto bytes = kwtest::ReadFile(kwtest::Fixture("opaque.png"));
    kwtest::WriteFile(nodot, bytes.data(), bytes.size());
    const char *paths[] = {nodot.c_str(), "/no/such/file.png", junk.c_str(), ""};
    for (const char *p : paths) EXPECT_EQ(pngLoad(p), nullptr) << p;
    EXPECT_EQ(pngLoad(nullptr), nullptr);
    EXPECT_EQ(pngLoadEx(nullptr, AV_PIX_FMT_RGB24), nullptr);
    EXPECT_EQ(pngLoadEx(junk.c_str(), AV_PIX_FMT_RGB24), nullptr);
}

// The first packet belongs to one stream; the picture must be decoded by that stream's
// decoder and sized from the decoded frame, not from another stream.
TEST(PngLoad, FirstPacketsStreamDecides) {
    std::string path = kwtest::Fixture("two.mkv");
    // The interval stops ffprobe after one packet, which is the one whose stream decides the
    // picture.
    auto packets = kwtest::Ffprobe(path, {"-show_packets", "-read_intervals", "%+#1"});
    ASSERT_TRUE(packets.contains("packets"));
    // A missing field gives -1 and stops at the next check, before it can be used as an index into
    // the streams.
    int stream = packets["packets"][0].value("stream_index", -1);
    ASSERT_GE(stream, 0);
    std::string map = "0:" + std::to_string(stream);
    auto want = kwtest::FfmpegDecodeRaw(path, "bgra", {"-map", map, "-frames:v", "1"});
    auto info = kwtest::Ffprobe(path);
    int w = info["streams"][stream].value("width", 0), h = info["streams"][stream].value("height", 0);
    ASSERT_EQ(want.size(), size_t(w) * h * 4);

    PngImage *img = pngLoad(path.c_str());
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->error, 0);
    EXPECT_EQ(img->width, w);
    EXPECT_EQ(img->height, h);
    EXPECT_EQ(MaxDiff(img->data, want.data(), want.size()), 0);
    pngClose(img);
}

TEST(PngLoadEx, PacksTheFirstPlaneOfTheFormat) {
    struct {
        int format;
        const char *ffmpeg_name;
        int bytes_per_pixel;
    } cases[] = {{AV_PIX_FMT_RGB24, "rgb24", 3}, {AV_PIX_FMT_BGRA, "bgra", 4}, {AV_PIX_FMT_GRAY8, "gray", 1}};
    std::string path = kwtest::Fixture("opaque.png");
    for (auto &c : cases) {
        auto want = kwtest::FfmpegDecodeRaw(path, c.ffmpeg_name);
        PngImage *img = pngLoadEx(path.c_str(), c.format);
        ASSERT_NE(img, nullptr) << c.ffmpeg_name;
        // The fixture is 64 pixels wide, so the rows take 192, 256 and 64 bytes, with no padding
        // for alignment.
        EXPECT_EQ(img->pitch, 64 * c.bytes_per_pixel);
        ASSERT_EQ(size_t(img->pitch) * img->height, want.size());
        EXPECT_LE(MaxDiff(img->data, want.data(), want.size()), 1) << c.ffmpeg_name;
        pngClose(img);
    }
    // No premultiplying in this one.
    PngImage *img = pngLoadEx(kwtest::Fixture("semi.png").c_str(), AV_PIX_FMT_BGRA);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->data[0], 200);
    pngClose(img);
    // Planar: the luma plane only, packed.
    img = pngLoadEx(path.c_str(), AV_PIX_FMT_YUV420P);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->pitch, 64);
    pngClose(img);
    // -1 is FFmpeg's "no format", 100000 lies beyond its list, and VAAPI frames live in GPU
    // surfaces with no plane in memory to pack.
    for (int bad : {-1, 100000, int(AV_PIX_FMT_VAAPI)}) EXPECT_EQ(pngLoadEx(path.c_str(), bad), nullptr) << bad;
}

TEST(PngGetters, NullAndBufferSizes) {
    EXPECT_EQ(pngGetWidth(nullptr), -1);
    EXPECT_EQ(pngGetHeight(nullptr), -1);
    EXPECT_EQ(pngGetPitch(nullptr), -1);
    EXPECT_EQ(pngGetData(nullptr), nullptr);
    EXPECT_EQ(pngClose(nullptr), 0);

    PngImage *img = pngLoad(kwtest::Fixture("opaque.png").c_str());
    ASSERT_NE(img, nullptr);
    const int bytes = img->pitch * img->height;
    std::vector<uint8_t> buf(bytes + 16, 0xEE);
    // The size goes in as the capacity and comes out as the bytes copied. One byte too few copies
    // nothing and leaves both size and buffer as they were.
    int size = bytes - 1;
    EXPECT_EQ(pngGetData2(img, buf.data(), &size), 0);
    EXPECT_EQ(size, bytes - 1);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(pngGetData2(img, buf.data(), nullptr), 0);
    EXPECT_EQ(pngGetData2(nullptr, buf.data(), &size), 0);
    size = bytes;
    EXPECT_EQ(pngGetData2(img, nullptr, &size), 0);
    // Spare room is accepted: the size shrinks to the bytes really copied, and the 0xEE right
    // after them shows that nothing was written beyond.
    size = bytes + 16;
    EXPECT_EQ(pngGetData2(img, buf.data(), &size), 1);
    EXPECT_EQ(size, bytes);
    EXPECT_EQ(memcmp(buf.data(), img->data, bytes), 0);
    EXPECT_EQ(buf[bytes], 0xEE);
    pngClose(img);
}

}  // namespace
