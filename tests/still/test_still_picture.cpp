// The still-picture layer, its helpers and the zoom tool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/still_picture.h"
#include "still_test_util.h"
#include "support/support.h"

namespace kp = kw::platform;
using stilltest::MaxDiff;
using stilltest::MeanDiff;

namespace {

// Exercises reading, saving and scaling of still pictures through files in temporary folders, with
// ffmpeg and ffprobe giving the expected pixels and sizes. Pixels from a read call are a heap
// block the caller must free; Buffer does so at the end of its scope, also when an ASSERT leaves
// the test early. The scaling tests cover the separate zoom program too, both through the library
// call and by its own command line. They redirect the temp or executable folder, so that leftovers
// can be counted and the program replaced by scripts.
struct Buffer {
    uint8_t *p = nullptr;
    ~Buffer() { free(p); }
};

// A failed write is recorded as a test failure but the path is still returned, so the call can be
// used inside an expression.
std::string CopyTo(const std::string &from, const std::string &to) {
    auto bytes = kwtest::ReadFile(from);
    EXPECT_TRUE(kwtest::WriteFile(to, bytes.data(), bytes.size()));
    return to;
}

// Skips the "." and ".." entries, so an empty folder gives 0. A folder that cannot be opened gives
// 0 as well.
size_t CountEntries(const std::string &dir) {
    size_t n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) ++n;
        closedir(d);
    }
    return n;
}

// Restores the folder overrides when a test ends.
struct FolderGuard {
    // A null path lifts an override. Both are lifted whichever one the test set, also after an
    // early exit; otherwise later tests would look into a temporary folder that is already gone.
    ~FolderGuard() {
        kp::SetFolderOverride(kp::Folder::Executable, nullptr);
        kp::SetFolderOverride(kp::Folder::Temp, nullptr);
    }
};

// Every kind is told by content: each fixture is read under a name that says nothing.
TEST(StillPicture, ReadsByContentAndSizeFromHeader) {
    // Two bytes never differ by more than 255, so for photo444.jpg the maximum check lets
    // everything pass and the mean of 1.5 decides. A limit of 0 asks for identical pixels.
    struct {
        const char *file;
        int max_tolerance;      // 16-bit reduction rounds differently
        double mean_tolerance;  // JPEG decoders differ a little
    } cases[] = {{"alpha.png", 0, 0},    {"gray.png", 0, 0},         {"palette.png", 0, 0},
                 {"deep.png", 1, 1},     {"photo444.jpg", 255, 1.5}, {"pic.bmp", 0, 0},
                 {"pic.gif", 0, 0},      {"pic.tif", 0, 0}};
    kwtest::TempFolder t;
    for (auto &c : cases) {
        SCOPED_TRACE(c.file);
        std::string src = kwtest::Fixture(c.file);
        // alpha.png becomes picture-alpha.png.dat: the last extension is the same for every kind
        // and gives the reader no hint.
        std::string path = CopyTo(src, t.file(std::string("picture-") + c.file + ".dat"));
        auto size = stilltest::ProbeSize(src);
        auto want = kwtest::FfmpegDecodeRaw(src, "bgra", {"-frames:v", "1"});
        ASSERT_EQ(want.size(), size_t(size.width) * size.height * 4);

        int w = 0, h = 0;
        EXPECT_EQ(GDIPlusReadImageAttr(path.c_str(), &w, &h), 1);
        EXPECT_EQ(w, size.width);
        EXPECT_EQ(h, size.height);
        EXPECT_EQ(GDIPlusReadImageAttr(path.c_str(), nullptr, nullptr), 1);

        Buffer b;
        // Cleared so that the checks below see the sizes set by the full read, not those left by
        // the header read.
        w = h = 0;
        b.p = GDIPlusReadImageFromFile(path.c_str(), &w, &h);
        ASSERT_NE(b.p, nullptr);
        // The size checks end the test on a mismatch because the comparisons read want.size()
        // bytes from the returned block, and a smaller picture would be read past its end.
        ASSERT_EQ(w, size.width);
        ASSERT_EQ(h, size.height);
        EXPECT_LE(MeanDiff(b.p, want.data(), want.size()), c.mean_tolerance);
        EXPECT_LE(MaxDiff(b.p, want.data(), want.size()), c.max_tolerance);
    }
    // Straight alpha, as stored.
    Buffer b;
    int w = 0, h = 0;
    b.p = GDIPlusReadImageFromFile(kwtest::Fixture("semi.png").c_str(), &w, &h);
    ASSERT_NE(b.p, nullptr);
    // The stored 200 at alpha 100 comes back unchanged, where pngLoad gives 78 for the same file.
    EXPECT_EQ(b.p[0], 200);
    EXPECT_EQ(b.p[3], 100);
}

