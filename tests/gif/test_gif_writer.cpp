// The animated GIF writer: file layout read back byte by byte, frame order through
// the workers, pixels decoded by ffmpeg, LZW round trips and the failure paths.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <kerrow/kw_types.h>

#include "media/gif_writer.h"
#include "support/handles.h"
#include "support/support.h"

namespace {

using kwtest::Kind;

// ---------------------------------------------------------------- a strict GIF reader

struct GifImage {
    // These three are filled by a control extension read before the image descriptor. They stay -1
    // if none came, a value that neither Byte nor Short can return, so a missing block shows up in
    // the comparisons.
    int gce_packed = -1, delay = -1, transparent = -1;
    int left = -1, top = -1, width = -1, height = -1, packed = -1;
    std::vector<uint8_t> local_table;
    int code_size = -1;
    // Length of each data sub-block in file order; the closing zero-length one is not stored.
    std::vector<int> block_sizes;
};

// Result of ParseGif. On a mismatch, error names the first check that failed, ok stays false and
// the fields read up to then keep their values.
struct GifFile {
    bool ok = false;
    std::string error;
    int width = 0, height = 0, packed = 0, background = -1, aspect = -1;
    std::vector<uint8_t> global_table;
    // Stays -1 when the file has no loop block, which tells that case from a stored count of 0.
    int loop_count = -1;
    std::string tags;  // L loop block, G control extension, I image, T trailer
    std::vector<GifImage> images;
};

// Forward cursor over the file's bytes with a failure flag that is never reset, so the parser can
// read several fields and test bad() once afterwards. It keeps a reference: the vector must
// outlive the reader.
class Reader {
public:
    explicit Reader(const std::vector<uint8_t> &d) : d_(d) {}
    bool Has(size_t n) const { return pos_ + n <= d_.size(); }
    // A read past the end gives 0 and sets bad_. Since 0 is also a valid byte, a caller to whom
    // zero means something has to look at bad() first.
    int Byte() { return Has(1) ? d_[pos_++] : (bad_ = true, 0); }
    int Short() {
        // Low byte first: 2C 01 gives 0x012C, or 300. The low byte is read in its own statement
        // because C++ does not fix the order in which the two operands of | are evaluated.
        int lo = Byte();
        return lo | (Byte() << 8);
    }
    std::vector<uint8_t> Bytes(size_t n) {
        // All or nothing: when fewer than n bytes are left, it returns an empty vector and leaves
        // the position where it was.
        if (!Has(n)) {
            bad_ = true;
            return {};
        }
        std::vector<uint8_t> v(d_.begin() + static_cast<long>(pos_), d_.begin() + static_cast<long>(pos_ + n));
        pos_ += n;
        return v;
    }
    bool bad() const { return bad_; }
    bool AtEnd() const { return pos_ == d_.size(); }

private:
    const std::vector<uint8_t> &d_;
    size_t pos_ = 0;
    bool bad_ = false;
};

GifFile ParseGif(const std::vector<uint8_t> &data) {
    GifFile f;
    Reader r(data);
    std::vector<uint8_t> sig = r.Bytes(6);
    // The comma expression sets the error and then returns f. A file shorter than six bytes also
    // ends here, because Bytes then returns an empty vector.
    if (std::string(sig.begin(), sig.end()) != "GIF89a") return f.error = "signature", f;
    f.width = r.Short();
    f.height = r.Short();
    f.packed = r.Byte();
    f.background = r.Byte();
    f.aspect = r.Byte();
    // The low three bits hold the table size as a power of two: for 7 there are 1 << 8 = 256
    // entries of 3 bytes, so 3 << 8 = 768 bytes.
    if (f.packed & 0x80) f.global_table = r.Bytes(3u << ((f.packed & 7) + 1));
    // Lives across turns of the loop, so that the fields of a control extension join the image
    // descriptor that follows it.
    GifImage cur;
    while (!r.bad()) {
        int tag = r.Byte();
        if (tag == 0x3B) {
            f.tags += 'T';
            break;
        }
        if (tag == 0x21) {
            int label = r.Byte();
            if (label == 0xFF) {
                if (r.Byte() != 11) return f.error = "application block size", f;
                std::vector<uint8_t> id = r.Bytes(11);
                if (std::string(id.begin(), id.end()) != "NETSCAPE2.0") return f.error = "application id", f;
                if (r.Byte() != 3 || r.Byte() != 1) return f.error = "loop sub-block", f;
                f.loop_count = r.Short();
                if (r.Byte() != 0) return f.error = "loop terminator", f;
                f.tags += 'L';
            } else if (label == 0xF9) {
                if (r.Byte() != 4) return f.error = "control block size", f;
                cur.gce_packed = r.Byte();
                cur.delay = r.Short();
                cur.transparent = r.Byte();
                if (r.Byte() != 0) return f.error = "control terminator", f;
                f.tags += 'G';
            } else {
                return f.error = "unknown extension", f;
            }
        } else if (tag == 0x2C) {
            cur.left = r.Short();
            cur.top = r.Short();
            cur.width = r.Short();
            cur.height = r.Short();
            cur.packed = r.Byte();
            if (cur.packed & 0x80) cur.local_table = r.Bytes(3u << ((cur.packed & 7) + 1));
            cur.code_size = r.Byte();
            for (;;) {
                int n = r.Byte();
                // Must come before the test for 0: past the end Byte also returns 0, and a cut-off
                // file would pass for a properly terminated image.
                if (r.bad()) return f.error = "truncated image data", f;
                if (n == 0) break;
                cur.block_sizes.push_back(n);
                // The compressed data is skipped, not decoded; the tests check pixels through
                // ffmpeg instead.
                r.Bytes(static_cast<size_t>(n));
            }
            f.images.push_back(cur);
            // Start afresh, so that an image without its own control extension or local table does
            // not inherit those of the image before.
            cur = GifImage();
            f.tags += 'I';
        } else {
            return f.error = "unknown block " + std::to_string(tag), f;
        }
    }
    if (r.bad()) return f.error = "truncated", f;
    // The trailer has to be the last byte, so leftover output after it counts as an error.
    if (!r.AtEnd()) return f.error = "bytes after the trailer", f;
    f.ok = true;
    return f;
}

// ---------------------------------------------------------------- frames and files

using Bgra = std::vector<uint8_t>;

// A blue-first frame from a colour function of (x, y) giving r, g, b.
Bgra MakeFrame(int w, int h, const std::function<void(int, int, uint8_t *)> &rgb) {
    Bgra f(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t c[3];
            rgb(x, y, c);
            // The cast comes first so that the index is computed in size_t and not in int.
            uint8_t *p = &f[(static_cast<size_t>(y) * w + x) * 4];
            p[0] = c[2];
            p[1] = c[1];
            p[2] = c[0];
            p[3] = 255;
        }
    return f;
}

Bgra SolidFrame(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    return MakeFrame(w, h, [&](int, int, uint8_t *c) { c[0] = r, c[1] = g, c[2] = b; });
}

// Four flat quadrants of distinct colours.
Bgra QuadrantFrame(int w, int h) {
    return MakeFrame(w, h, [&](int x, int y, uint8_t *c) {
        static const uint8_t kColours[4][3] = {{250, 20, 10}, {10, 30, 240}, {20, 200, 40}, {230, 230, 30}};
        // Doubling the coordinate avoids rounding half of an odd size: with w = 3, columns 0 and 1
        // are left and column 2 is right. A 1x1 frame gets just the first colour.
        const uint8_t *k = kColours[(x * 2 >= w ? 1 : 0) + (y * 2 >= h ? 2 : 0)];
        memcpy(c, k, 3);
    });
}

// Sets the worker count for the writers opened in its scope. The destructor puts it back to 0 even
// when a failed ASSERT leaves the function early, so the setting does not leak into the next test.
class WorkerCountScope {
public:
    explicit WorkerCountScope(int n) { GifWriterSetWorkerCountForTest(n); }
    ~WorkerCountScope() { GifWriterSetWorkerCountForTest(0); }
};

// Writes the frames and closes; the close result goes to *close_result.
void WriteGif(const std::string &path, int w, int h, double fps, int repeat, const std::vector<Bgra> &frames,
              int workers) {
    // Declared before the writer is opened and kept until after the close. The ASSERTs below
    // return from this helper alone; the calling test carries on and then fails on the file it
    // reads.
    WorkerCountScope scope(workers);
    GifWriter *gw = nullptr;
    ASSERT_EQ(GifWriterOpen(&gw, path.c_str(), w, h, fps, repeat), 1);
    ASSERT_NE(gw, nullptr);
    // Confirms that the requested count took effect; otherwise the tests that compare worker
    // counts could pass without comparing anything.
    EXPECT_EQ(gw->worker_count, workers);
    for (const Bgra &f : frames) ASSERT_EQ(GifWriterAddFrame(gw, f.data(), w, h), 1);
    EXPECT_EQ(GifWriterClose(gw), 1);
}

std::vector<uint8_t> DecodeRgb(const std::string &path) {
    // With passthrough, ffmpeg neither repeats nor drops frames to meet a rate, so the output size
    // is exactly width * height * 3 * number of frames. Callers rely on that to find frame i.
    return kwtest::FfmpegDecodeRaw(path, "rgb24", {"-fps_mode", "passthrough"});
}

// ---------------------------------------------------------------- layout

struct LayoutCase {
    int repeat;
    int frames;
};

class GifLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(GifLayout, ReadsBackByteByByte) {
    const LayoutCase c = GetParam();
    kwtest::TempFolder t;
    const std::string path = t.file("layout.gif");
    const int w = 300, h = 7;  // wide enough for several full sub-blocks
    std::vector<Bgra> frames;
    for (int i = 0; i < c.frames; i++)
        frames.push_back(MakeFrame(w, h, [&](int x, int y, uint8_t *p) {
            // The casts wrap modulo 256, and i shifts the red channel by 40 per frame, so
            // successive frames differ in content.
            p[0] = static_cast<uint8_t>(x * 7 + i * 40);
            p[1] = static_cast<uint8_t>(y * 31 + x);
            p[2] = static_cast<uint8_t>(x ^ (y * 13));
        }));
    WriteGif(path, w, h, 25.0, c.repeat, frames, 1);

