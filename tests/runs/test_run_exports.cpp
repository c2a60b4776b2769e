// Exports that answer for themselves: parallel exports in one process, one of them
// into a full disk, each answering from its own run; an output whose folder was
// removed while it was written is a failure, not a file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>

#include "runs_test_util.h"
#include "slide/slide_run.h"

namespace {

using namespace runtest;

// An export of a project of its own, held paused once it writes.
struct OwnExport {
    Project project;
    PausedExport run;
    OwnExport(const std::string &out, bool preview_host = true)
        : project(true, preview_host), run(project.ctx.get(), out) {}
};

TEST(RunExports, EightInParallelOneIntoAFullDiskTheSevenHealthyOnesAnswer1) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    kwtest::FastClock clock(10);
    kwtest::TempFolder dir;
    std::vector<std::unique_ptr<OwnExport>> healthy;
    // Hosts with and without preview callbacks: the export composes differently.
    for (int i = 0; i < 7; ++i)
        healthy.push_back(std::make_unique<OwnExport>(dir.file("ok" + std::to_string(i) + ".mp4"), i % 2 == 0));
    // MPEG-TS keeps its header in the write buffer: the failure comes from the writers.
    Project full;
    const std::string sink = dir.file("full.ts");
    ASSERT_EQ(symlink("/dev/full", sink.c_str()), 0);
    EXPECT_EQ(Kind(full.Export(sink)), SLIDE_ERR_WRITE);
    EXPECT_EQ(Kind(apiSlideGetLastError()), SLIDE_ERR_WRITE) << "the process-wide word keeps the failure";
    for (auto &e : healthy) {
        EXPECT_EQ(e->run.Finish(), 1) << e->run.path;
        ExpectWholeExport(e->run.path);
    }
}

// A clip that can no longer be opened when the run reaches it fails the export, also
// when the decode-ahead thread is the one that finds out.
TEST(RunExports, AClipGoneBeforeTheRunFailsTheExport) {
    kwtest::FastClock clock(10);
    kwtest::TempFolder dir;
    for (bool preview_host : {true, false}) {
        SCOPED_TRACE(preview_host ? "preview host" : "export only");
        const std::string copy = dir.file("gone.mp4");
        const std::vector<uint8_t> bytes = kwtest::ReadFile(kwtest::Fixture("counter.mp4"));
        ASSERT_TRUE(kwtest::WriteFile(copy, bytes.data(), bytes.size()));
        Project p(true, preview_host);
        SlideMedia *clip = apiAddMediaSource(p.ctx, copy.c_str(), 0, 0);
        ASSERT_TRUE(clip);
        SlideElementTime t = {};
        t.timeline_end = kHalf;
        ASSERT_EQ(apiUpdateElementMedia(p.ctx, p.second, p.clip_element, clip, &t), 1);
        ASSERT_EQ(std::remove(copy.c_str()), 0);
        const int r = p.Export(dir.file(preview_host ? "a.mp4" : "b.mp4"));
        EXPECT_LT(r, 0);
        EXPECT_EQ(Kind(r), SLIDE_ERR_MEDIA_OPEN) << r;
    }
}

TEST(RunExports, AnOutputWhoseFolderWasRemovedWhileWrittenIsAWriteFailure) {
    kwtest::FastClock clock(10);
    kwtest::TempFolder dir;
    struct Case {
        const char *name;
        bool replaced;  // another file is put at the output path meanwhile
    } cases[] = {{"out.mp4", false}, {"out.gif", false}, {"out.wav", false}, {"again.mp4", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folder = dir.file(std::string("sub_") + c.name);
        std::filesystem::create_directory(folder);
        OwnExport e((folder / c.name).string());
        std::filesystem::remove_all(folder);
        if (c.replaced) {
            std::filesystem::create_directory(folder);
            ASSERT_TRUE(kwtest::WriteFile(e.run.path, "other", 5));
        }
        EXPECT_EQ(Kind(e.run.Finish()), SLIDE_ERR_WRITE);
        EXPECT_EQ(kwtest::FileExists(e.run.path), c.replaced);
    }
    // A file that stays where it was written is the export's answer 1.
    const std::string kept = dir.file("kept.gif");
    OwnExport e(kept);
    EXPECT_EQ(e.run.Finish(), 1);
    EXPECT_TRUE(kwtest::FileExists(kept));
}

}  // namespace
