// The animated PNG reader: composition against ffmpeg's own decoder, the frame and
// end-marker protocol, dispose and blend rules, delays, pixel formats, and refusal of
// malformed files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <kerrow/apng.h>

#include "media/apng_reader.h"
#include "support/apng_writer.h"
#include "support/handles.h"
#include "support/support.h"

namespace {

using kwtest::ApngTestFrame;
using kwtest::ApngTestImage;

using kwtest::Kind;

// Checks the apiApng functions by loading files, reading them frame by frame through Next, and
// comparing BGRA bytes, times and return codes. Expected results come from ffmpeg and ffprobe for
// the fixtures, and from values worked out by hand for files built with kwtest::WriteApng. A
// context moves on with each successful read: the frames, then one end marker carrying the total
// time, then rc 0 until a rewind, so the order of reads in a test matters. Malformed files start
// from one good image with a single thing changed. Reader closes its context even when an ASSERT
// leaves the test early.
struct Reader {
    explicit Reader(const std::string &path) : ctx(apiApngLoad(path.c_str())) {}
    ~Reader() {
        if (ctx) apiApngClose(ctx);
    }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    ApngContext *ctx;
};

struct Read {
    int rc = 0;
    int size = 0;
    // Starts at -1, a value no frame has, so a test can tell a time of 0 written by the reader
    // from one never written.
    int64_t pts = -1;
    std::vector<uint8_t> pixels;
};

Read Next(ApngContext *ctx) {
    Read r;
    // Goes in as the capacity of the buffer, exactly one canvas, and comes back as the reader
    // leaves it.
    r.size = apiApngGetPitch(ctx) * apiApngGetHeight(ctx);
    // The fill is neither 0 nor 255, so bytes the reader fails to write do not pass for
    // transparent black or opaque white.
    r.pixels.assign(size_t(r.size), 0xCD);
    r.rc = apiApngReadNextFrame(ctx, r.pixels.data(), &r.size, &r.pts, 88000);
    return r;
}

// Index of the first differing byte, or -1.
long FirstDifference(const uint8_t *a, const uint8_t *b, size_t n) {
    // Comparing the offset with -1 keeps a failure message short, and the offset locates the
    // fault: 10 is pixel 2, byte 2, which is red in BGRA.
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return long(i);
    return -1;
}

std::string WriteTemp(const kwtest::TempFolder &dir, const std::string &name, const std::vector<uint8_t> &bytes) {
    std::string path = dir.file(name);
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and this
    // function returns a path.
    EXPECT_TRUE(kwtest::WriteFile(path, bytes.data(), bytes.size()));
    return path;
}

// BGRA bytes as the test writes them: one frame of w x h in RGBA.
std::vector<uint8_t> Rgba(std::initializer_list<uint8_t> v) { return v; }
// The bytes are written in argument order, whatever their names. Frames are given as RGBA, so an
// expected BGRA canvas passes blue first: the frame Solid(2, 9, 8, 7) is read back as Solid(2, 7,
// 8, 9).
std::vector<uint8_t> Solid(uint32_t n, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    std::vector<uint8_t> v;
    for (uint32_t i = 0; i < n; ++i) v.insert(v.end(), {r, g, b, a});
    return v;
}

// ---------------------------------------------------------------- ffmpeg fixtures

class FfmpegFixture : public ::testing::TestWithParam<const char *> {};

TEST_P(FfmpegFixture, CanvasesTimesAndEndMarkerMatchFfmpeg) {
    std::string path = kwtest::Fixture(std::string(GetParam()) + ".png");
    auto probe = kwtest::Ffprobe(path, {"-show_packets"});
    ASSERT_TRUE(probe.contains("streams") && probe.contains("packets")) << path;
    int w = probe["streams"][0]["width"], h = probe["streams"][0]["height"];
    auto &packets = probe["packets"];
    const int n = int(packets.size());
    // The rewind loop below uses packets 0 and 1, and the probe accepts only files with at least
    // two frames.
    ASSERT_GE(n, 2);
    const size_t frame_bytes = size_t(w) * h * 4;
    // With passthrough ffmpeg neither repeats nor drops frames to even out the rate, so the output
    // holds one canvas for each packet.
    auto ref = kwtest::FfmpegDecodeRaw(path, "bgra", {"-fps_mode", "passthrough"});
    ASSERT_EQ(ref.size(), frame_bytes * n);
    // ffprobe writes seconds as decimal text, so "0.100000" becomes 100000 microseconds. Rounding
    // keeps a product that lands just under a whole number from losing one.
    auto us = [](const nlohmann::json &t) { return int64_t(std::llround(std::stod(t.get<std::string>()) * 1e6)); };

    Reader r(path);
    ASSERT_NE(r.ctx, nullptr);
    EXPECT_EQ(apiApngGetWidth(r.ctx), w);
    EXPECT_EQ(apiApngGetHeight(r.ctx), h);
    EXPECT_EQ(apiApngGetPitch(r.ctx), w * 4);
    EXPECT_EQ(apiApngGetFrames(r.ctx), n);
    for (int i = 0; i < n; ++i) {
        Read f = Next(r.ctx);
        ASSERT_EQ(f.rc, 1) << "frame " << i;
        EXPECT_EQ(f.size, int(frame_bytes));
        EXPECT_EQ(f.pts, us(packets[i]["pts_time"])) << "frame " << i;
        EXPECT_EQ(apiApngGetDecodingTime(r.ctx), f.pts);
        EXPECT_EQ(FirstDifference(f.pixels.data(), ref.data() + frame_bytes * i, frame_bytes), -1) << "frame " << i;
    }
    // The last frame's start plus its own duration; for a frame at 200000 lasting 100000 the end
    // is 300000.
    int64_t total = us(packets[n - 1]["pts_time"]) + us(packets[n - 1]["duration_time"]);
    // The duration stays 0 until the end marker has been read; the same getter gives the total
    // right after it.
    EXPECT_EQ(apiApngGetDuration(r.ctx), 0);
    Read end = Next(r.ctx);
    EXPECT_EQ(end.rc, 1);
    EXPECT_EQ(end.pts, total);
    EXPECT_EQ(apiApngGetDuration(r.ctx), total);
    // The end marker is a successful read that repeats the last canvas, so a caller must tell it
    // from a frame by counting or by its time.
    EXPECT_EQ(FirstDifference(end.pixels.data(), ref.data() + frame_bytes * (n - 1), frame_bytes), -1);
    // Read twice to show that the finished state holds. Next presets the time to -1, so the 0 was
    // written by the reader.
    for (int k = 0; k < 2; ++k) {
        Read after = Next(r.ctx);
        EXPECT_EQ(after.rc, 0);
        EXPECT_EQ(after.pts, 0);
    }

    int gw = 0, gh = 0, gn = 0;
    int64_t gt = 0;
    // The probe works from the path alone, apart from the open context, and must agree with what
    // the reads showed.
    EXPECT_EQ(apiApngGetMediaInfo(path.c_str(), &gw, &gh, &gn, &gt), 1);
    EXPECT_EQ(gw, w);
    EXPECT_EQ(gh, h);
    EXPECT_EQ(gn, n);
    EXPECT_EQ(gt, total);

    // Rewinding starts again at frame 0, time 0, on a cleared canvas.
    EXPECT_EQ(apiApngSeekFrame(r.ctx), 1);
    for (int i = 0; i < 2; ++i) {
        Read f = Next(r.ctx);
        ASSERT_EQ(f.rc, 1);
        EXPECT_EQ(f.pts, us(packets[i]["pts_time"]));
        EXPECT_EQ(FirstDifference(f.pixels.data(), ref.data() + frame_bytes * i, frame_bytes), -1) << "frame " << i;
    }
}

// The parameter is the fixture's file name without .png and also the test's suffix, so it may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, FfmpegFixture,
                         ::testing::Values("gray", "ya8", "pal8", "rgb24", "rgba", "rgba_clear"),
                         [](const auto &info) { return std::string(info.param); });