// Unknown, damaged and missing files fail cleanly (a broken JPEG must not end the
// process through libjpeg's default error exit).
TEST(StillPicture, UnreadableFilesFail) {
    kwtest::TempFolder t;
    auto png = kwtest::ReadFile(kwtest::Fixture("alpha.png"));
    auto jpg = kwtest::ReadFile(kwtest::Fixture("photo.jpg"));
    // The damaged files break at different depths. Forty bytes of a PNG hold the 8-byte signature,
    // the 25-byte header chunk and 7 bytes more, so the size is known but no pixels follow. The
    // garbage JPEG has a frame header with length 3, too short for its fields. The BMP announces
    // 16 x 16 at 32 bits with pixels from byte 54, yet ends after 30 bytes.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
        {"empty", {}},
        {"text", std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
        {"png-header-only", std::vector<uint8_t>(png.begin(), png.begin() + 40)},
        {"png-cut", std::vector<uint8_t>(png.begin(), png.begin() + png.size() / 2)},
        {"jpeg-header-garbage", std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x03, 0x01, 0x02, 0x03, 0x04}},
        {"jpeg-sof-cut", std::vector<uint8_t>(jpg.begin(), jpg.begin() + 200)},
        {"bmp-cut", std::vector<uint8_t>{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0,
                                         0x10, 0, 0, 0, 0x10, 0, 0, 0, 1, 0, 32, 0}},
    };
    for (auto &f : files) {
        SCOPED_TRACE(f.first);
        std::string path = t.file(f.first);
        kwtest::WriteFile(path, f.second.data(), f.second.size());
        int w = -7, h = -7;
        Buffer b;
        b.p = GDIPlusReadImageFromFile(path.c_str(), &w, &h);
        EXPECT_EQ(b.p, nullptr);
        Buffer s;
        s.p = GDIPlusReadImageScaled(path.c_str(), 8, 8);  // the zoom tool fails as well
        EXPECT_EQ(s.p, nullptr);
    }
    EXPECT_EQ(GDIPlusReadImageFromFile("/no/such/file.png", nullptr, nullptr), nullptr);
    EXPECT_EQ(GDIPlusReadImageFromFile("", nullptr, nullptr), nullptr);
    EXPECT_EQ(GDIPlusReadImageFromFile(nullptr, nullptr, nullptr), nullptr);
    // -7 is a size no picture has, so finding it again after a failed call shows that the output
    // was left alone.
    int w = -7, h = -7;
    EXPECT_EQ(GDIPlusReadImageAttr(kwtest::Fixture("pic.tga").c_str(), &w, &h), 0);  // no header we know
    EXPECT_EQ(w, -7);
    EXPECT_EQ(GDIPlusReadImageAttr(nullptr, &w, &h), 0);
    EXPECT_EQ(GDIPlusReadImageScaled(kwtest::Fixture("opaque.png").c_str(), 0, 10), nullptr);
}

