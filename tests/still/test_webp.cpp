// WebP through libPondra.so: the decoder record, the two exports and the library itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <webp/encode.h>
#include <webp/mux.h>

#include "media/webp_decoder.h"
#include "platform/platform.h"
#include "still_test_util.h"
#include "support/support.h"

namespace kp = kw::platform;

namespace {

// Encodes small WebP files whose pixels carry their frame number, then reads them back through the
// decoder record and the two exports, comparing size, order, timing and colours. The fixture
// writes an animation and a still picture into its own temporary folder before a test body runs.
// One test points the executable folder at a folder of its own to swap the library underneath the
// calls. The final test decodes nothing: it reads symbol tables with nm and readelf.
constexpr int kW = 32, kH = 24;

// The colour of frame i: blue carries the index.
void FrameColour(int i, uint8_t *bgra) {
    // Frames stay distinct up to index 31. Frame 29 gives blue 232 and green 23, while index 32
    // would wrap to blue 0 and green 255, the same as frame 0.
    bgra[0] = uint8_t(i * 8);
    bgra[1] = uint8_t(255 - i * 8);
    bgra[2] = 100;
    bgra[3] = 255;
}

std::vector<uint8_t> SolidFrame(int i) {
    std::vector<uint8_t> px(size_t(kW) * kH * 4);
    for (size_t p = 0; p < px.size(); p += 4) FrameColour(i, &px[p]);
    return px;
}

// Writes an animation of `frames` lossless frames of `delay_ms` each.
bool WriteAnimation(const std::string &path, int frames, int delay_ms) {
    WebPAnimEncoderOptions opt;
    if (!WebPAnimEncoderOptionsInit(&opt)) return false;
    WebPAnimEncoder *enc = WebPAnimEncoderNew(kW, kH, &opt);
    if (!enc) return false;
    WebPConfig config;
    WebPConfigInit(&config);
    // Lossless coding lets the tests compare decoded bytes for equality instead of within a
    // tolerance.
    config.lossless = 1;
    bool ok = true;
    for (int i = 0; i < frames && ok; ++i) {
        WebPPicture pic;
        WebPPictureInit(&pic);
        pic.width = kW;
        pic.height = kH;
        // Selects ARGB storage before the import. Otherwise the import would convert to YUV and
        // the colours would no longer be exact.
        pic.use_argb = 1;
        auto px = SolidFrame(i);
        // The timestamp is the frame's start, so with 40 ms frames index 3 starts at 120.
        ok = WebPPictureImportBGRA(&pic, px.data(), kW * 4) && WebPAnimEncoderAdd(enc, &pic, i * delay_ms, &config);
        WebPPictureFree(&pic);
    }
    WebPData data;
    // The steps below stop at the first failure, so the clear further down may meet data that was
    // never assembled. This makes it valid even then.
    WebPDataInit(&data);
    // The null frame ends the animation, and its timestamp gives the last frame its length: 30
    // frames of 40 ms end at 1200.
    ok = ok && WebPAnimEncoderAdd(enc, nullptr, frames * delay_ms, nullptr) && WebPAnimEncoderAssemble(enc, &data);
    if (ok) ok = kwtest::WriteFile(path, data.bytes, data.size);
    WebPDataClear(&data);
    WebPAnimEncoderDelete(enc);
    return ok;
}

bool WriteStill(const std::string &path) {
    // Colour 5 (blue 40, green 215) differs from the animation's first frame, so a mix-up of the
    // two files shows in the pixels.
    auto px = SolidFrame(5);
    uint8_t *out = nullptr;
    size_t n = WebPEncodeLosslessBGRA(px.data(), kW, kH, kW * 4, &out);
    bool ok = n > 0 && kwtest::WriteFile(path, out, n);
    WebPFree(out);
    return ok;
}

std::u16string U16(const std::string &s) {
    std::u16string out;
    EXPECT_TRUE(kp::Utf8ToUtf16(s.c_str(), out));
    return out;
}

// What webpinfo reports of a file: the canvas, the animation frames and their delays.
struct WebpInfo {
    bool ran = false;
    int width = 0, height = 0, frames = 0, duration_ms = 0;
};

WebpInfo RunWebpinfo(const std::string &path) {
    WebpInfo info;
    kwtest::CommandResult r = kwtest::Run({"/usr/bin/webpinfo", path});
    // Leaves ran false, so a tool that could not run is told apart from one that reported zeros.
    if (r.status != 0) return info;
    info.ran = true;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        int a = 0, b = 0;
        if (sscanf(line.c_str(), " Canvas size %d x %d", &a, &b) == 2) {
            info.width = a;
            info.height = b;
        } else if (line.rfind("Chunk ANMF", 0) == 0) {
            ++info.frames;
        } else if (sscanf(line.c_str(), " Duration: %d", &a) == 1) {
            // Delays are added up to give the length of the whole animation, 30 x 40 = 1200 here.
            info.duration_ms += a;
        }
    }
    return info;
}