TEST(ApngReader, ShortBufferIsRefusedAndReadsNothing) {
    std::string path = kwtest::Fixture("rgb24.png");
    auto ref = kwtest::FfmpegDecodeRaw(path, "bgra", {"-fps_mode", "passthrough", "-frames:v", "2"});
    Reader r(path);
    ASSERT_NE(r.ctx, nullptr);
    int frame_bytes = apiApngGetPitch(r.ctx) * apiApngGetHeight(r.ctx);
    ASSERT_EQ(ref.size(), size_t(frame_bytes) * 2);
    std::vector<uint8_t> buf(static_cast<size_t>(frame_bytes));
    // One byte less than a canvas, the nearest size that must still be refused.
    int size = frame_bytes - 1;
    int64_t pts = -1;
    int rc = apiApngReadNextFrame(r.ctx, buf.data(), &size, &pts, 0);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(Kind(rc), SLIDE_ERR_BAD_ARGUMENT);
    // The refusal leaves both outputs as the caller set them.
    EXPECT_EQ(pts, -1);
    EXPECT_EQ(size, frame_bytes - 1);
    // Frame 0 still comes first and at time 0, which shows that the refused call did not advance
    // the reader.
    for (int i = 0; i < 2; ++i) {
        Read f = Next(r.ctx);
        ASSERT_EQ(f.rc, 1);
        EXPECT_EQ(f.pts, i * 100000);
        EXPECT_EQ(FirstDifference(f.pixels.data(), ref.data() + size_t(frame_bytes) * i, size_t(frame_bytes)), -1);
    }
}

