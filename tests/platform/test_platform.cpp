// The operating-system stand-ins.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/platform.h"
#include "platform/poll.h"
#include "support/support.h"
#include "support/test_clock.h"

namespace kp = kw::platform;

namespace {

TEST(Platform, MonotonicClockAdvancesAcrossSleep) {
    int64_t a = kp::MonotonicMs();
    kp::SleepMs(20);
    int64_t b = kp::MonotonicMs();
    // Only a lower bound is checked, because the scheduler may wake a sleeper late.
    EXPECT_GE(b - a, 20);
}

// Pacing can run on a clock of the test's own: the poll helper's bound and sleeps
// go through the platform clock, so a 5 s bound passes in 100 steps of 50 ms
// without waiting for them.
TEST(Platform, PollingRunsOnATestClock) {
    std::atomic<int> abort{0};
    {
        // The inner block bounds this clock's lifetime, so that the real-time check after it runs
        // on the system clock again.
        kwtest::StepClock clock;
        const int64_t start = kp::MonotonicMs();
        EXPECT_EQ(kp::PollUntil([] { return false; }, 50, 5000, &abort), kp::PollResult::TimedOut);
        EXPECT_EQ(clock.sleeps(), 100);
        EXPECT_GE(kp::MonotonicMs() - start, 5000);
        // The condition is tested before each sleep: it fails twice and holds on the third call,
        // so two sleeps raise the count from 100 to 102. The bound of 0 does not time out here,
        // though 20 ms of test time pass.
        int calls = 0;
        EXPECT_EQ(kp::PollUntil([&] { return ++calls == 3; }, 10, 0, &abort), kp::PollResult::Met);
        EXPECT_EQ(clock.sleeps(), 102);
        abort.store(1);
        // With a condition that never holds and a bound of 0, the abort flag is what ends this
        // call.
        EXPECT_EQ(kp::PollUntil([] { return false; }, 10, 0, &abort), kp::PollResult::Aborted);
    }
    // The system's clock is back.
    const int64_t a = kp::MonotonicMs();
    kp::SleepMs(5);
    EXPECT_GE(kp::MonotonicMs() - a, 5);
}

TEST(Platform, FolderOverridesAndPrivateTempDirs) {
    kwtest::TempFolder t;
    kp::SetFolderOverride(kp::Folder::Temp, t.path().c_str());
    // The override is given with a trailing slash, and ConfigDir must return it without one.
    kp::SetFolderOverride(kp::Folder::Config, (t.path() + "/cfg/").c_str());
    EXPECT_EQ(kp::TempDir(), t.path());
    EXPECT_EQ(kp::ConfigDir(), t.path() + "/cfg");
    std::string a = kp::MakePrivateTempDir("x");
    std::string b = kp::MakePrivateTempDir("x");
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a, b);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(a.rfind(t.path(), 0), 0u);
    // A file inside makes the directory non-empty, so RemoveTree has to delete contents too. The
    // temporary stream closes at the end of the statement.
    std::ofstream(a + "/f") << "data";
    EXPECT_TRUE(kp::RemoveTree(a));
    EXPECT_TRUE(kp::RemoveTree(b));
    // A null path clears an override; left set, it would carry over into later tests in the same
    // process.
    kp::SetFolderOverride(kp::Folder::Temp, nullptr);
    kp::SetFolderOverride(kp::Folder::Config, nullptr);
    EXPECT_NE(kp::TempDir(), t.path());
}

TEST(Platform, ExecutableDirHoldsTheTestBinary) {
    EXPECT_EQ(kp::ExecutableDir(), std::string(KW_TEST_BIN_DIR));
}

TEST(Platform, SiblingLibraryRefusesPathsAndMissingFiles) {
    EXPECT_EQ(kp::LoadSiblingLibrary("libNoSuchSibling.so"), nullptr);
    EXPECT_EQ(kp::LoadSiblingLibrary("../lib/libc.so.6"), nullptr);
    EXPECT_EQ(kp::LoadSiblingLibrary(nullptr), nullptr);
}

