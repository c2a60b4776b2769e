// Memory of an export does not grow with the length of its timeline: the audio queued
// for the encoder follows the video. Measured as the peak resident memory of a child
// process that runs the export.
#include <gtest/gtest.h>

#include <kerrow/audio_track.h>
#include <kerrow/export.h>
#include <kerrow/group.h>
#include <kerrow/media_list.h>
#include <kerrow/settings.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/slideshow.h"
#include "slide/slide_context.h"
#include "support/handles.h"
#include "support/support.h"

namespace {

constexpr int W = 160, H = 120;
constexpr int64_t S = 1000000;

// A still picture for `seconds` at one frame a second, with a short tone looped as its
// music, written as PCM: 1 when the export succeeded.
bool ExportStillWithMusic(int64_t seconds, const std::string &out) {
    kwtest::ProjectHandle p = kwtest::NewMediaProject();
    if (!p || apiSetFrameSize(p, W, H) != 1 || apiSetPreviewFps(p, 1) != 1) return false;
    if (apiSetAudioCodec(p, "pcm_s16le") != 1) return false;
    SlideMedia *m = apiAddMediaSource(p, kwtest::Fixture("red.png").c_str(), 0, 0);
    if (!m) return false;
    if (!kwtest::AddSlide(p, m, 0, seconds * S, W, H)) return false;
    if (apiSetAudioBackgroundMuisc(p, kwtest::Fixture("tone.wav").c_str(), 0, 0) != 1) return false;
    if (apiSetAudioMediaRepeat(p, p->audio_media_list.load(), 1) != 1) return false;
    return apiSetOutPath(p, out.c_str()) == 1 && apiEditMedia(p) == 1;
}

// Peak resident memory (KiB) of a child process that runs the export; -1 when it failed.
long PeakKiB(int64_t seconds, const std::string &out) {
    const pid_t pid = fork();
    if (pid == 0) _exit(ExportStillWithMusic(seconds, out) ? 0 : 1);
    if (pid < 0) return -1;
    int status = 0;
    struct rusage ru {};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return ru.ru_maxrss;
}

TEST(ExportMemory, FlatBetweenAMinuteAndTwentyMinutes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own memory hides the export's";
#endif
    kwtest::TempFolder dir;
    const long minute = PeakKiB(60, dir.file("minute.mkv"));
    const long twenty = PeakKiB(1200, dir.file("twenty.mkv"));
    ASSERT_GT(minute, 0);
    ASSERT_GT(twenty, 0);
    // Twenty minutes of the music alone are 200 MiB of PCM; what is queued for the
    // encoder stays a few seconds of it.
    EXPECT_LT(twenty, minute + 32 * 1024) << "KiB: a minute " << minute << ", twenty minutes " << twenty;
    auto probe = kwtest::Ffprobe(dir.file("twenty.mkv"));
    ASSERT_EQ(probe["streams"].size(), 2u);
    EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 1200.0, 1.5);
}

}  // namespace