class Webp : public ::testing::Test {
protected:
    void SetUp() override {
        anim_ = U16(t_.file("anim.webp"));
        still_ = U16(t_.file("still.webp"));
        ASSERT_TRUE(WriteAnimation(t_.file("anim.webp"), 30, 40));
        ASSERT_TRUE(WriteStill(t_.file("still.webp")));
    }
    // Runs even when a failed ASSERT has left the test body early, which a reset at the end of
    // that body would not.
    void TearDown() override { kp::SetFolderOverride(kp::Folder::Executable, nullptr); }
    kwtest::TempFolder t_;
    std::u16string anim_, still_;
};

TEST_F(Webp, InfoOfAnimationAndStill) {
    int w = 0, h = 0, frames = 0, duration = -1;
    ASSERT_EQ(apiWebpGetInfo(anim_.c_str(), &w, &h, &frames, &duration), 1);
    EXPECT_EQ(w, kW);
    EXPECT_EQ(h, kH);
    EXPECT_EQ(frames, 30);
    EXPECT_EQ(duration, 1200);
    // Checked independently: libwebp's own webpinfo sees the same canvas, frames and
    // length (ffprobe reports no size for an animated WebP).
    WebpInfo oracle = RunWebpinfo(t_.file("anim.webp"));
    ASSERT_TRUE(oracle.ran) << "webpinfo (Debian's webp package) did not run";
    EXPECT_EQ(oracle.width, w);
    EXPECT_EQ(oracle.height, h);
    EXPECT_EQ(oracle.frames, frames);
    EXPECT_EQ(oracle.duration_ms, duration);

    // The variables still hold 30 and 1200 from the animation, so the 1 and 0 expected below must
    // really have been written by this call.
    ASSERT_EQ(apiWebpGetInfo(still_.c_str(), &w, &h, &frames, &duration), 1);
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(duration, 0);
    EXPECT_EQ(apiWebpGetInfo(still_.c_str(), nullptr, nullptr, nullptr, nullptr), 1);
}

TEST_F(Webp, SingleFrameBufferSizes) {
    const int need = kW * kH * 4;
    // The size is 32 x 24 x 4 = 3072 bytes. Frame 0 has blue 0, so a first byte still at 0xEE
    // shows that the refused call did not write it.
    std::vector<uint8_t> buf(need, 0xEE);
    EXPECT_EQ(apiWebpGetSingleFrameBuff(anim_.c_str(), need - 1, buf.data()), 0);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(apiWebpGetSingleFrameBuff(anim_.c_str(), need, nullptr), 0);
    ASSERT_EQ(apiWebpGetSingleFrameBuff(anim_.c_str(), need, buf.data()), 1);
    EXPECT_EQ(buf, SolidFrame(0));
    ASSERT_EQ(apiWebpGetSingleFrameBuff(still_.c_str(), need, buf.data()), 1);
    EXPECT_EQ(buf, SolidFrame(5));
}