    GifFile f = ParseGif(kwtest::ReadFile(path));
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.width, w);
    EXPECT_EQ(f.height, h);
    // 0x80 announces a global table and the low bits, 7, give it 256 entries, which matches the
    // 768 bytes checked below.
    EXPECT_EQ(f.packed, 0xF7);
    EXPECT_EQ(f.background, 0);
    EXPECT_EQ(f.aspect, 0);
    EXPECT_EQ(f.global_table.size(), 768u);
    std::string tags = c.repeat ? "L" : "";
    for (int i = 0; i < c.frames; i++) tags += "GI";
    // Three repeating frames must read "LGIGIGIT": the loop block once, before the first image,
    // then a control extension ahead of each image.
    EXPECT_EQ(f.tags, tags + "T");
    EXPECT_EQ(f.loop_count, c.repeat ? 1 : -1);
    ASSERT_EQ(static_cast<int>(f.images.size()), c.frames);
    for (int i = 0; i < c.frames; i++) {
        const GifImage &im = f.images[static_cast<size_t>(i)];
        SCOPED_TRACE("image " + std::to_string(i));
        EXPECT_EQ(im.gce_packed, 0);
        // In hundredths of a second: 100 / 25 fps = 4.
        EXPECT_EQ(im.delay, 4);
        EXPECT_EQ(im.transparent, 0);
        EXPECT_EQ(im.left, 0);
        EXPECT_EQ(im.top, 0);
        EXPECT_EQ(im.width, w);
        EXPECT_EQ(im.height, h);
        // The first image uses the global table and carries none of its own. Each later one brings
        // a local table of 256 entries: 0x80 plus size bits 7.
        EXPECT_EQ(im.packed, i == 0 ? 0x00 : 0x87);
        EXPECT_EQ(im.local_table.size(), i == 0 ? 0u : 768u);
        EXPECT_EQ(im.code_size, 8);
        ASSERT_GE(im.block_sizes.size(), 2u);
        // Sub-blocks are filled to 254 bytes before the next one starts, so just the last may be
        // shorter. The check above for at least two blocks keeps this loop from passing without
        // comparing anything.
        for (size_t b = 0; b + 1 < im.block_sizes.size(); b++) EXPECT_EQ(im.block_sizes[b], 254);
        EXPECT_LE(im.block_sizes.back(), 254);
    }
    // ffmpeg reads every frame.
    EXPECT_EQ(DecodeRgb(path).size(), static_cast<size_t>(w) * h * 3 * c.frames);
}