TEST(StillPicture, SavedFilesReadBackWithFfprobe) {
    const int w = 40, h = 30;
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t *p = &px[(size_t(y) * w + x) * 4];
            // The ramps stay within a byte (39 x 6 = 234, 29 x 8 = 232), so there are no
            // wrap-around edges, which JPEG would blur far more than a smooth slope.
            p[0] = uint8_t(x * 6);
            p[1] = uint8_t(y * 8);
            p[2] = uint8_t(255 - x * 6);
            p[3] = 255;
        }
    // JPEG has no alpha and reads back as 255 here. That adds only 178 / 4800, about 0.04, to the
    // mean difference, well within the limit of 8.
    px[3] = 77;  // one translucent pixel, kept by PNG and BMP
    // The extension picks the format whatever its case: out.JPEG and out.Png must give the same
    // codecs as the lower-case names.
    struct {
        const char *name;
        const char *codec;
        bool exact;
    } cases[] = {{"out.png", "png", true}, {"out.bmp", "bmp", true}, {"out.jpg", "mjpeg", false},
                 {"out.JPEG", "mjpeg", false}, {"out.Png", "png", true}};
    kwtest::TempFolder t;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = t.file(c.name);
        ASSERT_EQ(GDIPlusSaveImage(w, h, px.data(), path.c_str()), 1);
        auto j = kwtest::Ffprobe(path);
        ASSERT_TRUE(j.contains("streams"));
        EXPECT_EQ(j["streams"][0].value("codec_name", ""), c.codec);
        EXPECT_EQ(j["streams"][0].value("width", 0), w);
        EXPECT_EQ(j["streams"][0].value("height", 0), h);
        auto back = kwtest::FfmpegDecodeRaw(path, "bgra");
        // Both buffers must have the same length before they are compared over px.size() bytes.
        ASSERT_EQ(back.size(), px.size());
        if (c.exact)
            EXPECT_EQ(MaxDiff(back.data(), px.data(), px.size()), 0);
        else
            EXPECT_LT(MeanDiff(back.data(), px.data(), px.size()), 8);
        // And through our own reader.
        int rw = 0, rh = 0;
        Buffer b;
        b.p = GDIPlusReadImageFromFile(path.c_str(), &rw, &rh);
        ASSERT_NE(b.p, nullptr);
        EXPECT_EQ(rw, w);
        EXPECT_EQ(rh, h);
    }
    EXPECT_EQ(GDIPlusSaveImageW(w, h, px.data(), u""), 0);
    EXPECT_EQ(GDIPlusSaveImageW(w, h, px.data(), nullptr), 0);
    std::u16string wpath;
    // The bytes C3 A9 are the UTF-8 form of an accented e. The path is saved through its UTF-16
    // form and must appear on disk under the UTF-8 name.
    ASSERT_TRUE(kp::Utf8ToUtf16(t.file("\xc3\xa9t\xc3\xa9.png").c_str(), wpath));
    EXPECT_EQ(GDIPlusSaveImageW(w, h, px.data(), wpath.c_str()), 1);
    EXPECT_TRUE(kwtest::FileExists(t.file("\xc3\xa9t\xc3\xa9.png")));
    std::u16string broken = wpath;
    // With its last letter replaced, the path has no valid UTF-8 form, so the save has to be
    // refused instead of landing under an altered name.
    broken.back() = char16_t(0xD800);  // unpaired surrogate
    EXPECT_EQ(GDIPlusSaveImageW(w, h, px.data(), broken.c_str()), 0);
}

// A save that writes nothing reports failure.
TEST(StillPicture, FailedSavesReportFailure) {
    std::vector<uint8_t> px(16 * 16 * 4, 0x80);
    kwtest::TempFolder t;
    // The parent folder does not exist, and a save must not create it.
    const std::string missing = t.file("no-such-folder/out");
    for (const char *ext : {".png", ".jpg", ".bmp"}) {
        std::string p = missing + ext;
        EXPECT_EQ(GDIPlusSaveImage(16, 16, px.data(), p.c_str()), 0) << ext;
        EXPECT_FALSE(kwtest::FileExists(p));
    }
    // GIF can be read but not saved, and a name without an extension gives no format to choose.
    EXPECT_EQ(GDIPlusSaveImage(16, 16, px.data(), t.file("out.gif").c_str()), 0);
    EXPECT_EQ(GDIPlusSaveImage(16, 16, px.data(), t.file("noext").c_str()), 0);
    EXPECT_EQ(GDIPlusSaveImage(16, 16, px.data(), nullptr), 0);
    EXPECT_EQ(GDIPlusSaveImage(0, 16, px.data(), t.file("zero.png").c_str()), 0);
    EXPECT_EQ(GDIPlusSaveImage(16, 16, nullptr, t.file("null.png").c_str()), 0);
    // None of the refused saves may leave even an empty file behind.
    EXPECT_EQ(CountEntries(t.path()), 0u);
}