TEST_F(Webp, BadPathsFail) {
    std::u16string missing = U16(t_.file("missing.webp"));
    std::u16string notwebp = U16(kwtest::Fixture("opaque.png"));
    std::u16string unpaired = anim_;
    // 0xDC00 is a low surrogate with no high surrogate before it, which makes the path invalid
    // UTF-16.
    unpaired.insert(unpaired.begin() + 1, char16_t(0xDC00));
    std::vector<uint8_t> buf(kW * kH * 4);
    // The cast gives the list a single element type; a bare nullptr would stop it from being
    // deduced.
    for (const char16_t *p : {missing.c_str(), notwebp.c_str(), unpaired.c_str(), u"", (const char16_t *)nullptr}) {
        EXPECT_EQ(WebpDecoderOpen(p), nullptr);
        EXPECT_EQ(apiWebpGetInfo(p, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(apiWebpGetSingleFrameBuff(p, int(buf.size()), buf.data()), 0);
    }
}

// Play order, start times in microseconds, and a seek.
TEST_F(Webp, DecoderReadsFramesInOrderAndSeeks) {
    WebpDecoder *d = WebpDecoderOpen(anim_.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->get_width(d->decoder), kW);
    EXPECT_EQ(d->get_height(d->decoder), kH);
    ASSERT_NE(d->get_duration, nullptr);
    EXPECT_EQ(d->get_duration(d->decoder), 1200000);
    for (int i = 0; i < 30; ++i) {
        // Starting at -1 proves that the start time 0 of the first frame is written, not left
        // over.
        int64_t t = -1;
        const uint8_t *px = d->read_frame(d->decoder, &t);
        ASSERT_NE(px, nullptr) << i;
        EXPECT_EQ(t, int64_t(i) * 40000);
        EXPECT_EQ(px[0], uint8_t(i * 8)) << i;
        // The last pixel, at byte 3068, is checked too, so a picture filled only in part would
        // fail.
        EXPECT_EQ(px[(kW * kH - 1) * 4], uint8_t(i * 8)) << i;
    }
    int64_t t = -1;
    EXPECT_EQ(d->read_frame(d->decoder, &t), nullptr);

    struct {
        int64_t seek_us;
        int frame;
    } seeks[] = {{500000, 12}, {0, 0}, {40000, 1}, {39999, 0}, {1199999, 29}, {5000000, 29}, {-10, 0}};
    for (auto &s : seeks) {
        d->seek_time(d->decoder, s.seek_us);
        const uint8_t *px = d->read_frame(d->decoder, &t);
        ASSERT_NE(px, nullptr) << s.seek_us;
        EXPECT_EQ(t, int64_t(s.frame) * 40000) << s.seek_us;
        EXPECT_EQ(px[0], uint8_t(s.frame * 8)) << s.seek_us;
        // Reading must carry on in order after a seek. Frame 29 is left out because nothing
        // follows it.
        if (s.frame < 29) {
            px = d->read_frame(d->decoder, &t);
            ASSERT_NE(px, nullptr);
            EXPECT_EQ(t, int64_t(s.frame + 1) * 40000);
            EXPECT_EQ(px[0], uint8_t((s.frame + 1) * 8));
        }
    }
    WebpDecoderClose(d);
    WebpDecoderClose(nullptr);
}

// Without the library beside the executable every call fails, without a crash; a
// library that lacks its close entry is refused.
TEST_F(Webp, MissingOrIncompleteLibrary) {
    kwtest::TempFolder exe;
    kp::SetFolderOverride(kp::Folder::Executable, exe.path().c_str());
    std::vector<uint8_t> buf(kW * kH * 4);
    EXPECT_EQ(WebpDecoderOpen(anim_.c_str()), nullptr);
    EXPECT_EQ(apiWebpGetInfo(anim_.c_str(), nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(apiWebpGetSingleFrameBuff(anim_.c_str(), int(buf.size()), buf.data()), 0);

    auto lib = kwtest::ReadFile(KW_STILL_NOCLOSE_LIBRARY);
    ASSERT_FALSE(lib.empty());
    ASSERT_TRUE(kwtest::WriteFile(exe.file(kWebpLibraryName), lib.data(), lib.size()));
    EXPECT_EQ(WebpDecoderOpen(anim_.c_str()), nullptr);
    EXPECT_EQ(apiWebpGetInfo(anim_.c_str(), nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(apiWebpGetSingleFrameBuff(anim_.c_str(), int(buf.size()), buf.data()), 0);

    // Complete, but no pixels for the first frame: the copy reports failure.
    lib = kwtest::ReadFile(KW_STILL_NOFRAME_LIBRARY);
    ASSERT_FALSE(lib.empty());
    // Removing the old name first lets the write create a new file rather than overwrite one that
    // may still be mapped by the loader.
    unlink(exe.file(kWebpLibraryName).c_str());
    ASSERT_TRUE(kwtest::WriteFile(exe.file(kWebpLibraryName), lib.data(), lib.size()));
    int frames = 0, duration = 0;
    EXPECT_EQ(apiWebpGetInfo(anim_.c_str(), nullptr, nullptr, &frames, &duration), 1);
    EXPECT_EQ(duration, 40);
    EXPECT_EQ(apiWebpGetSingleFrameBuff(anim_.c_str(), int(buf.size()), buf.data()), 0);
    WebpDecoder *d = WebpDecoderOpen(anim_.c_str());
    EXPECT_NE(d, nullptr);
    WebpDecoderClose(d);
}

std::set<std::string> DefinedDynamicSymbols(const std::string &lib) {
    std::set<std::string> names;
    auto r = kwtest::Run({"nm", "-D", "--defined-only", lib});
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    std::string addr, type, name;
    // A defined symbol is printed as address, type and name. Type T is a global function in the
    // text section.
    while (in >> addr >> type >> name)
        if (type == "T") names.insert(name);
    return names;
}

TEST(PondraLibrary, ExportsExactlyTheNineEntryPoints) {
    std::set<std::string> want = {"apiCreateWebpDecoder", "apiWebpGetWidth",  "apiWebpGetHeight",
                                  "apiWebpGetTotalFrames", "apiWebpGetFrame", "apiWebpReadFrame",
                                  "apiWebpSeekTime",      "apiWebpGetDuration", "apiCloseWebpDecoder"};
    // Comparing whole sets catches an extra export as well as a missing one.
    EXPECT_EQ(DefinedDynamicSymbols(stilltest::BinDir() + "/" + kWebpLibraryName), want);
    // The engine decodes no WebP itself: it takes only libwebp's encoders (the WebP
    // output), never its decoders or demuxer.
    auto r = kwtest::Run({"nm", "-D", "--undefined-only", KW_STILL_KERROW_LIBRARY});
    ASSERT_EQ(r.status, 0);
    std::istringstream in(r.out);
    std::string type, name;
    // Undefined symbols have no address, so there are two fields to a line here, not three.
    while (in >> type >> name) {
        if (name.rfind("WebP", 0) != 0) continue;
        EXPECT_EQ(name.find("Decode"), std::string::npos) << name;
        EXPECT_EQ(name.find("Demux"), std::string::npos) << name;
        // Catches decoder calls such as WebPGetInfo, whose names contain neither of the words
        // above.
        EXPECT_EQ(name.rfind("WebPGet", 0), std::string::npos) << name;
    }
    r = kwtest::Run({"readelf", "-d", KW_STILL_KERROW_LIBRARY});
    ASSERT_EQ(r.status, 0);
    // The dynamic section lists the needed libraries, so this finds a link to the demuxer even if
    // none of its symbols is used.
    EXPECT_EQ(r.out.find("libwebpdemux"), std::string::npos);
}

}  // namespace
