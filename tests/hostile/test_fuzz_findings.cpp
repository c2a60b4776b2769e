// The inputs that made a fuzz target fail (fuzz/regressions), each run in a child
// process: the call must end on its own with a clear answer.
#include <gtest/gtest.h>

#include <kerrow/media_reverse.h>

#include <string>

#include "support/child_run.h"
#include "support/handles.h"
#include "support/support.h"

namespace {

std::string Regression(const char *name) { return std::string(KW_TEST_SOURCE_DIR) + "/fuzz/regressions/" + name; }

// An audio stream the decoder opens but cannot convert: the reverse tool's audio-only
// path reads nothing from it and must say so, not read for ever.
TEST(FuzzFindings, ReverseOfAudioThatCannotBeConvertedEnds) {
    const std::string in = Regression("reverse_unconvertible_audio.mpg");
    ASSERT_TRUE(kwtest::FileExists(in));
    kwtest::TempFolder dir;
    for (const char *out_name : {"out.m4a", "out.mp4"}) {
        SCOPED_TRACE(out_name);
        const std::string out = dir.file(out_name);
        const kwtest::ChildResult r = kwtest::RunInChild(
            [&] {
                MediaReverseContext *ctx = apiMediaReverseCreate();
                apiMediaReverseSetInputFile(ctx, in.c_str());
                apiMediaReverseSetOutputPath(ctx, out.c_str());
                const int code = apiMediaReverseEncode(ctx);
                apiMediaReverseClose(ctx);
                return code;
            },
            30);
        ASSERT_FALSE(r.timed_out) << "the reverse did not end";
        ASSERT_TRUE(r.finished) << "signal " << r.signal;
        EXPECT_LT(r.value, 0);
        EXPECT_GT(kwtest::Kind(r.value), 1);
    }
}

}  // namespace