TEST(StillPicture, ScaledReadMatchesFfmpegBicubic) {
    std::string src = kwtest::Fixture("opaque.png");
    // The reference is stretched to exactly 100 x 30 without regard to the proportions of the
    // source, as the call under test must do.
    auto want = kwtest::FfmpegDecodeRaw(src, "bgra", {"-vf", "scale=100:30:flags=bicubic"});
    ASSERT_EQ(want.size(), size_t(100) * 30 * 4);
    Buffer b;
    b.p = GDIPlusReadImageScaled(src.c_str(), 100, 30);
    ASSERT_NE(b.p, nullptr);
    // Only the average is bounded, since two scalers may round single samples differently.
    EXPECT_LT(MeanDiff(b.p, want.data(), want.size()), 1.5);
}

// The zoom tool reads what the layer cannot (a TGA) and must answer with the asked size.
TEST(ZoomTool, ScalesATgaThroughTheTool) {
    FolderGuard guard;
    kwtest::TempFolder tmp;
    // The tool's output folder is made below the temp folder. With that pointed at an empty
    // folder, the count at the end shows whether it was removed.
    kp::SetFolderOverride(kp::Folder::Temp, tmp.path().c_str());
    std::string src = kwtest::Fixture("pic.tga");
    auto want = kwtest::FfmpegDecodeRaw(src, "bgra", {"-vf", "scale=40:30:flags=bicubic"});
    Buffer b;
    b.p = GDIPlusReadImageScaled(src.c_str(), 40, 30);
    ASSERT_NE(b.p, nullptr);
    EXPECT_LT(MeanDiff(b.p, want.data(), want.size()), 3);
    EXPECT_EQ(CountEntries(tmp.path()), 0u) << "the private folder is removed";
}

// Each call has its own output folder: calls on several threads never see each
// other's picture.
TEST(ZoomTool, ConcurrentCallsKeepTheirOwnPictures) {
    FolderGuard guard;
    kwtest::TempFolder tmp;
    kp::SetFolderOverride(kp::Folder::Temp, tmp.path().c_str());
    const std::string src = kwtest::Fixture("pic.tga");
    constexpr int kThreads = 6;
    // Each thread writes only its own element and the array is read after the joins, so no lock is
    // needed.
    bool ok[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 3; ++round) {
                // Every thread asks for its own size, from 10 x 5 to 45 x 20. A picture of another
                // size is turned into null, so one taken from another thread would show up as a
                // failure.
                const int w = 10 + i * 7, h = 5 + i * 3;
                Buffer b;
                b.p = GDIPlusReadImageScaled(src.c_str(), w, h);
                ok[i] = b.p != nullptr;
                // Leaving at the first failure keeps the false value from being overwritten by a
                // later round that succeeds.
                if (!ok[i]) return;
            }
        });
    for (auto &t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(ok[i]) << i;
    EXPECT_EQ(CountEntries(tmp.path()), 0u);
}

// The source name goes to the tool as one argument, never through a shell.
TEST(ZoomTool, NameWithShellSyntaxRunsNothing) {
    FolderGuard guard;
    kwtest::TempFolder t;
    kwtest::TempFolder tmp;
    kp::SetFolderOverride(kp::Folder::Temp, tmp.path().c_str());
    // The quote in the name would end a double-quoted shell word and let the touch command run.
    // The second name tries command substitution, which works even inside double quotes.
    std::string src = CopyTo(kwtest::Fixture("pic.tga"), t.file("a\"; touch X; \".tga"));
    std::string src2 = CopyTo(kwtest::Fixture("pic.tga"), t.file("b$(touch Y).tga"));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // Any file made by a touch would land in the current folder, so the test moves into its own.
    // The relative name below also resolves only from here.
    ASSERT_EQ(chdir(t.path().c_str()), 0);
    Buffer b, b2;
    b.p = GDIPlusReadImageScaled(src.c_str(), 20, 15);
    b2.p = GDIPlusReadImageScaled("b$(touch Y).tga", 20, 15);  // relative name
    // Moves back before the remaining checks, so that a failing one cannot leave later tests in a
    // folder about to be deleted.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_NE(b.p, nullptr);
    EXPECT_NE(b2.p, nullptr);
    EXPECT_FALSE(kwtest::FileExists(t.file("X")));
    EXPECT_FALSE(kwtest::FileExists(t.file("Y")));
    EXPECT_FALSE(kwtest::FileExists(std::string(cwd) + "/X"));
}