TEST(ApngReader, NullArgumentsAndMissingFiles) {
    EXPECT_EQ(apiApngGetWidth(nullptr), 0);
    EXPECT_EQ(apiApngGetHeight(nullptr), 0);
    EXPECT_EQ(apiApngGetDuration(nullptr), 0);
    EXPECT_EQ(apiApngGetDecodingTime(nullptr), 0);
    // These four report a null context as an error code, while the getters above answer 0.
    for (int rc : {apiApngGetPitch(nullptr), apiApngGetFrames(nullptr), apiApngSeekFrame(nullptr),
                   apiApngClose(nullptr)})
        EXPECT_EQ(Kind(rc), SLIDE_ERR_BAD_ARGUMENT);
    uint8_t b[4];
    int size = 4;
    EXPECT_EQ(Kind(apiApngReadNextFrame(nullptr, b, &size, nullptr, 0)), SLIDE_ERR_BAD_ARGUMENT);
    Reader r(kwtest::Fixture("gray.png"));
    ASSERT_NE(r.ctx, nullptr);
    // Large enough for the picture, so the null buffer is the only reason left for the refusal.
    size = 1 << 20;
    EXPECT_EQ(Kind(apiApngReadNextFrame(r.ctx, nullptr, &size, nullptr, 0)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiApngReadNextFrame(r.ctx, b, nullptr, nullptr, 0)), SLIDE_ERR_BAD_ARGUMENT);

    std::string missing = kwtest::Fixture("no-such-file.png");
    // Names the real fixture, but in more than 2048 characters: refused, never cut.
    std::string too_long = kwtest::FixtureDir();
    while (too_long.size() < 2100) too_long += "/.";
    // Each added /. stays in the same folder, so length is the only thing wrong with the path.
    too_long += "/gray.png";
    for (const std::string &p : {missing, too_long}) {
        EXPECT_EQ(apiApngLoad(p.c_str()), nullptr);
        EXPECT_EQ(apiApngGetMediaInfo(p.c_str(), nullptr, nullptr, nullptr, nullptr), 0);
    }
    EXPECT_EQ(apiApngLoad(nullptr), nullptr);
    EXPECT_EQ(apiApngGetMediaInfo(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(ApngReader, PlainPngAndSingleFrameAreNotAnimations) {
    std::string still = kwtest::Fixture("still.png");
    EXPECT_EQ(apiApngLoad(still.c_str()), nullptr);
    // Marker values that no picture has; they must survive a probe that answers 0.
    int w = -7, n = -7;
    EXPECT_EQ(apiApngGetMediaInfo(still.c_str(), &w, nullptr, &n, nullptr), 0);
    EXPECT_EQ(w, -7);
    EXPECT_EQ(n, -7);

    kwtest::TempFolder dir;
    ApngTestImage im;
    im.width = 2;
    im.height = 1;
    im.frames = {kwtest::ApngFrame(2, 1, 0, 0, Solid(2, 9, 8, 7))};
    std::string one = WriteTemp(dir, "one.png", kwtest::WriteApng(im));
    Reader r(one);
    // A file with one animation frame does load and can be read to its end marker, yet the probe
    // below does not count it as an animation.
    ASSERT_NE(r.ctx, nullptr);
    EXPECT_EQ(apiApngGetFrames(r.ctx), 1);
    Read f = Next(r.ctx);
    EXPECT_EQ(f.rc, 1);
    EXPECT_EQ(f.pixels, Solid(2, 7, 8, 9));
    EXPECT_EQ(Next(r.ctx).pts, 100000);  // end marker
    EXPECT_EQ(apiApngGetMediaInfo(one.c_str(), &w, nullptr, &n, nullptr), 0);
    EXPECT_EQ(w, -7);
}

// ---------------------------------------------------------------- written cases

// Expected outputs per read: BGRA canvas and start time; the end marker follows.
struct Case {
    const char *name;
    ApngTestImage image;
    // One entry for each frame read, in BGRA. The test indexes times by the same position, so both
    // lists need the same length.
    std::vector<std::vector<uint8_t>> canvases;
    std::vector<int64_t> times;
    // The time of the end marker in microseconds, which the probe must also report.
    int64_t total;
};

std::vector<Case> WrittenCases() {
    std::vector<Case> cases;
    {
        // The hidden default image (red) is never shown; the three frames are.
        Case c{"HiddenDefaultImage", {}, {}, {}, 300000};
        c.image.width = 2;
        c.image.height = 2;
        c.image.hidden_pixels = Solid(4, 255, 0, 0);
        c.image.frames = {kwtest::ApngFrame(2, 2, 0, 0, Solid(4, 0, 255, 0)), kwtest::ApngFrame(2, 2, 0, 0, Solid(4, 0, 0, 255)),
                          kwtest::ApngFrame(2, 2, 0, 0, Solid(4, 255, 255, 255))};
        // The first and third colours look the same in either order; the blue frame, RGBA 0, 0,
        // 255, is what shows the swap, as 255, 0, 0.
        c.canvases = {Solid(4, 0, 255, 0), Solid(4, 255, 0, 0), Solid(4, 255, 255, 255)};  // BGRA
        c.times = {0, 100000, 200000};
        cases.push_back(c);
    }
    {
        // 1/0 lasts 1/100 s; 3000/1000 lasts 3 s; the largest numerator does not overflow.
        Case c{"DelayFractions", {}, {}, {}, 10000 + 3000000 + 65535000000LL};
        c.image.width = 1;
        c.image.height = 1;
        c.image.frames = {kwtest::ApngFrame(1, 1, 0, 0, Solid(1, 1, 2, 3), 0, 0, 1, 0),
                          kwtest::ApngFrame(1, 1, 0, 0, Solid(1, 4, 5, 6), 0, 0, 3000, 1000),
                          kwtest::ApngFrame(1, 1, 0, 0, Solid(1, 7, 8, 9), 0, 0, 65535, 1)};
        c.canvases = {Solid(1, 3, 2, 1), Solid(1, 6, 5, 4), Solid(1, 9, 8, 7)};
        // Each start is the sum of the delays before it: 10000, then 10000 + 3000000 = 3010000.
        // The last delay, 65535 s, shows only in the total.
        c.times = {0, 10000, 3010000};
        cases.push_back(c);
    }
    {
        // A first frame that disposes to PREVIOUS clears its rectangle instead, and a
        // first frame that blends OVER replaces the canvas.
        Case c{"FirstFrameDisposePrevious", {}, {}, {}, 200000};
        c.image.width = 2;
        c.image.height = 1;
        // The two numbers after the pixels are the dispose and blend operations: here 2 is
        // PREVIOUS and 1 is OVER.
        c.image.frames = {kwtest::ApngFrame(2, 1, 0, 0, Rgba({255, 0, 0, 255, 0, 255, 0, 100}), 2, 1),
                          kwtest::ApngFrame(1, 1, 1, 0, Solid(1, 0, 0, 255))};
        // Pixel 0 of the second canvas is all zero because the whole 2 x 1 rectangle was cleared
        // after the first frame; the blue pixel then lands at x = 1.
        c.canvases = {Rgba({0, 0, 255, 255, 0, 255, 0, 100}), Rgba({0, 0, 0, 0, 255, 0, 0, 255})};
        c.times = {0, 100000};
        cases.push_back(c);
    }
    {
        // Dispose PREVIOUS restores, BACKGROUND clears the rectangle, NONE keeps it.
        Case c{"DisposeOperations", {}, {}, {}, 500000};
        c.image.width = 3;
        c.image.height = 1;
        std::vector<uint8_t> clear = Solid(1, 0, 0, 0, 0);
        c.image.frames = {kwtest::ApngFrame(3, 1, 0, 0, Solid(3, 255, 0, 0)),
                          kwtest::ApngFrame(1, 1, 1, 0, Solid(1, 0, 0, 255), 2),   // blue, then back to red
                          kwtest::ApngFrame(1, 1, 0, 0, clear, 0, 1),              // shows the restored canvas
                          kwtest::ApngFrame(1, 1, 2, 0, Solid(1, 0, 255, 0), 1),   // green, then cleared
                          kwtest::ApngFrame(1, 1, 1, 0, Solid(1, 9, 9, 9), 0, 0)};  // keeps the clearing
        std::vector<uint8_t> red = Solid(1, 0, 0, 255), blue = Solid(1, 255, 0, 0), green = Solid(1, 0, 255, 0),
                             none = Solid(1, 0, 0, 0, 0), grey = Solid(1, 9, 9, 9);
        // Joins one-pixel vectors into a row, so the canvases below read from left to right.
        auto cat = [](std::initializer_list<std::vector<uint8_t>> px) {
            std::vector<uint8_t> v;
            for (auto &p : px) v.insert(v.end(), p.begin(), p.end());
            return v;
        };
        // A canvas shows a frame before its own disposal, which takes effect before the next one
        // is drawn. So blue is visible in the second canvas and gone in the third, and green is
        // visible in the fourth and cleared in the fifth.
        c.canvases = {cat({red, red, red}), cat({red, blue, red}), cat({red, red, red}), cat({red, red, green}),
                      cat({red, grey, none})};
        c.times = {0, 100000, 200000, 300000, 400000};
        cases.push_back(c);
    }
    {
        // OVER by the integer formula: m = a x 255, o = (255 - a) x b, t = m + o,
        // colour = (s x m + d x o) / t, alpha = t / 255, worked out by hand.
        Case c{"BlendOver", {}, {}, {}, 200000};
        c.image.width = 4;
        c.image.height = 1;
        // The four pixels cover an opaque canvas, a source alpha of 0, a canvas alpha of 0, and
        // partial over partial. Green of the last one is (150 x 12750 + 60 x 20500) / 33250, about
        // 94.5, cut to 94.
        c.image.frames = {
            kwtest::ApngFrame(4, 1, 0, 0, Rgba({200, 100, 50, 255, 200, 100, 50, 255, 90, 80, 70, 0, 40, 60, 80, 100})),
            kwtest::ApngFrame(4, 1, 0, 0, Rgba({10, 20, 250, 128, 1, 2, 3, 0, 11, 22, 33, 77, 100, 150, 200, 50}), 0, 1)};
        // The first frame replaces the canvas, including the colour under alpha 0: RGBA 90, 80,
        // 70, 0 is kept as BGRA 70, 80, 90, 0.
        c.canvases = {Rgba({50, 100, 200, 255, 50, 100, 200, 255, 70, 80, 90, 0, 80, 60, 40, 100}),
                      // a=128 on b=255: t = 65025, alpha 255, R (10x32640 + 200x32385)/65025 = 104, G 59, B 150;
                      // a=0 keeps the canvas; b=0 takes the source; a=50 on b=100: t = 33250, alpha 130,
                      // R (100x12750 + 40x20500)/33250 = 63, G 94, B 126.
                      Rgba({150, 59, 104, 255, 50, 100, 200, 255, 33, 22, 11, 77, 126, 94, 63, 130})};
        c.times = {0, 100000};
        cases.push_back(c);
    }
    return cases;
}

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the Case.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class WrittenCase : public ::testing::TestWithParam<Case> {};

TEST_P(WrittenCase, FramesTimesAndEndMarker) {
    const Case &c = GetParam();
    kwtest::TempFolder dir;
    std::string path = WriteTemp(dir, "case.png", kwtest::WriteApng(c.image));
    Reader r(path);
    ASSERT_NE(r.ctx, nullptr);
    // Stops here on a wrong count, since the reads below would then mix frames with the end
    // marker.
    ASSERT_EQ(apiApngGetFrames(r.ctx), int(c.canvases.size()));
    for (size_t i = 0; i < c.canvases.size(); ++i) {
        Read f = Next(r.ctx);
        ASSERT_EQ(f.rc, 1) << i;
        EXPECT_EQ(f.pts, c.times[i]) << i;
        EXPECT_EQ(f.pixels, c.canvases[i]) << "frame " << i;
    }
    Read end = Next(r.ctx);
    EXPECT_EQ(end.rc, 1);
    EXPECT_EQ(end.pts, c.total);
    EXPECT_EQ(end.pixels, c.canvases.back());
    EXPECT_EQ(Next(r.ctx).rc, 0);
    int n = 0;
    int64_t total = 0;
    // One pass over the file must give the same count and total as the reads above.
    EXPECT_EQ(apiApngGetMediaInfo(path.c_str(), nullptr, nullptr, &n, &total), c.canvases.size() >= 2 ? 1 : 0);
    EXPECT_EQ(n, int(c.canvases.size()));
    EXPECT_EQ(total, c.total);
}

INSTANTIATE_TEST_SUITE_P(Cases, WrittenCase, ::testing::ValuesIn(WrittenCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Every colour type and bit depth comes out as BGRA, 4 bytes a pixel.
TEST(ApngReader, PixelFormatsBecomeBgra) {
    struct Fmt {
        const char *name;
        uint8_t color_type, depth;
        // Raw PNG bytes, packed as the format stores them. At 1 bit, 0x80 holds the samples 1 and
        // 0, white and black; at 2 bits, 0x10 holds palette indexes 0 and 1.
        std::vector<uint8_t> palette, trns, row;  // one row of two pixels
        // A 16-bit sample keeps its high byte, so 0x12AB gives 0x12. In grey and RGB a pixel equal
        // to the tRNS colour gets alpha 0. In a palette tRNS lists alphas by index: entry 0 gets
        // 0x7F = 127 and entry 1, not listed, stays 255.
        std::vector<uint8_t> bgra;
    } fmts[] = {
        {"grey 1-bit", 0, 1, {}, {}, {0x80}, {255, 255, 255, 255, 0, 0, 0, 255}},
        {"grey 16-bit", 0, 16, {}, {}, {0x12, 0xAB, 0xFF, 0x00}, {0x12, 0x12, 0x12, 255, 0xFF, 0xFF, 0xFF, 255}},
        {"grey with tRNS", 0, 8, {}, {0x00, 0x50}, {0x50, 0x60}, {0x50, 0x50, 0x50, 0, 0x60, 0x60, 0x60, 255}},
        {"grey-alpha", 4, 8, {}, {}, {0x30, 0x80, 0x90, 0xFF}, {0x30, 0x30, 0x30, 0x80, 0x90, 0x90, 0x90, 0xFF}},
        {"grey-alpha 16-bit", 4, 16, {}, {}, {0x30, 1, 0x80, 2, 0x90, 3, 0xFF, 4},
         {0x30, 0x30, 0x30, 0x80, 0x90, 0x90, 0x90, 0xFF}},
        {"palette 2-bit with tRNS", 3, 2, {10, 20, 30, 40, 50, 60}, {0x7F}, {0x10}, {30, 20, 10, 127, 60, 50, 40, 255}},
        {"RGB 16-bit", 2, 16, {}, {}, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 1, 2, 3, 4, 5, 6}, {0x9A, 0x56, 0x12, 255, 5, 3, 1, 255}},
        {"RGB with tRNS", 2, 8, {}, {0, 1, 0, 2, 0, 3}, {1, 2, 3, 4, 5, 6}, {3, 2, 1, 0, 6, 5, 4, 255}},
    };
    kwtest::TempFolder dir;
    for (const Fmt &f : fmts) {
        SCOPED_TRACE(f.name);
        ApngTestImage im;
        im.width = 2;
        im.height = 1;
        im.color_type = f.color_type;
        im.bit_depth = f.depth;
        im.palette = f.palette;
        im.trns = f.trns;
        ApngTestFrame fr = kwtest::ApngFrame(2, 1, 0, 0, f.row);
        // The same frame twice, which makes the file an animation; only the first is compared.
        im.frames = {fr, fr};
        std::string path = WriteTemp(dir, "fmt.png", kwtest::WriteApng(im));
        Reader r(path);
        ASSERT_NE(r.ctx, nullptr);
        EXPECT_EQ(apiApngGetPitch(r.ctx), 8);
        Read out = Next(r.ctx);
        ASSERT_EQ(out.rc, 1);
        EXPECT_EQ(out.pixels, f.bgra);
    }
}

// Interlaced frames (Adam7) come out whole; ffmpeg reads the same file alike.
TEST(ApngReader, InterlacedFrames) {
    ApngTestImage im;
    im.width = 5;
    im.height = 3;
    im.interlace = 1;
    std::vector<uint8_t> full, part;
    // Each pixel has its own colour, so a pixel put in the wrong place by an interlace pass
    // changes the result.
    for (uint8_t i = 0; i < 15; ++i) full.insert(full.end(), {uint8_t(i * 10), uint8_t(i * 3), uint8_t(200 - i), 255});
    for (uint8_t i = 0; i < 6; ++i) part.insert(part.end(), {uint8_t(i + 1), uint8_t(i + 2), uint8_t(i + 3), 255});
    // The second frame is 3 x 2, so Adam7 passes 2, 3 and 5 hold no pixels for it and must be
    // skipped; the 5 x 3 frame lacks only pass 3.
    im.frames = {kwtest::ApngFrame(5, 3, 0, 0, full), kwtest::ApngFrame(3, 2, 1, 1, part)};
    kwtest::TempFolder dir;
    std::string path = WriteTemp(dir, "adam7.png", kwtest::WriteApng(im));
    auto ref = kwtest::FfmpegDecodeRaw(path, "bgra", {"-fps_mode", "passthrough"});
    ASSERT_EQ(ref.size(), 2u * 5 * 3 * 4);
    Reader r(path);
    ASSERT_NE(r.ctx, nullptr);
    std::vector<uint8_t> expect(full.size());
    // Turns the RGBA source into the BGRA canvas by swapping bytes 0 and 2 of each pixel.
    for (size_t i = 0; i < full.size(); i += 4) {
        expect[i] = full[i + 2];
        expect[i + 1] = full[i + 1];
        expect[i + 2] = full[i];
        expect[i + 3] = full[i + 3];
    }
    for (int k = 0; k < 2; ++k) {
        // The second canvas is the first with the 3 x 2 part written over it at (1,1).
        if (k == 1)
            for (uint32_t y = 0; y < 2; ++y)
                for (uint32_t x = 0; x < 3; ++x) {
                    const uint8_t *s = &part[(y * 3 + x) * 4];
                    // Part pixel (0,0) goes to canvas pixel (1,1), byte (1 x 5 + 1) x 4 = 24.
                    uint8_t *d = &expect[((y + 1) * 5 + x + 1) * 4];
                    d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = s[3];
                }
        Read f = Next(r.ctx);
        ASSERT_EQ(f.rc, 1);
        EXPECT_EQ(f.pixels, expect) << "frame " << k;
        EXPECT_EQ(FirstDifference(f.pixels.data(), ref.data() + expect.size() * k, expect.size()), -1);
    }
}

// ---------------------------------------------------------------- malformed files

// Three frames of 4x4 RGBA, the second a 2x2 sub-rectangle at (1,1).
ApngTestImage GoodImage() {
    ApngTestImage im;
    im.width = 4;
    im.height = 4;
    // The first frame is stored as the default image, in IDAT, so the written file has three fcTL
    // chunks but only two fdAT. The chunk tests below rely on those counts.
    im.frames = {kwtest::ApngFrame(4, 4, 0, 0, Solid(16, 10, 20, 30)), kwtest::ApngFrame(2, 2, 1, 1, Solid(4, 40, 50, 60), 1, 1),
                 kwtest::ApngFrame(4, 4, 0, 0, Solid(16, 70, 80, 90))};
    return im;
}

TEST(ApngMalformed, RefusedAtLoadAndByProbe) {
    kwtest::TempFolder dir;
    for (const kwtest::ApngEdit &b : kwtest::MalformedApngEdits()) {
        SCOPED_TRACE(b.name);
        // A fresh image for each edit, so that one edit does not hide behind another.
        ApngTestImage im = GoodImage();
        b.edit(im);
        std::string path = WriteTemp(dir, "bad.png", kwtest::WriteApng(im));
        ApngContext *c = apiApngLoad(path.c_str());
        EXPECT_EQ(c, nullptr);
        if (c) apiApngClose(c);
        EXPECT_EQ(apiApngGetMediaInfo(path.c_str(), nullptr, nullptr, nullptr, nullptr), 0);
    }
}

TEST(ApngMalformed, BrokenChunkStreams) {
    std::vector<uint8_t> good = kwtest::WriteApng(GoodImage());
    auto fdat = kwtest::FindPngChunks(good, "fdAT");
    auto fctl = kwtest::FindPngChunks(good, "fcTL");
    // The edits below index these offsets directly, so a file laid out differently must end the
    // test here.
    ASSERT_EQ(fdat.size(), 2u);
    ASSERT_EQ(fctl.size(), 3u);
    struct Bad {
        const char *name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Bad> bads;
    {
        auto b = good;
        // Offsets count from the start of a chunk: 4 bytes of length, 4 of type, 4 of sequence
        // number, then image data. Byte 14 is therefore the third byte of the data.
        b[fdat[0] + 14] ^= 0x40;  // data changed, CRC not
        bads.push_back({"bad CRC", b});
    }
    {
        auto b = good;
        // The low byte of the big-endian sequence number. Three fcTL and two fdAT are numbered 0
        // to 4, so the last becomes 9. Repairing the CRC leaves the order as the only error.
        b[fdat[1] + 11] += 5;  // sequence number out of order
        kwtest::FixPngCrcs(b);
        bads.push_back({"sequence out of order", b});
    }
    {
        auto b = good;
        // IEND carries no data: length, type and CRC make 12 bytes.
        b.resize(b.size() - 12);  // no IEND
        bads.push_back({"no IEND", b});
    }
    {
        auto b = good;
        // A lower-case first letter marks a chunk as ancillary, so a reader may skip it. The
        // following fdAT then seems to belong to the second frame, which is already complete.
        memcpy(&b[fctl[2] + 4], "xxTL", 4);  // the last fdAT has no frame control of its own
        kwtest::FixPngCrcs(b);
        bads.push_back({"fdAT continuing a finished frame", b});
    }
    {
        auto b = good;
        // The upper-case F marks the chunk as critical, so a reader that does not know it must not
        // skip it.
        memcpy(&b[fdat[0] + 4], "FDAT", 4);  // an unknown critical chunk
        kwtest::FixPngCrcs(b);
        bads.push_back({"unknown critical chunk", b});
    }
    {
        auto b = good;
        // an fdAT without even its sequence number
        size_t length = (size_t(good[fdat[0] + 2]) << 8) | good[fdat[0] + 3];
        // Removes all the data after the 8 bytes of length and type and keeps the CRC field, which
        // is recomputed below once the length says 0.
        b.erase(b.begin() + long(fdat[0] + 8), b.begin() + long(fdat[0] + 8 + length));
        b[fdat[0] + 2] = 0;
        b[fdat[0] + 3] = 0;
        kwtest::FixPngCrcs(b);
        bads.push_back({"empty fdAT", b});
    }
    // Every truncation of the file, down to a few bytes of it.
    for (size_t n = 0; n < good.size(); n += 1) bads.push_back({"truncated", {good.begin(), good.begin() + long(n)}});

    kwtest::TempFolder dir;
    for (const Bad &b : bads) {
        SCOPED_TRACE(std::string(b.name) + " at " + std::to_string(b.bytes.size()) + " bytes");
        std::string path = WriteTemp(dir, "bad.png", b.bytes);
        ApngContext *c = apiApngLoad(path.c_str());
        EXPECT_EQ(c, nullptr);
        if (c) apiApngClose(c);
        EXPECT_EQ(apiApngGetMediaInfo(path.c_str(), nullptr, nullptr, nullptr, nullptr), 0);
    }

    // The file itself is good.
    std::string path = WriteTemp(dir, "good.png", good);
    // The control: if this failed, each refusal above could be due to the base file and not to its
    // edit.
    Reader r(path);
    EXPECT_NE(r.ctx, nullptr);
}

TEST(ApngMalformed, UndecodableFrameFailsUntilRewind) {
    std::vector<uint8_t> png = kwtest::WriteApng(GoodImage());
    auto fdat = kwtest::FindPngChunks(png, "fdAT");
    ASSERT_EQ(fdat.size(), 2u);
    // Break the deflate stream of the second frame behind a valid CRC.
    for (int i = 0; i < 6; ++i) png[fdat[0] + 12 + 2 + i] = 0xFF;
    kwtest::FixPngCrcs(png);
    kwtest::TempFolder dir;
    std::string path = WriteTemp(dir, "zlib.png", png);
    // The probe decodes every frame, so the file is not taken for an animation.
    int frames = -1;
    EXPECT_EQ(apiApngGetMediaInfo(path.c_str(), nullptr, nullptr, &frames, nullptr), 0);
    EXPECT_EQ(frames, -1);
    Reader r(path);
    // Loading succeeds because the damage lies in the pixel data; it shows only when the second
    // frame is read.
    ASSERT_NE(r.ctx, nullptr);
    Read first = Next(r.ctx);
    ASSERT_EQ(first.rc, 1);
    EXPECT_EQ(first.pixels, Solid(16, 30, 20, 10));
    // The second try must fail as well: the reader neither skips to the third frame nor takes the
    // failure for the end.
    for (int k = 0; k < 2; ++k) {
        Read bad = Next(r.ctx);
        EXPECT_LT(bad.rc, 0);
        EXPECT_EQ(Kind(bad.rc), SLIDE_ERR_PICTURE_LOAD);
    }
    // Rewinding clears the failure, and the first frame comes out again unchanged.
    EXPECT_EQ(apiApngSeekFrame(r.ctx), 1);
    Read again = Next(r.ctx);
    EXPECT_EQ(again.rc, 1);
    EXPECT_EQ(again.pixels, first.pixels);
}

TEST(ApngReader, LargeCanvasWithSmallFramesHoldsTheCanvasAndLittleMore) {
    // A canvas of 2000 x 1000 whose 1 x 1 frames blend OVER and dispose to PREVIOUS:
    // the frame rows are as large as the largest such frame, the saved canvas is made
    // when a frame first needs it.
    ApngTestImage im;
    im.width = 2000;
    im.height = 1000;
    im.hidden_idat = {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};  // never decoded
    im.frames = {kwtest::ApngFrame(1, 1, 0, 0, Solid(1, 1, 2, 3)),
                 kwtest::ApngFrame(1, 1, 5, 5, Solid(1, 4, 5, 6, 128), 0, 1),
                 kwtest::ApngFrame(1, 1, 7, 7, Solid(1, 7, 8, 9, 128), 2, 1)};
    kwtest::TempFolder dir;
    std::string path = WriteTemp(dir, "wide.png", kwtest::WriteApng(im));
    Reader r(path);
    ASSERT_NE(r.ctx, nullptr);
    const int64_t canvas = int64_t(2000) * 1000 * 4;
    // After loading, only the canvas is held: 2000 x 1000 x 4 = 8000000 bytes.
    EXPECT_EQ(kw::apng::BufferBytes(r.ctx), canvas);
    ASSERT_EQ(Next(r.ctx).rc, 1);
    ASSERT_EQ(Next(r.ctx).rc, 1);
    // The extra 4 bytes are the row of a single 1 x 1 frame; no saved canvas is needed yet.
    EXPECT_EQ(kw::apng::BufferBytes(r.ctx), canvas + 4);
    Read third = Next(r.ctx);
    ASSERT_EQ(third.rc, 1);
    // The third frame disposes to PREVIOUS, so a full copy of the canvas now exists too: 16000004
    // bytes.
    EXPECT_EQ(kw::apng::BufferBytes(r.ctx), 2 * canvas + 4);
    // The OVER frame was blended at its place: alpha 128 over transparent black copies it.
    const size_t at = (size_t(7) * 2000 + 7) * 4;
    EXPECT_EQ(std::vector<uint8_t>(third.pixels.begin() + at, third.pixels.begin() + at + 4),
              Solid(1, 9, 8, 7, 128));
    EXPECT_EQ(apiApngGetMediaInfo(path.c_str(), nullptr, nullptr, nullptr, nullptr), 1);
}

TEST(ApngMalformed, CanvasTooLargeForIntSizes) {
    ApngTestImage im;
    // The product is 6400000000 bytes against a largest int of 2147483647.
    im.width = 40000;  // 40000 x 40000 x 4 bytes does not fit an int
    im.height = 40000;
    im.hidden_idat = {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};  // never decoded
    // Two small frames that fit the canvas, so its size is the only reason to refuse the file.
    im.frames = {kwtest::ApngFrame(1, 1, 0, 0, Solid(1, 1, 2, 3)), kwtest::ApngFrame(1, 1, 0, 0, Solid(1, 1, 2, 3))};
    kwtest::TempFolder dir;
    std::string path = WriteTemp(dir, "huge.png", kwtest::WriteApng(im));
    ApngContext *c = apiApngLoad(path.c_str());
    EXPECT_EQ(c, nullptr);
    // Reached with a context only if the expectation failed; closing it keeps the failing run from
    // leaking it.
    if (c) apiApngClose(c);
}

}  // namespace