INSTANTIATE_TEST_SUITE_P(Cases, GifLayout,
                         ::testing::Values(LayoutCase{0, 1}, LayoutCase{1, 1}, LayoutCase{0, 3}, LayoutCase{1, 3}),
                         [](const ::testing::TestParamInfo<LayoutCase> &i) {
                             // Gives names such as "Repeat3Frames". GoogleTest needs them unique
                             // and made of letters, digits or underscores, so a new case must
                             // differ in repeat or in frame count.
                             return std::string(i.param.repeat ? "Repeat" : "NoRepeat") +
                                    std::to_string(i.param.frames) + "Frames";
                         });

TEST(GifDelay, FollowsTheTruncatedFrameRate) {
    struct Case {
        double fps;
        int delay;
    };
    // The expected delays follow 100 / int(fps) in integer division: 29.97 becomes 29 and gives 3,
    // 7 gives 14 (from 14.28), and 2000 gives 0.
    const Case cases[] = {{24, 4}, {25, 4}, {30, 3}, {29.97, 3}, {7, 14}, {15, 6}, {10, 10}, {1, 100}, {2000, 0}};
    kwtest::TempFolder t;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fps);
        const std::string path = t.file("delay.gif");
        WriteGif(path, 2, 2, c.fps, 0, {SolidFrame(2, 2, 1, 2, 3), SolidFrame(2, 2, 4, 5, 6)}, 1);
        GifFile f = ParseGif(kwtest::ReadFile(path));
        ASSERT_TRUE(f.ok) << f.error;
        ASSERT_EQ(f.images.size(), 2u);
        // Both images are checked, since the first and the later ones differ in layout and each
        // has its own control extension.
        EXPECT_EQ(f.images[0].delay, c.delay);
        EXPECT_EQ(f.images[1].delay, c.delay);
    }
}

