// A track's open, seek (cut, loop, speed, speed curve), close and pre-open.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "audio_test_util.h"
#include "AudioFilter/audio_filter.h"
#include "platform/poll.h"
#include "slide/audio_pre_open.h"

using namespace audtest;

namespace {

std::string LongWav() { return kwtest::Fixture("long.wav"); }  // 12 s

// Each row is one seek of a fresh track, judged by two results: the position the seek leaves in
// the decoder's seek_time and the speed it leaves on the track. The position is the time since
// timeline_start times the speed, folded or held within the cut, plus the cut start. For "cut
// start added" that is 3 s - 1 s + 2 s = 4 s.
TEST(TrackSeek, PositionsFollowCutLoopSpeedAndCurve) {
    // Point times are seconds of source, not of timeline, and a point's speed holds until the next
    // point instead of sliding towards it. The first 4 s of source at speed 2 take 2 s of
    // timeline, so 3 s in is 4 + 1 = 5 s of source. The 6 s after that play at speed 1, so the
    // curve ends at 8 s of timeline; a seek beyond it holds the last point's 10 s and leaves the
    // speed at 0.
    const SpeedCurvePoint curve[3] = {{0, 2.0}, {4, 1.0}, {10, 1.0}};
    struct Case {
        const char *label;
        int64_t cut_start, cut_end, timeline_start;
        int repeat;
        double speed;
        bool with_curve;
        int64_t t;
        int64_t media;        // expected decoder position, µs
        double speed_after;   // the track's speed after the seek
    } cases[] = {
        {"loop folds 25 s into a 10 s cut", 0, 10000000, 0, 1, 1.0, false, 25000000, 5000000, 1.0},
        {"no loop holds the end", 0, 10000000, 0, 0, 1.0, false, 25000000, 10000000, 1.0},
        {"speed 2: 5 s playable, 3 s in is 6 s of the cut", 0, 10000000, 0, 0, 2.0, false, 3000000, 6000000, 2.0},
        {"speed 2 past its playable length", 0, 10000000, 0, 0, 2.0, false, 7000000, 10000000, 2.0},
        {"before the timeline start: the cut start", 1000000, 9000000, 5000000, 0, 1.0, false, 2000000, 1000000,
         1.0},
        {"cut start added", 2000000, 9000000, 1000000, 0, 1.0, false, 3000000, 4000000, 1.0},
        {"curve in its first segment", 0, 30000000, 0, 0, 1.0, true, 1000000, 2000000, 2.0},
        {"curve in its second segment", 0, 30000000, 0, 0, 1.0, true, 3000000, 5000000, 1.0},
        {"curve beyond its end", 0, 30000000, 0, 0, 1.0, true, 20000000, 10000000, 0.0},
    };
    for (const Case &c : cases) {
        // A new project for each row, because a seek with a curve writes the track's speed and
        // would carry over into the next row.
        ProjectPtr p = NewProject();
        ASSERT_TRUE(p);
        AudioMedia *t = AddTrack(p.get(), LongWav(), c.cut_start, c.cut_end);
        ASSERT_TRUE(t);
        t->timeline_start.store(c.timeline_start);
        t->repeat.store(c.repeat);
        t->speed.store(c.speed);
        if (c.with_curve) {
            ASSERT_EQ(apiSetAudioMediaCurveRate(p.get(), t, curve, 3), 1);
        }
        ASSERT_EQ(SlideOpenAudio(p.get(), t), 1);
        ASSERT_NE(t->decoder.load(), nullptr) << c.label;
        // A seek past the end or before the timeline start still returns 1: the position is
        // clamped, not refused.
        EXPECT_EQ(SlideSeekAudio(p.get(), t, c.t), 1) << c.label;
        EXPECT_EQ(t->decoder.load()->seek_time, c.media) << c.label;
        EXPECT_EQ(t->speed.load(), c.speed_after) << c.label;
    }
}

TEST(TrackSeek, RefusalsChangeNothing) {
    ProjectPtr p = NewProject();
    ASSERT_TRUE(p);
    AudioMedia *t = AddTrack(p.get(), LongWav());
    EXPECT_EQ(Kind(SlideSeekAudio(p.get(), t, 0)), SLIDE_ERR_BAD_ARGUMENT);  // no decoder
    EXPECT_EQ(Kind(SlideSeekAudio(p.get(), nullptr, 0)), SLIDE_ERR_BAD_ARGUMENT);
    // A cut start at the end of the file leaves nothing to play.
    t->time_start.store(12000000);
    // The open succeeds although the cut is empty; it is the seek that refuses it.
    ASSERT_EQ(SlideOpenAudio(p.get(), t), 1);
    AudioDecoder *d = t->decoder.load();
    ASSERT_NE(d, nullptr);
    // A marker no seek in this test would produce, so finding it afterwards shows that the refused
    // seek returned before touching the decoder.
    d->seek_time = 777;
    EXPECT_EQ(Kind(SlideSeekAudio(p.get(), t, 1000000)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(d->seek_time, 777);
}

TEST(TrackSeek, AnInputOfUnknownLengthIsNotEmpty) {
    // Read through a pipe, the stream states no duration.
    kwtest::TempFolder dir;
    const std::string fifo = dir.file("stream.mka");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto bytes = kwtest::ReadFile(kwtest::Fixture("piped.mka"));
    ASSERT_FALSE(bytes.empty());
    // Once the reader closes the pipe, a write would otherwise kill the whole process; ignored,
    // the signal turns into a failed write that ends the loop below.
    signal(SIGPIPE, SIG_IGN);
    std::thread writer([&] {
        // Opening a FIFO for writing blocks until something opens it for reading, so the writer
        // needs its own thread while SlideOpenAudio reads on this one.
        const int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        close(fd);
    });
    {
        ProjectPtr p = NewProject();
        ASSERT_TRUE(p);
        AudioMedia *t = AudioMediaNew();
        kw::CopyFixed(t->path, fifo.c_str());
        p->audio_media_list.store(t);
        ASSERT_EQ(SlideOpenAudio(p.get(), t), 1);
        ASSERT_NE(t->decoder.load(), nullptr);
        // An unknown length has its own value; taken as a length of zero it would make the seek
        // below refuse the track as having nothing to play.
        EXPECT_EQ(AudioInputDurationUs(t->decoder.load()), kAudioDurationUnknown);
        EXPECT_EQ(SlideSeekAudio(p.get(), t, 500000), 1);
        SlideCloseAudio(t);
    }
    // The writer ends once the reader is gone (or it wrote everything).
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    // The non-blocking open returns at once, and having a read end for a moment releases a writer
    // still waiting in its own open. Closing it leaves the pipe without a reader, so the next
    // write fails and the join can return.
    if (fd >= 0) close(fd);
    // The thread uses fifo and bytes by reference, so it has to end before they go out of scope.
    writer.join();
}

TEST(TrackSeek, TheSeekFollowsItsOwnCopyOfTheCurve) {
    ProjectPtr p = NewProject();
    ASSERT_TRUE(p);
    AudioMedia *t = AddTrack(p.get(), LongWav(), 0, 12000000);
    const SpeedCurvePoint first[2] = {{0, 2.0}, {12, 2.0}};
    ASSERT_EQ(apiSetAudioMediaCurveRate(p.get(), t, first, 2), 1);
    ASSERT_EQ(SlideOpenAudio(p.get(), t), 1);
    ASSERT_EQ(SlideSeekAudio(p.get(), t, 1000000), 1);
    ASSERT_NE(t->curve_cache, nullptr);
    // Two separate arrays: the host's call replaces curve_points, while the seek and the update
    // work from curve_cache.
    EXPECT_NE(t->curve_cache, t->curve_points);
    // The host replaces the curve: the copy the audio thread works from stays valid.
    const SpeedCurvePoint second[3] = {{0, 1.0}, {5, 1.0}, {12, 1.0}};
    ASSERT_EQ(apiSetAudioMediaCurveRate(p.get(), t, second, 3), 1);
    EXPECT_EQ(t->curve_cache_count, 2);
    EXPECT_EQ(t->curve_cache[1].time, 12.0);
    EXPECT_EQ(t->curve_cache[1].speed, 2.0);
    // The mixing thread's update takes the new curve.
    EXPECT_TRUE(AudioTrackUpdateCurve(p.get(), t));
    EXPECT_EQ(t->curve_cache_count, 3);
    EXPECT_EQ(t->curve_changed.load(), 0);
    ASSERT_EQ(SlideSeekAudio(p.get(), t, 1000000), 1);
    // At the new curve's speed of 1, 1 s of timeline is 1 s of source; the old curve at speed 2
    // would have given 2 s.
    EXPECT_EQ(t->decoder.load()->seek_time, 1000000);
    // A removed curve drops the copy at the next update.
    ASSERT_EQ(apiSetAudioMediaCurveRate(p.get(), t, nullptr, 0), 1);
    EXPECT_FALSE(AudioTrackUpdateCurve(p.get(), t));
    EXPECT_EQ(t->curve_cache, nullptr);
}

TEST(TrackSeek, SeekAndCloseFreeTheSoxStage) {
    ProjectPtr p = NewProject();
    ASSERT_TRUE(p);
    AudioMedia *t = AddTrack(p.get(), LongWav());
    ASSERT_EQ(SlideOpenAudio(p.get(), t), 1);
    t->sox = SoxStageCreate();
    ASSERT_NE(t->sox, nullptr);
    // Cleared first, so that the 1 found after the seek can only come from the seek; the same is
    // done before the close.
    t->rebuild.store(0);
    ASSERT_EQ(SlideSeekAudio(p.get(), t, 1000000), 1);
    EXPECT_EQ(t->sox, nullptr);  // freed with all it held, made anew at the next chunk
    EXPECT_EQ(t->rebuild.load(), 1);
    t->sox = SoxStageCreate();
    ASSERT_NE(t->sox, nullptr);
    t->rebuild.store(0);
    ASSERT_EQ(SlideCloseAudio(t), 1);
    EXPECT_EQ(t->sox, nullptr);
    EXPECT_EQ(t->rebuild.load(), 1);
}

TEST(TrackSeek, SeekAndCloseStartTheEqualiserCleanAndCloseFreesTheSuppressor) {
    ProjectPtr p = NewProject();
    ASSERT_TRUE(p);
    AudioMedia *t = AddTrack(p.get(), LongWav());
    ASSERT_EQ(SlideOpenAudio(p.get(), t), 1);
    // Put in by hand, as no chunk is processed in this test that could create it.
    t->eq = AudioEqContextCreate(p->audio_samples, p->audio_channels);
    ASSERT_NE(t->eq, nullptr);
    t->eq_changed.store(0);
    t->rebuild.store(0);
    ASSERT_EQ(SlideSeekAudio(p.get(), t, 1000000), 1);
    EXPECT_EQ(t->eq, nullptr);
    EXPECT_EQ(t->eq_changed.load(), 1);
    EXPECT_EQ(t->rebuild.load(), 1);
    t->eq = AudioEqContextCreate(p->audio_samples, p->audio_channels);
    t->eq_changed.store(0);
    t->ns = NsStageCreate(p->audio_samples, p->audio_channels);
    ASSERT_NE(t->ns, nullptr);
    ASSERT_EQ(SlideCloseAudio(t), 1);
    EXPECT_EQ(t->eq, nullptr);
    EXPECT_EQ(t->eq_changed.load(), 1);
    EXPECT_EQ(t->ns, nullptr);  // freed with the close (the leak check sees the rest)
}

TEST(TrackOpen, OpenMarksFailuresAndOpensOnce) {
    ProjectPtr p = NewProject();
    ASSERT_TRUE(p);
    EXPECT_EQ(Kind(SlideOpenAudio(nullptr, nullptr)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(SlideOpenAudio(p.get(), nullptr)), SLIDE_ERR_BAD_ARGUMENT);

    AudioMedia *t = AddTrack(p.get(), LongWav());
    // Set before the open, which hands the filter text to the decoder it creates.
    ASSERT_EQ(apiSetAudioMediaFFmpegFilter(p.get(), t, "volume=0.5"), 1);
    ASSERT_EQ(SlideOpenAudio(p.get(), t), 1);
    AudioDecoder *d = t->decoder.load();
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->szFilter, "volume=0.5");
    EXPECT_EQ(d->out_channels, p->audio_channels);
    EXPECT_EQ(d->out_rate, p->audio_samples);
    ASSERT_EQ(SlideOpenAudio(p.get(), t), 1);
    EXPECT_EQ(t->decoder.load(), d);  // opened once

    // An unreadable file: 1 and marked failed; the flag does not stop a later try.
    AudioMedia *bad = AddTrack(p.get(), LongWav());
    kw::CopyFixed(bad->path, "/no/such/file.wav");
    EXPECT_EQ(SlideOpenAudio(p.get(), bad), 1);
    // An unreadable file is reported only through this flag, since the call itself returns 1; the
    // refused output format further down sets the flag and returns an error as well.
    EXPECT_EQ(bad->failed.load(), 1);
    EXPECT_EQ(bad->decoder.load(), nullptr);
    kw::CopyFixed(bad->path, LongWav().c_str());
    EXPECT_EQ(SlideOpenAudio(p.get(), bad), 1);
    EXPECT_NE(bad->decoder.load(), nullptr);

    // An output format the decoder refuses: its code, marked failed, nothing left open.
    AudioMedia *odd = AddTrack(p.get(), LongWav());
    // This changes the project's format for every later open, so it comes last in the test.
    p->audio_channels = 0;
    EXPECT_EQ(Kind(SlideOpenAudio(p.get(), odd)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(odd->failed.load(), 1);
    EXPECT_EQ(odd->decoder.load(), nullptr);
}

TEST(TrackClose, CloseKeepsSettingsAndRestartsTheCurve) {
    ProjectPtr p = NewProject();
    ASSERT_TRUE(p);
    AudioMedia *t = AddTrack(p.get(), LongWav(), 0, 5000000);
    const SpeedCurvePoint curve[2] = {{0, 2.0}, {5, 1.0}};
    ASSERT_EQ(apiSetAudioMediaCurveRate(p.get(), t, curve, 2), 1);
    ASSERT_EQ(SlideOpenAudio(p.get(), t), 1);
    ASSERT_EQ(SlideSeekAudio(p.get(), t, 1000000), 1);
    // 1 s of timeline at speed 2 is 2 s of source, still before the point at 5 s, so the curve's
    // first speed is the one left on the track.
    EXPECT_EQ(t->speed.load(), 2.0);
    t->curve_changed.store(0);
    // The track owns its chunk buffer and the close releases it, so it comes from FFmpeg's
    // allocator and not from new.
    t->chunk_buffer = static_cast<uint8_t *>(av_mallocz(1764));
    t->chunk_size = 1764;
    EXPECT_EQ(SlideCloseAudio(t), 1);
    EXPECT_EQ(t->decoder.load(), nullptr);
    EXPECT_EQ(t->chunk_buffer, nullptr);
    EXPECT_EQ(t->curve_cache, nullptr);
    // The seek had put the curve's 2.0 here; the close goes back to 1.0, and the raised
    // curve_changed has the kept points copied again.
    EXPECT_EQ(t->speed.load(), 1.0);
    EXPECT_EQ(t->curve_changed.load(), 1);
    EXPECT_EQ(t->nCount.load(), 2);  // settings stay
    EXPECT_EQ(t->time_end.load(), 5000000);
    EXPECT_EQ(Kind(SlideCloseAudio(nullptr)), SLIDE_ERR_BAD_ARGUMENT);
}

TEST(TrackPreOpen, OpensOnlyTracksStartingWithinTwoSeconds) {
    ProjectPtr p = NewProject();
    ASSERT_TRUE(p);
    // With the clock at 0.5 s the window reaches to 2.5 s: a start at 1.5 s is opened, one at 3 s
    // is too far ahead, and one at 0 has already passed. The start at 0.5 s is left out only for
    // its failed flag, which pre-opening respects although a direct SlideOpenAudio does not.
    struct Case {
        int64_t start;
        bool failed;
        bool opened;
    } cases[] = {{1500000, false, true}, {3000000, false, false}, {500000, true, false}, {0, false, false}};
    // The window is measured from this clock, so it is set before the pre-open starts.
    p->audio_clock.store(500000);
    std::vector<AudioMedia *> tracks;
    for (const Case &c : cases) {
        AudioMedia *t = AddTrack(p.get(), LongWav());
        t->timeline_start.store(c.start);
        t->failed.store(c.failed ? 1 : 0);
        tracks.push_back(t);
    }
    ASSERT_EQ(SlideStartPreOpenAudio(p.get()), 1);
    kw::platform::PollUntil([&] { return p->audio_open_running.load() == 0; }, 1);
    // The decoders are read only after the join, when the thread that opens them can no longer
    // change them.
    SlideJoinThread(p->audio_open_pid);
    for (size_t i = 0; i < tracks.size(); ++i)
        EXPECT_EQ(tracks[i]->decoder.load() != nullptr, cases[i].opened) << "track " << i;
}

}  // namespace