TEST(Platform, IniReadWrite) {
    kwtest::TempFolder t;
    std::string f = t.file("kwsdk_hw.ini");
    EXPECT_EQ(kp::IniReadInt(f, "encoder", "h264_nvenc", 7), 7);  // no file
    ASSERT_TRUE(kp::IniWriteInt(f, "encoder", "h264_nvenc", 1));
    ASSERT_TRUE(kp::IniWriteInt(f, "encoder", "h264_amf", 0));
    // The same key under another section must stay separate from the 0 stored under "encoder".
    ASSERT_TRUE(kp::IniWriteInt(f, "other", "h264_amf", 5));
    ASSERT_TRUE(kp::IniWriteInt(f, "encoder", "h264_nvenc", 3));  // replaced in place
    EXPECT_EQ(kp::IniReadInt(f, "encoder", "h264_nvenc", -1), 3);
    // Section and key match regardless of case. The stored 0 also differs from the default of -1,
    // so a failed lookup would show.
    EXPECT_EQ(kp::IniReadInt(f, "ENCODER", "H264_AMF", -1), 0);
    EXPECT_EQ(kp::IniReadInt(f, "other", "h264_amf", -1), 5);
    EXPECT_EQ(kp::IniReadInt(f, "encoder", "h264_qsv", -1), -1);
    std::ofstream(f, std::ios::app) << "[g]\nx=garbage\ny=12abc\n";
    // The default covers missing entries only: a present value without leading digits reads as 0,
    // and "12abc" reads as 12.
    EXPECT_EQ(kp::IniReadInt(f, "g", "x", -1), 0);
    EXPECT_EQ(kp::IniReadInt(f, "g", "y", -1), 12);
}

TEST(Platform, RunProcessPassesArgumentsWithoutAShell) {
    kwtest::TempFolder t;
    std::string marker = t.file("X");
    // A shell would run the touch; an argument vector only hands over the text.
    EXPECT_EQ(kp::RunProcess({"/bin/echo", "a\"; touch " + marker + "; \""}), 0);
    EXPECT_FALSE(kwtest::FileExists(marker));
    EXPECT_EQ(kp::RunProcess({"/bin/sh", "-c", "exit 3"}), 3);
    EXPECT_EQ(kp::RunProcess({"/no/such/program"}), -1);
    // The 100 ms limit expires long before the sleep ends, and a timeout reports -1 just as a
    // program that cannot be started does.
    EXPECT_EQ(kp::RunProcess({"/bin/sleep", "5"}, 100), -1);
}

TEST(Platform, GraphicsAdapterSeam) {
    kp::SetGraphicsAdaptersForTest(true, {{"test gpu", kp::kVendorNvidia, 1}});
    auto list = kp::ListGraphicsAdapters();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].vendor_id, kp::kVendorNvidia);
    // Turns the substitute list off so that later tests do not see the made-up adapter.
    kp::SetGraphicsAdaptersForTest(false);
}

TEST(Platform, Utf16Conversion) {
    std::string s;
    // The four characters take 1, 2, 3 and 4 bytes in UTF-8; the last is a surrogate pair in
    // UTF-16.
    EXPECT_TRUE(kp::Utf16ToUtf8(u"a\u00e9\u4e2d\U0001F600", s));
    EXPECT_EQ(s, "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
    std::u16string back;
    EXPECT_TRUE(kp::Utf8ToUtf16(s.c_str(), back));
    EXPECT_EQ(back, u"a\u00e9\u4e2d\U0001F600");
    const char16_t lone_high[] = {u'a', 0xD800, u'b', 0};
    const char16_t lone_low[] = {0xDC00, 0};
    EXPECT_FALSE(kp::Utf16ToUtf8(lone_high, s));
    EXPECT_FALSE(kp::Utf16ToUtf8(lone_low, s));
    EXPECT_FALSE(kp::Utf16ToUtf8(nullptr, s));
    EXPECT_FALSE(kp::Utf8ToUtf16("\xed\xa0\x80", back));  // encoded surrogate
}

}  // namespace