// ---------------------------------------------------------------- frame order, pixels

TEST(GifWorkers, SolidFramesAreIdenticalForAnyWorkerCountAndDecodeInOrder) {
    const int w = 40, h = 30;
    const uint8_t colours[10][3] = {{255, 0, 0},   {0, 0, 255},   {0, 255, 0},    {200, 10, 90}, {5, 120, 250},
                                    {255, 255, 0}, {17, 17, 17},  {250, 250, 250}, {90, 0, 160}, {0, 200, 130}};
    std::vector<Bgra> frames;
    for (const auto &c : colours) frames.push_back(SolidFrame(w, h, c[0], c[1], c[2]));
    kwtest::TempFolder t;
    std::vector<uint8_t> reference;
    // The count of 1 has to stay first in the list: its file becomes the reference that the other
    // counts are compared with.
    for (int workers : {1, 2, 4, 8}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        const std::string path = t.file("solid" + std::to_string(workers) + ".gif");
        WriteGif(path, w, h, 30.0, 1, frames, workers);
        std::vector<uint8_t> bytes = kwtest::ReadFile(path);
        if (workers == 1) {
            reference = bytes;
            GifFile f = ParseGif(bytes);
            ASSERT_TRUE(f.ok) << f.error;
            EXPECT_EQ(f.images.size(), 10u);
        } else {
            // Compared inside EXPECT_TRUE, so a failure prints the message and not the bytes of
            // both files.
            EXPECT_TRUE(bytes == reference) << "file differs from the single-worker file";
        }
        std::vector<uint8_t> rgb = DecodeRgb(path);
        ASSERT_EQ(rgb.size(), static_cast<size_t>(w) * h * 3 * 10);
        for (int i = 0; i < 10; i++) {
            // Frame i of the raw output starts at i * w * h * 3. It must hold colour i exactly, so
            // a swap of two frames shows up as wrong pixels even if the file is well formed.
            const uint8_t *p = &rgb[static_cast<size_t>(i) * w * h * 3];
            int wrong = 0;
            for (int j = 0; j < w * h; j++)
                if (memcmp(p + 3 * j, colours[i], 3) != 0) wrong++;
            EXPECT_EQ(wrong, 0) << "frame " << i << " first pixel " << int(p[0]) << "," << int(p[1]) << ","
                                << int(p[2]);
        }
    }
}