// A tool that is missing, fails, or writes another size gives no picture.
TEST(ZoomTool, MissingFailingOrWrongSizedToolGivesNull) {
    FolderGuard guard;
    kwtest::TempFolder exe;
    kwtest::TempFolder tmp;
    kp::SetFolderOverride(kp::Folder::Temp, tmp.path().c_str());
    // The tool is looked up in the executable folder, which is empty at first and later holds the
    // scripts.
    kp::SetFolderOverride(kp::Folder::Executable, exe.path().c_str());
    std::string src = kwtest::Fixture("pic.tga");
    EXPECT_EQ(GDIPlusReadImageScaled(src.c_str(), 40, 30), nullptr);  // no tool

    std::string tool = exe.file("Fennick");
    // The scripts take the output path as their second argument, like the real tool. The first
    // fails without writing, the second succeeds with 16 x 16 where 40 x 30 was asked, and the
    // third writes that same picture and then fails with status 3.
    struct {
        std::string script;
    } cases[] = {
        {"#!/bin/sh\nexit 1\n"},
        {"#!/bin/sh\ncp '" + kwtest::Fixture("small.png") + "' \"$2\"\n"},  // 16 x 16
        {"#!/bin/sh\ncp '" + kwtest::Fixture("small.png") + "' \"$2\"\nexit 3\n"},
    };
    for (auto &c : cases) {
        // Removes the script of the previous round. In the first round there is none, and the
        // failed call does not matter.
        unlink(tool.c_str());
        ASSERT_TRUE(kwtest::WriteFile(tool, c.script.data(), c.script.size()));
        // Without the execute bit the script could not start, and a null result would say nothing
        // about its answer.
        chmod(tool.c_str(), 0755);
        Buffer b;
        b.p = GDIPlusReadImageScaled(src.c_str(), 40, 30);
        EXPECT_EQ(b.p, nullptr) << c.script;
        EXPECT_EQ(CountEntries(tmp.path()), 0u);
    }
    // The same tool answering with the asked size is taken.
    unlink(tool.c_str());
    std::string good = "#!/bin/sh\ncp '" + kwtest::Fixture("small.png") + "' \"$2\"\n";
    ASSERT_TRUE(kwtest::WriteFile(tool, good.data(), good.size()));
    chmod(tool.c_str(), 0755);
    Buffer b;
    // The same script as in the second case passes once 16 x 16 is asked, which shows that the
    // size check, not the setup, caused the null there.
    b.p = GDIPlusReadImageScaled(src.c_str(), 16, 16);
    EXPECT_NE(b.p, nullptr);
}

TEST(ZoomTool, CommandLineContract) {
    // The arguments are source, output, width and height, all required and in this order.
    const std::string tool = stilltest::BinDir() + "/Fennick";
    kwtest::TempFolder t;
    std::string out = t.file("out.png");
    auto r = kwtest::Run({tool, kwtest::Fixture("pic.tga"), out, "33", "17"});
    EXPECT_EQ(r.status, 0);
    auto size = stilltest::ProbeSize(out);
    EXPECT_EQ(size.width, 33);
    EXPECT_EQ(size.height, 17);
    EXPECT_EQ(kwtest::Ffprobe(out)["streams"][0].value("codec_name", ""), "png");
    // The good run's output has to go, or the checks below would take it for a file written by a
    // refused run.
    unlink(out.c_str());
    // The bad calls have too few or too many arguments, a size that is zero, negative or followed
    // by a letter, a source that does not exist, and an output folder that does not exist.
    std::vector<std::vector<std::string>> bad = {
        {tool},
        {tool, kwtest::Fixture("pic.tga"), out, "33"},
        {tool, kwtest::Fixture("pic.tga"), out, "33", "17", "extra"},
        {tool, kwtest::Fixture("pic.tga"), out, "0", "17"},
        {tool, kwtest::Fixture("pic.tga"), out, "-4", "17"},
        {tool, kwtest::Fixture("pic.tga"), out, "33x", "17"},
        {tool, "/no/such/picture.tga", out, "33", "17"},
        {tool, kwtest::Fixture("pic.tga"), t.file("missing/out.png"), "33", "17"},
    };
    for (auto &args : bad) {
        auto rr = kwtest::Run(args);
        // The status must be exactly 1; a process ended by a signal would not count as a clean
        // refusal.
        EXPECT_EQ(rr.status, 1) << args.size();
        EXPECT_FALSE(kwtest::FileExists(out));
    }
}

}  // namespace