// Small frames: 1x1 (shorter than the sampling step), 16x16 and 3x170 (learnt from
// every pixel, the step wrapping several times), 22x23 (just above that, 20 samples),
// with one worker and with several. Solid frames come back exactly; few colours
// learnt from every pixel come back closely.
TEST(GifSmallFrames, DecodeToTheirColours) {
    struct Size {
        int w, h;
    };
    kwtest::TempFolder t;
    for (Size s : {Size{1, 1}, Size{16, 16}, Size{3, 160}, Size{22, 23}}) {
        // Counts RGB bytes: 1x1 has 3, 16x16 has 768 and 3x160 has 1440, all below the bound;
        // 22x23 has 1518 and lies just above it.
        const bool every_pixel = s.w * s.h * 3 < 1509;
        for (int workers : {1, 3}) {
            SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " workers " + std::to_string(workers));
            const std::string path = t.file("small.gif");
            // Solid frames sit at even positions and quadrant frames at odd ones; the parity test
            // in the comparison loop depends on this order.
            std::vector<Bgra> frames = {SolidFrame(s.w, s.h, 30, 60, 90), QuadrantFrame(s.w, s.h),
                                        SolidFrame(s.w, s.h, 250, 5, 128), QuadrantFrame(s.w, s.h)};
            WriteGif(path, s.w, s.h, 10.0, 0, frames, workers);
            std::vector<uint8_t> rgb = DecodeRgb(path);
            const size_t pixels = static_cast<size_t>(s.w) * s.h;
            ASSERT_EQ(rgb.size(), pixels * 3 * frames.size());
            for (size_t i = 0; i < frames.size(); i++) {
                const bool solid = i % 2 == 0;
                // Above the bound the palette is learnt from a sample, so the quadrant colours
                // carry no promised tolerance and are not compared. The solid frames still are.
                if (!solid && !every_pixel) continue;
                int worst = 0;
                for (size_t j = 0; j < pixels; j++)
                    for (size_t c = 0; c < 3; c++) {
                        // The source is blue-first and the decoded data red-first: channel 0 (red)
                        // is byte 2 of the source pixel and channel 2 (blue) is byte 0.
                        int want = frames[i][j * 4 + 2 - c];
                        int got = rgb[(i * pixels + j) * 3 + c];
                        worst = std::max(worst, std::abs(want - got));
                    }
                // The bound applies to the single worst channel of the frame, not to an average:
                // no deviation for a solid frame, at most 4 for the quadrants.
                EXPECT_LE(worst, solid ? 0 : 4) << "frame " << i;
            }
        }
    }
}

// ---------------------------------------------------------------- LZW

// A GIF of one frame of the given indices over a fixed palette, coded by our LZW.
void WriteIndexedGif(const std::string &path, int w, int h, const std::vector<uint8_t> &indices,
                     const uint8_t *palette) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    auto *out = new GifFileOut;
    GifOutInit(out, fd);
    GifOutWrite(out, "GIF89a", 6);
    GifOutShort(out, w);
    GifOutShort(out, h);
    // Announces a global table of 256 entries, so exactly 768 palette bytes must follow the two
    // zero bytes below; any other number would shift everything after them.
    GifOutByte(out, 0xF7);
    GifOutByte(out, 0);
    GifOutByte(out, 0);
    GifOutWrite(out, palette, 768);
    GifOutByte(out, 0x2C);
    GifOutShort(out, 0);
    GifOutShort(out, 0);
    GifOutShort(out, w);
    GifOutShort(out, h);
    // No local table, so the indices refer to the global palette above.
    GifOutByte(out, 0);
    auto *enc = new GifLzwEncoder;
    GifWriteImageData(enc, out, w, h, indices.data(), 8);
    delete enc;
    GifOutByte(out, 0x3B);
    // Flushed before the error is read and the descriptor closed, so that a failure of the last
    // write is seen too.
    GifOutFlush(out);
    EXPECT_EQ(out->error, 0);
    delete out;
    close(fd);
}

TEST(GifLzw, RoundTripsThroughFfmpeg) {
    struct Case {
        const char *name;
        int w, h;
        int colours;  // noise over this many indices; 0: all index 0
    };
    // Noise over 256, 4 and 2 values gives ever longer repeats, "flat" is one long run of 60000
    // equal pixels, and "single" is the shortest possible input.
    const Case cases[] = {{"noise256", 320, 240, 256}, {"noise4", 97, 61, 4}, {"noise2", 500, 300, 2},
                          {"flat", 300, 200, 0},       {"single", 1, 1, 256}};
    uint8_t palette[768];
    for (int i = 0; i < 256; i++) {
        // Red equals the index, so the 256 entries are all different and a wrongly decoded index
        // cannot hide behind an equal colour. Entry 1 is (1, 254, 37).
        palette[3 * i] = static_cast<uint8_t>(i);
        palette[3 * i + 1] = static_cast<uint8_t>(255 - i);
        palette[3 * i + 2] = static_cast<uint8_t>(i * 37);
    }
    kwtest::TempFolder t;
    // A fixed seed, and mt19937 is fully specified by the standard, so each run codes the same
    // noise.
    std::mt19937 rng(1234);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> indices(static_cast<size_t>(c.w) * c.h, 0);
        // With 0 the vector keeps its zeros, and the remainder by c.colours is never taken with a
        // zero divisor.
        if (c.colours)
            for (uint8_t &v : indices) v = static_cast<uint8_t>(rng() % static_cast<unsigned>(c.colours));
        const std::string path = t.file(std::string(c.name) + ".gif");
        WriteIndexedGif(path, c.w, c.h, indices, palette);
        GifFile f = ParseGif(kwtest::ReadFile(path));
        ASSERT_TRUE(f.ok) << f.error;
        ASSERT_EQ(f.images.size(), 1u);
        for (size_t b = 0; b + 1 < f.images[0].block_sizes.size(); b++) ASSERT_EQ(f.images[0].block_sizes[b], 254);
        std::vector<uint8_t> rgb = DecodeRgb(path);
        ASSERT_EQ(rgb.size(), indices.size() * 3);
        size_t mismatches = 0;
        for (size_t i = 0; i < indices.size(); i++)
            if (memcmp(&rgb[i * 3], &palette[indices[i] * 3], 3) != 0) mismatches++;
        EXPECT_EQ(mismatches, 0u);
    }
}

// ---------------------------------------------------------------- quantiser

TEST(GifNeuQuant, FewColoursComeBackExactlyAndEveryPixelMapsToItsClosestEntry) {
    // Eight colours over frames learnt from every pixel (16x16, 22x22) and sampled (100x100).
    static const uint8_t kColours[8][3] = {{0, 0, 0},    {255, 255, 255}, {255, 0, 0},  {0, 0, 255},
                                           {0, 255, 0},  {128, 64, 32},   {10, 200, 190}, {240, 120, 250}};
    for (int side : {16, 22, 100}) {
        SCOPED_TRACE(side);
        std::vector<uint8_t> rgb(static_cast<size_t>(side) * side * 3);
        // Mixes the eight colours: pixels 0, 1, 2 take colours 0, 5, 2, and the i / 7 term shifts
        // the sequence by one every seven pixels, so pixel 7 takes 36 % 8 = 4.
        for (size_t i = 0; i < rgb.size() / 3; i++) memcpy(&rgb[i * 3], kColours[(i * 5 + i / 7) % 8], 3);
        // The length is in bytes, three per pixel, not in pixels: 768 for side 16, 1452 for 22 and
        // 30000 for 100.
        NeuQuantNet *net = NeuQuantCreate(rgb.data(), static_cast<int>(rgb.size()), 25);
        ASSERT_NE(net, nullptr);
        uint8_t palette[768];
        NeuQuantBuildPalette(net, palette);
        for (const auto &c : kColours) {
            int idx = NeuQuantMapColor(net, c[0], c[1], c[2]);
            ASSERT_GE(idx, 0);
            ASSERT_LT(idx, 256);
            int d = std::abs(palette[idx * 3] - c[0]) + std::abs(palette[idx * 3 + 1] - c[1]) +
                    std::abs(palette[idx * 3 + 2] - c[2]);
            // The distance is the sum over the three channels: (254, 1, 1) for pure red is exactly
            // 3 and still passes.
            EXPECT_LE(d, 3) << int(c[0]) << "," << int(c[1]) << "," << int(c[2]);
            // No other entry is closer.
            for (int e = 0; e < 256; e++) {
                int de = std::abs(palette[e * 3] - c[0]) + std::abs(palette[e * 3 + 1] - c[1]) +
                         std::abs(palette[e * 3 + 2] - c[2]);
                // Equal distances are accepted, so when two entries are equally close either index
                // is right.
                ASSERT_GE(de, d) << "entry " << e;
            }
        }
        NeuQuantFree(net);
    }
}

// ---------------------------------------------------------------- failures

int OpenFdCount() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) n++;
    closedir(d);
    return n;
}

TEST(GifOpen, RefusesBadArgumentsAndLeavesNothingBehind) {
    kwtest::TempFolder t;
    const std::string ok = t.file("a.gif");
    const std::string long_path = t.path() + "/" + std::string(2100, 'x') + ".gif";
    struct Case {
        const char *name;
        std::string path;
        int w, h;
        double fps;
        int result;  // 0, or the kind of the negative code
    };
    const Case cases[] = {
        {"zero width", ok, 0, 10, 25, 0},
        {"negative height", ok, 10, -1, 25, 0},
        {"rate below 1", ok, 10, 10, 0.9, 0},
        {"rate not a number", ok, 10, 10, std::nan(""), 0},
        {"missing folder", t.path() + "/no/such/a.gif", 10, 10, 25, 17},
        {"folder", t.path(), 10, 10, 25, 17},
        {"path too long", long_path, 10, 10, 25, 17},
        {"empty path", "", 10, 10, 25, 17},
        {"wider than a gif", ok, 65536, 10, 25, 17},
        // The file opens; the frame buffer is refused; the file descriptor and the
        // workers must not stay behind.
        {"frame too large", ok, 65535, 65535, 25, 17},
    };
    WorkerCountScope scope(4);
    // Taken before the first attempt; each refused open has to bring the count back to this value.
    const int fds = OpenFdCount();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Preset to a non-null value, so the check for nullptr proves that the failed open cleared
        // the handle and did not merely leave it alone.
        GifWriter *gw = reinterpret_cast<GifWriter *>(1);
        int r = GifWriterOpen(&gw, c.path.c_str(), c.w, c.h, c.fps, 0);
        EXPECT_EQ(gw, nullptr);
        if (c.result == 0)
            EXPECT_EQ(r, 0);
        else
            EXPECT_EQ(Kind(r), c.result) << r;
        EXPECT_EQ(OpenFdCount(), fds);
    }
    // With no place to return the handle, good arguments are refused as well.
    EXPECT_EQ(Kind(GifWriterOpen(nullptr, ok.c_str(), 10, 10, 25, 0)), 17);
    EXPECT_EQ(Kind(GifWriterOpen(nullptr, nullptr, 10, 10, 25, 0)), 17);
    EXPECT_EQ(Kind(GifWriterClose(nullptr)), 17);
}

TEST(GifAddFrame, RefusesAnotherSizeAndWritesNothingForIt) {
    kwtest::TempFolder t;
    for (int workers : {1, 4}) {
        SCOPED_TRACE(workers);
        WorkerCountScope scope(workers);
        const std::string path = t.file("size.gif");
        GifWriter *gw = nullptr;
        ASSERT_EQ(GifWriterOpen(&gw, path.c_str(), 8, 6, 25, 0), 1);
        Bgra good = SolidFrame(8, 6, 1, 2, 3);
        // 6x8 has the same 48 pixels as 8x6, so a check of the buffer size alone would not tell
        // them apart; the width and height themselves must be compared.
        Bgra other = SolidFrame(6, 8, 1, 2, 3);
        EXPECT_EQ(Kind(GifWriterAddFrame(gw, other.data(), 6, 8)), 17);  // before the first frame
        EXPECT_EQ(GifWriterAddFrame(gw, good.data(), 8, 6), 1);
        EXPECT_EQ(Kind(GifWriterAddFrame(gw, other.data(), 6, 8)), 17);  // through the slots
        // The buffer holds just six rows, so the call has to be refused before a seventh is read.
        EXPECT_EQ(Kind(GifWriterAddFrame(gw, good.data(), 8, 7)), 17);
        EXPECT_EQ(Kind(GifWriterAddFrame(gw, nullptr, 8, 6)), 17);
        // A refusal is not remembered: the next good frame is accepted and the close succeeds,
        // unlike the allocation and write failures tested below.
        EXPECT_EQ(GifWriterAddFrame(gw, good.data(), 8, 6), 1);
        EXPECT_EQ(GifWriterClose(gw), 1);
        GifFile f = ParseGif(kwtest::ReadFile(path));
        ASSERT_TRUE(f.ok) << f.error;
        // Two accepted frames give two images; the four refused calls left no trace in the file.
        EXPECT_EQ(f.tags, "GIGIT");
    }
}

// A worker that cannot allocate must not leave the adding thread and the close waiting.
TEST(GifWorkers, AllocationFailureInAWorkerIsReportedNotWaitedFor) {
    kwtest::TempFolder t;
    const std::string path = t.file("fail.gif");
    WorkerCountScope scope(4);
    GifWriter *gw = nullptr;
    ASSERT_EQ(GifWriterOpen(&gw, path.c_str(), 16, 8, 25, 0), 1);
    Bgra frame = QuadrantFrame(16, 8);
    ASSERT_EQ(GifWriterAddFrame(gw, frame.data(), 16, 8), 1);  // the first frame, on this thread
    // Switched on after the open and the first frame, so that those succeed. Until it is switched
    // off below there are just EXPECTs: an ASSERT in between could return with the failure still
    // on for later tests.
    GifWriterFailWorkerAllocForTest(true);
    int r = 1;
    // Four slots take four frames; by the sixth the failure must have come back.
    for (int i = 0; i < 6 && r == 1; i++) r = GifWriterAddFrame(gw, frame.data(), 16, 8);
    EXPECT_EQ(Kind(r), 16) << r;
    // The failure sticks: a further frame and the close report the same kind.
    EXPECT_EQ(Kind(GifWriterAddFrame(gw, frame.data(), 16, 8)), 16);
    EXPECT_EQ(Kind(GifWriterClose(gw)), 16);
    GifWriterFailWorkerAllocForTest(false);
    // What was written is still a readable file: the first frame and the trailer.
    GifFile f = ParseGif(kwtest::ReadFile(path));
    ASSERT_TRUE(f.ok) << f.error;
    // The close still writes the trailer after a failure, which keeps the file readable.
    EXPECT_EQ(f.tags, "GIT");
}

TEST(GifWrite, AFailingDiskIsReported) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    for (int workers : {1, 3}) {
        SCOPED_TRACE(workers);
        WorkerCountScope scope(workers);
        GifWriter *gw = nullptr;
        // Opening this device works, but writing to it fails with "no space left", so the error
        // can first appear when data is written.
        ASSERT_EQ(GifWriterOpen(&gw, "/dev/full", 4, 4, 25, 0), 1);
        Bgra frame = SolidFrame(4, 4, 9, 9, 9);
        // The very first frame must already report the error, even at 4x4 pixels, so its data has
        // to reach the descriptor within this call and not wait in a buffer for the close.
        EXPECT_EQ(Kind(GifWriterAddFrame(gw, frame.data(), 4, 4)), 13);
        EXPECT_EQ(Kind(GifWriterClose(gw)), 13);
    }
}

// The file-size limit of the process for one scope; writes beyond it fail with EFBIG
// (SIGXFSZ ignored meanwhile).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // By default this signal ends the process. Ignoring it before the limit is lowered turns
        // an oversized write into an ordinary error return.
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit lim = saved_;
        // Lowers just the soft limit. The hard limit stays as it was, so the destructor may raise
        // the soft one again without special rights.
        lim.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &lim) == 0;
    }
    ~FileSizeLimit() {
        // The limit is lifted before the signal handler returns, so there is no moment with a low
        // limit and a signal that could end the process.
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, old_handler_);
    }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
    bool ok_ = false;
};

TEST(GifWrite, AFrameThatNoLongerFitsIsReported) {
    // The header and the first frame fit; a later frame meets the limit. Noise does not
    // compress, so each 64 x 64 frame takes some kilobytes.
    for (int workers : {1, 3}) {
        SCOPED_TRACE(workers);
        WorkerCountScope scope(workers);
        kwtest::TempFolder dir;
        const std::string path = dir.file("limited.gif");
        GifWriter *gw = nullptr;
        // Declared outside the block so that the results are checked after the limit has been
        // lifted.
        int first = 0, failed_at = -1, close_result = 0;
        {
            FileSizeLimit limit(16000);
            ASSERT_TRUE(limit.ok());
            ASSERT_EQ(GifWriterOpen(&gw, path.c_str(), 64, 64, 25, 0), 1);
            uint32_t seed = 99;
            // 40 frames are far more than 16000 bytes can hold, so the count just keeps the loop
            // finite should no error be reported.
            for (int i = 0; i < 40 && failed_at < 0; ++i) {
                Bgra frame(64 * 64 * 4);
                // A generator with a fixed start value, wrapping in 32 bits; the top byte is used,
                // and the frames are the same in each run.
                for (auto &b : frame) b = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
                const int r = GifWriterAddFrame(gw, frame.data(), 64, 64);
                if (i == 0) first = r;
                if (r != 1) {
                    EXPECT_EQ(Kind(r), 13) << "frame " << i;
                    // The frame at which the error came back. With several workers this may be
                    // later than the frame that did not fit.
                    failed_at = i;
                }
            }
            // Closed while the limit still holds, so that anything written by the close meets it
            // too.
            close_result = GifWriterClose(gw);
        }
        EXPECT_EQ(first, 1);
        // -1 would mean that no error was reported, and 0 that even the first frame failed.
        EXPECT_GT(failed_at, 0) << "no frame met the limit";
        EXPECT_EQ(Kind(close_result), 13);
        EXPECT_LE(kwtest::FileSize(path), 16000);
    }
}

}  // namespace
