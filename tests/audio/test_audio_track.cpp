// The audio-track calls: adding, replacing and removing tracks, their settings, the
// project-wide settings and the audio-busy rule.
#include <pthread.h>

#include <atomic>
#include <functional>
#include <string>

#include "audio_test_util.h"
#include "platform/poll.h"

using namespace audtest;

namespace {

// The length is 1 + 2100 + 4 = 2105 bytes, too long for a track's path. It is a namespace-level
// string, so the pointer from c_str() stays good for the whole run.
const std::string kLongPath = "/" + std::string(2100, 'a') + ".wav";

// Returns a new string at each call. Wav().c_str() is good inside the call it is passed to,
// because the temporary lives to the end of that full expression, but the pointer must not be kept
// for later statements.
std::string Wav() { return kwtest::Fixture("stereo16.wav"); }

// The three adding calls share one path rule. Two of them give the error as their result;
// apiAddAudioMedia2 can only answer null, so its reason is read from the last error. The track
// count at the end shows that no refusal left a half-made track on the list.
TEST(AudioTrackAdd, PathsThatCannotBeATrackAreRefused) {
    ProjectPtr p = NewProject();
    ASSERT_TRUE(p);
    // The cast gives null the type const char *. Without it the braced list would mix nullptr_t
    // with const char * and its element type could not be deduced.
    for (const char *path : {static_cast<const char *>(nullptr), "", "a.b", kLongPath.c_str()}) {
        // strlen must not see the null path, hence the choice. The labels come out as "null", "0
        // bytes", "3 bytes" and "2105 bytes".
        const std::string label = path ? std::to_string(strlen(path)) + " bytes" : "null";
        EXPECT_EQ(Kind(apiSetAudioBackgroundMuisc(p.get(), path, 0, 0)), SLIDE_ERR_BAD_ARGUMENT) << label;
        EXPECT_EQ(Kind(apiAddAudioMedia(p.get(), path, 1.0, 0, 0, 0, 0)), SLIDE_ERR_BAD_ARGUMENT) << label;
        // The two calls above were refused as well. Clearing the last error makes sure that the
        // code read below comes from apiAddAudioMedia2.
        kw::SetLastError(0);
        EXPECT_EQ(apiAddAudioMedia2(p.get(), path, 0, 0, 0), nullptr) << label;
        EXPECT_EQ(Kind(kw::GetLastError()), SLIDE_ERR_BAD_ARGUMENT) << label;
    }
    EXPECT_EQ(Kind(apiSetAudioBackgroundMuisc(nullptr, Wav().c_str(), 0, 0)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiAddAudioMedia(nullptr, Wav().c_str(), 1.0, 0, 0, 0, 0)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(apiAddAudioMedia2(nullptr, Wav().c_str(), 0, 0, 0), nullptr);
    EXPECT_EQ(TrackCount(p.get()), 0);
}

// A file without audio is treated differently by the two calls: apiAddAudioMedia returns 1 and
// adds nothing, while apiAddAudioMedia2 returns null and stores SLIDE_ERR_AUDIO_OPEN. A caller of
// the first cannot learn from its result whether a track now exists.
TEST(AudioTrackAdd, TracksCarryTheirArgumentsAndFilesWithoutAudioAddNone) {
    ProjectPtr p = NewProject();
    ASSERT_TRUE(p);
    const std::string none = kwtest::Fixture("video_only.mp4");
    EXPECT_EQ(apiAddAudioMedia(p.get(), none.c_str(), 0.5, 0, 0, 0, 0), 1);
    EXPECT_EQ(TrackCount(p.get()), 0);
    kw::SetLastError(0);
    EXPECT_EQ(apiAddAudioMedia2(p.get(), none.c_str(), 0, 0, 0), nullptr);
    EXPECT_EQ(Kind(kw::GetLastError()), SLIDE_ERR_AUDIO_OPEN);

    // The arguments after the factor are cut start, cut end, timeline start and timeline end. All
    // four values differ, so a mix-up between the cut and the timeline would show in the checks
    // below.
    ASSERT_EQ(apiAddAudioMedia(p.get(), Wav().c_str(), 0.25, 100, 1900000, 1000000, 3000000), 1);
    AudioMedia *a = p->audio_media_list.load();
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->path, Wav().c_str());
    EXPECT_EQ(a->factor.load(), 0.25);
    EXPECT_EQ(a->time_start.load(), 100);
    EXPECT_EQ(a->time_end.load(), 1900000);
    EXPECT_EQ(a->timeline_start.load(), 1000000);
    EXPECT_EQ(a->timeline_end.load(), 3000000);
    EXPECT_EQ(a->speed.load(), 1.0);
    EXPECT_EQ(a->nType.load(), AUDIO_TRACK_NORMAL);
    EXPECT_EQ(a->keep_pitch.load(), 0);
    EXPECT_EQ(a->decoder.load(), nullptr);  // the probe closed its decoder
    // The total is the track's timeline end, 3000000, and not the length of its cut, 1900000 - 100
    // = 1899900.
    EXPECT_EQ(p->totaltime.load(), 3000000);  // a project without groups follows its audio

    // A timeline that starts and ends at the same non-zero time is refused; 0 to 0 is
    // an always-active track.
    EXPECT_EQ(apiAddAudioMedia2(p.get(), Wav().c_str(), 5000000, 5000000, 2), nullptr);
    EXPECT_EQ(Kind(kw::GetLastError()), SLIDE_ERR_BAD_ARGUMENT);
    AudioMedia *b = apiAddAudioMedia2(p.get(), Wav().c_str(), 0, 0, AUDIO_TRACK_DUCKING);
    ASSERT_NE(b, nullptr);
    // A new track goes behind the existing one, so list order is the order of adding.
    EXPECT_EQ(a->next.load(), b);
    EXPECT_EQ(b->nType.load(), AUDIO_TRACK_DUCKING);
    EXPECT_EQ(b->factor.load(), 1.0);
    // This track starts with keep_pitch at 1, while the one made by apiAddAudioMedia above started
    // with 0.
    EXPECT_EQ(b->keep_pitch.load(), 1);
    EXPECT_EQ(b->time_start.load(), 0);
    EXPECT_EQ(b->time_end.load(), 0);
}

// What the host callback answers in one case, and how often it was asked. The cases give the first
// two fields, so {1, 0} means success without audio, and calls starts at 0.
struct HostAnswer {
    int result = 1;
    int has_audio = 0;
    int calls = 0;
};

// The user pointer is the HostAnswer registered with the project. has_audio is filled in even when
// the result is 0, so the failing cases, which claim audio, show that the claim does not count
// when the host fails.
int LoadVideo(const char *, SlideLoadVideoInfo *info, void *user) {
    auto *a = static_cast<HostAnswer *>(user);
    ++a->calls;
    info->has_audio = a->has_audio;
    return a->result;
}

// Two files are used to tell a host answer from a probe: a real one, where a probe finds audio,
// and an absent one, where it fails. A track for the absent file can therefore come from the
// host's word alone, and a track for the real file despite "no audio" shows that apiAddAudioMedia2
// looked for itself.
TEST(AudioTrackAdd, TheHostsLoadVideoAnswerDecides) {
    struct Case {
        const char *label;
        HostAnswer answer;
        bool real_file;
        bool add_media_adds;    // apiAddAudioMedia
        bool add_media2_adds;   // apiAddAudioMedia2
    } cases[] = {
        {"host says no audio", {1, 0}, true, false, true},   // the second call probes itself
        {"host says audio", {1, 1}, false, true, true},      // no probe of a file that is not there
        {"host fails", {0, 1}, true, true, true},            // the file is probed
        {"host fails, no file", {0, 1}, false, false, false},
    };
    for (const Case &c : cases) {
        ProjectPtr p = NewProject();
        ASSERT_TRUE(p);
        // The case is const and the callback counts its calls, so each project gets its own copy
        // to write to.
        HostAnswer a = c.answer;
        ASSERT_EQ(apiSetLoadVideoCallback(p.get(), LoadVideo, &a), 1);
        const std::string path = c.real_file ? Wav() : kwtest::Fixture("absent.wav");
        // The result is 1 in all four cases, also where no track is added; the count on the next
        // line is what tells them apart.
        EXPECT_EQ(apiAddAudioMedia(p.get(), path.c_str(), 1.0, 0, 0, 0, 0), 1) << c.label;
        EXPECT_EQ(TrackCount(p.get()), c.add_media_adds ? 1 : 0) << c.label;
        const int before = TrackCount(p.get());
        EXPECT_EQ(apiAddAudioMedia2(p.get(), path.c_str(), 0, 0, 0) != nullptr, c.add_media2_adds) << c.label;
        EXPECT_EQ(TrackCount(p.get()), before + (c.add_media2_adds ? 1 : 0)) << c.label;
        // Both adding calls ask the host exactly once, whether or not they go on to probe the
        // file.
        EXPECT_EQ(a.calls, 2) << c.label;
    }
}

// Setting background music again reuses the existing track object. A handle the caller holds stays
// valid, the place in the list and the volume are kept, and the path and cut are replaced.
TEST(AudioTrackAdd, SecondBackgroundMusicReplacesTheFirst) {
    ProjectPtr p = NewProject();
    ASSERT_TRUE(p);
    // An ordinary track goes first, so the music is not the head of the list and has to be found
    // by its type.
    AudioMedia *normal = AddTrack(p.get(), Wav());
    ASSERT_EQ(apiSetAudioBackgroundMuisc(p.get(), Wav().c_str(), 10, 20), 1);
    ASSERT_EQ(TrackCount(p.get()), 2);
    AudioMedia *music = normal->next.load();
    ASSERT_NE(music, nullptr);
    EXPECT_EQ(music->nType.load(), AUDIO_TRACK_BACKGROUND);
    EXPECT_EQ(music->factor.load(), 1.0);
    // Background music starts with speed 0.0, unlike the 1.0 of a track from apiAddAudioMedia.
    EXPECT_EQ(music->speed.load(), 0.0);
    EXPECT_EQ(music->timeline_start.load(), 0);
    EXPECT_EQ(music->timeline_end.load(), 0);

    // A volume other than the default 1.0, so that its survival of the replacement can be seen.
    ASSERT_EQ(apiSetAudioMediaVolFactor(p.get(), music, 0.8), 1);
    // No audio thread runs here, so the decoder is opened by hand to give the replacement
    // something to close.
    ASSERT_EQ(SlideOpenAudio(p.get(), music), 1);
    ASSERT_NE(music->decoder.load(), nullptr);
    const std::string other = kwtest::Fixture("long.wav");
    music->failed.store(1);  // the old file could not be opened; the new one is tried
    ASSERT_EQ(apiSetAudioBackgroundMuisc(p.get(), other.c_str(), 30, 40), 1);
    EXPECT_EQ(TrackCount(p.get()), 2);
    EXPECT_EQ(normal->next.load(), music);
    EXPECT_STREQ(music->path, other.c_str());
    EXPECT_EQ(music->time_start.load(), 30);
    EXPECT_EQ(music->time_end.load(), 40);
    EXPECT_EQ(music->factor.load(), 0.8);
    EXPECT_EQ(music->decoder.load(), nullptr);  // the old file is closed
    EXPECT_EQ(music->failed.load(), 0);
}

// ---------------------------------------------------------------- setters

struct Setter {
    const char *name;
    std::function<int(SlideContext *, AudioMedia *)> call;
    // Whether a refusal is also stored as the last error. With true the last error must equal the
    // returned code; with false it must stay at the 0 set before the call.
    bool stores;
};

// The arguments are acceptable for each setter, so a refusal can only be due to the project or the
// track. The arrays and structures are static because the lambdas run after this function has
// returned; it also lets them use these without a capture.
std::vector<Setter> Setters() {
    static const int32_t freq[31] = {};
    // The first gain is 1.0 and the rest are 0, which keeps the Eq entry away from the all-zero
    // case that changes nothing on a new track.
    static const float gain[31] = {1.0f};
    static const AudioEchoParam echo = {};
    static const AudioReverbParam reverb = {};
    static const SpeedCurvePoint curve[2] = {{0, 1}, {1, 2}};
    return {
        {"Repeat", [](SlideContext *c, AudioMedia *t) { return apiSetAudioMediaRepeat(c, t, 1); }, false},
        {"Timeline", [](SlideContext *c, AudioMedia *t) { return apiUpdateAudioTimeline(c, t, 0, 1); }, true},
        {"VolFactor", [](SlideContext *c, AudioMedia *t) { return apiSetAudioMediaVolFactor(c, t, 0.5); }, true},
        {"CutTime", [](SlideContext *c, AudioMedia *t) { return apiSetAudioMediaCutTime(c, t, 0, 5); }, true},
        {"FadeTime", [](SlideContext *c, AudioMedia *t) { return apiSetAudioMediaFadeTime(c, t, 1, 2); }, true},
        {"PlaySpeed", [](SlideContext *c, AudioMedia *t) { return apiSetAudioMediaPlaySpeed(c, t, 2.0); }, true},
        {"PitchMode", [](SlideContext *c, AudioMedia *t) { return apiSetAudioSpeedPitchMode(c, t, 1); }, true},
        {"Filter", [](SlideContext *c, AudioMedia *t) { return apiSetAudioMediaFilter(c, t, 3); }, false},
        {"FFmpegFilter", [](SlideContext *c, AudioMedia *t) { return apiSetAudioMediaFFmpegFilter(c, t, "volume=2"); },
         true},
        {"Eq", [](SlideContext *c, AudioMedia *t) { return apiSetAudioEq(c, t, freq, gain); }, true},
        {"NsLevel", [](SlideContext *c, AudioMedia *t) { return apiSetAudioMediaNsLevel(c, t, 2); }, true},
        {"SoundTouch",
         [](SlideContext *c, AudioMedia *t) { return apiSetAudioMediaSoundTouchParam(c, t, 1, 1, 1); }, true},
        {"Echo", [](SlideContext *c, AudioMedia *t) { return apiSetAudioMediaEchoParam(c, t, &echo); }, true},
        {"Reverb", [](SlideContext *c, AudioMedia *t) { return apiSetAudioMediaReverbParam(c, t, &reverb); }, true},
        {"SoxEffect", [](SlideContext *c, AudioMedia *t) { return apiSetAudioMediaSoxEffect(c, t, 1, 2); }, true},
        {"SoxByName",
         [](SlideContext *c, AudioMedia *t) { return apiSetAudioMediaSoxEffectByName(c, t, "echo", "0.8|0.9"); },
         true},
        {"SoxReverb",
         [](SlideContext *c, AudioMedia *t) { return apiSetAudioMediaSoxReverbEffect(c, t, 1, 2, 3, 4, 5, 6); }, true},
        {"CurveRate", [](SlideContext *c, AudioMedia *t) { return apiSetAudioMediaCurveRate(c, t, curve, 2); }, false},
    };
}

// Three wrong pairs are tried: no track, a live track of another project, and no project. The
// foreign handle points to a real track, so a null check is not enough to refuse it; it has to be
// missing from this project's list.
TEST(AudioTrackSettings, EverySetterRefusesAMissingProjectOrForeignTrack) {
    ProjectPtr p = NewProject();
    ProjectPtr q = NewProject();
    ASSERT_TRUE(p && q);
    AudioMedia *t = AddTrack(p.get(), Wav());
    AudioMedia *foreign = AddTrack(q.get(), Wav());
    for (const Setter &s : Setters()) {
        // The matching pair goes first and must succeed, which proves the entry's other arguments
        // good before the refusals are counted.
        EXPECT_EQ(s.call(p.get(), t), 1) << s.name;
        // The first pair fixes the element type for the two in plain braces, so its null needs the
        // cast to AudioMedia *.
        for (auto [ctx, track] : {std::pair{p.get(), static_cast<AudioMedia *>(nullptr)}, {p.get(), foreign},
                                  {static_cast<SlideContext *>(nullptr), t}}) {
            kw::SetLastError(0);
            const int r = s.call(ctx, track);
            EXPECT_EQ(Kind(r), SLIDE_ERR_BAD_ARGUMENT) << s.name;
            EXPECT_EQ(kw::GetLastError(), s.stores ? r : 0) << s.name;
        }
    }
}

// One track goes through all the setters in turn, so the order matters. Flags are mostly read with
// exchange(0), which clears them, so that the next check sees a newly raised flag and not an old
// one.
TEST(AudioTrackSettings, SettersStoreTheirValuesAndRaiseTheirFlags) {
    ProjectPtr p = NewProject();
    ASSERT_TRUE(p);
    AudioMedia *t = AddTrack(p.get(), Wav());
    ASSERT_TRUE(t);

    // Speed: 0 or less returns 1 at once, even for a handle that is not on the list.
    EXPECT_EQ(apiSetAudioMediaPlaySpeed(p.get(), reinterpret_cast<AudioMedia *>(0x10), 0), 1);
    EXPECT_EQ(apiSetAudioMediaPlaySpeed(p.get(), t, 1.5), 1);
    EXPECT_EQ(t->speed.load(), 1.5);
    EXPECT_EQ(t->speed_changed.exchange(0), 1);
    // The mode 7 is kept as 1: keep_pitch holds a yes or no, not the number passed.
    EXPECT_EQ(apiSetAudioSpeedPitchMode(p.get(), t, 7), 1);
    EXPECT_EQ(t->keep_pitch.load(), 1);
    EXPECT_EQ(t->speed_changed.exchange(0), 1);

    // Cut: a non-zero start equal to the end is refused; 0 to 0 is the whole file.
    EXPECT_EQ(Kind(apiSetAudioMediaCutTime(p.get(), t, 2000000, 2000000)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(apiSetAudioMediaCutTime(p.get(), t, 0, 0), 1);

    // Filter type: only a change rebuilds.
    t->rebuild.store(0);
    // A new track already has type 0, so this is no change and the cleared rebuild flag stays
    // down. Type 17 below is a change and raises it.
    EXPECT_EQ(apiSetAudioMediaFilter(p.get(), t, 0), 1);
    EXPECT_EQ(t->rebuild.load(), 0);
    EXPECT_EQ(apiSetAudioMediaFilter(p.get(), t, 17), 1);
    EXPECT_EQ(t->filter_type.load(), 17);
    EXPECT_EQ(t->rebuild.exchange(0), 1);

    // Description: at most 1024 characters, never cut.
    EXPECT_EQ(Kind(apiSetAudioMediaFFmpegFilter(p.get(), t, nullptr)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiSetAudioMediaFFmpegFilter(p.get(), t, std::string(1025, 'v').c_str())),
              SLIDE_ERR_BAD_ARGUMENT);
    // Exactly 1024 characters fit and 1025 do not. The text is no real filter description, yet it
    // is accepted: the setter checks the length and leaves the parsing to the decoder.
    EXPECT_EQ(apiSetAudioMediaFFmpegFilter(p.get(), t, std::string(1024, 'v').c_str()), 1);
    EXPECT_EQ(strlen(t->szFilter), 1024u);

    // Equaliser: all-zero gains on a track that never had any change nothing;
    // after non-zero gains they are stored. Missing arrays are refused.
    int32_t freq[31];
    float zero[31] = {}, some[31] = {};
    // The frequencies run from 20 to 50, so the last one, freq[30], is 50.
    for (int i = 0; i < 31; ++i) freq[i] = 20 + i;
    some[4] = 3.5f;
    t->rebuild.store(0);
    // Nothing is stored, not even the frequencies: eq_frequency[0] stays 0 where a stored array
    // would have made it 20.
    EXPECT_EQ(apiSetAudioEq(p.get(), t, freq, zero), 1);
    EXPECT_EQ(t->eq_changed.load(), 0);
    EXPECT_EQ(t->eq_frequency[0], 0);
    EXPECT_EQ(apiSetAudioEq(p.get(), t, freq, some), 1);
    EXPECT_EQ(t->eq_gain[4], 3.5f);
    EXPECT_EQ(t->eq_frequency[30], 50);
    EXPECT_EQ(t->eq_changed.exchange(0), 1);
    // The same zeros are now a real change. If they were skipped here too, the gain of 3.5 would
    // stay in force and the equaliser could not be switched off.
    EXPECT_EQ(apiSetAudioEq(p.get(), t, freq, zero), 1);
    EXPECT_EQ(t->eq_gain[4], 0.0f);
    EXPECT_EQ(t->eq_changed.load(), 1);
    EXPECT_EQ(Kind(apiSetAudioEq(p.get(), t, nullptr, some)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiSetAudioEq(p.get(), t, freq, nullptr)), SLIDE_ERR_BAD_ARGUMENT);

    EXPECT_EQ(apiSetAudioMediaNsLevel(p.get(), t, 3), 1);
    EXPECT_EQ(t->nNsLevel.load(), 3);
    EXPECT_EQ(t->ns_restart.load(), 1);

    // Factors of 0 or less become the neutral 1.0: 0 and -2 are replaced, and 1.25 is kept.
    EXPECT_EQ(apiSetAudioMediaSoundTouchParam(p.get(), t, 0, -2, 1.25), 1);
    EXPECT_EQ(t->tempo, 1.0);
    EXPECT_EQ(t->pitch, 1.0);
    EXPECT_EQ(t->rate, 1.25);

    AudioEchoParam echo = {{1, 2, 3, 4, 5, 6, 7, 8}};
    AudioReverbParam reverb = {{9, 10, 11, 12}};
    EXPECT_EQ(apiSetAudioMediaEchoParam(p.get(), t, &echo), 1);
    EXPECT_EQ(apiSetAudioMediaReverbParam(p.get(), t, &reverb), 1);
    // The values are held inside the track itself, so the caller's structures need not outlive the
    // calls.
    EXPECT_EQ(std::memcmp(&t->echo, &echo, 32), 0);
    EXPECT_EQ(std::memcmp(&t->reverb, &reverb, 16), 0);
    EXPECT_EQ(Kind(apiSetAudioMediaEchoParam(p.get(), t, nullptr)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiSetAudioMediaReverbParam(p.get(), t, nullptr)), SLIDE_ERR_BAD_ARGUMENT);

    // SoX: by name (texts never cut), the reverb arguments, then a type that clears
    // the arguments and the name but not the parameters.
    EXPECT_EQ(apiSetAudioMediaSoxEffectByName(p.get(), reinterpret_cast<AudioMedia *>(0x10), "", nullptr), 1);
    // The limit is tighter than for the filter description: 1024 characters are already too many
    // for the name or the parameters.
    EXPECT_EQ(Kind(apiSetAudioMediaSoxEffectByName(p.get(), t, std::string(1024, 'n').c_str(), nullptr)),
              SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(apiSetAudioMediaSoxEffectByName(p.get(), t, "echo", std::string(1024, 'p').c_str())),
              SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(apiSetAudioMediaSoxEffectByName(p.get(), t, "echo", "0.8|0.9|1000|0.3"), 1);
    EXPECT_STREQ(t->szEffectName, "echo");
    EXPECT_STREQ(t->szEffectParam, "0.8|0.9|1000|0.3");
    EXPECT_EQ(apiSetAudioMediaSoxReverbEffect(p.get(), t, 0, 0, 0, 0, 0, 0), 1);
    EXPECT_EQ(t->sox_reverb_args[0], 0);
    // Written directly, so that the reverb call below has a type to clear. Reverb arguments and an
    // effect type displace each other: setting one resets the other.
    t->sox_effect_type = 4;
    EXPECT_EQ(apiSetAudioMediaSoxReverbEffect(p.get(), t, 50, 50, 100, 0, 0, 3), 1);
    EXPECT_EQ(t->sox_reverb_args[5], 3);
    EXPECT_EQ(t->sox_effect_type, 0);
    EXPECT_EQ(apiSetAudioMediaSoxEffect(p.get(), t, 2, 5), 1);
    EXPECT_EQ(t->sox_effect_type, 2);
    EXPECT_EQ(t->sox_preset_index, 5);
    EXPECT_EQ(t->sox_reverb_args[0], 0);
    EXPECT_STREQ(t->szEffectName, "");
    EXPECT_STREQ(t->szEffectParam, "0.8|0.9|1000|0.3");

    // Curve: an owned copy; none or a count of 0 removes it; the flag is raised each time.
    SpeedCurvePoint pts[3] = {{0, 2}, {4, 1}, {10, 1}};
    EXPECT_EQ(apiSetAudioMediaCurveRate(p.get(), t, pts, 3), 1);
    ASSERT_NE(t->curve_points, nullptr);
    EXPECT_NE(t->curve_points, pts);
    EXPECT_EQ(t->nCount.load(), 3);
    EXPECT_EQ(t->curve_points[1].time, 4);
    EXPECT_EQ(t->curve_changed.exchange(0), 1);
    // The points are still passed, but the count of 0 decides. The earlier copy is dropped and the
    // flag goes up again, so that the removal is noticed as well.
    EXPECT_EQ(apiSetAudioMediaCurveRate(p.get(), t, pts, 0), 1);
    EXPECT_EQ(t->curve_points, nullptr);
    EXPECT_EQ(t->nCount.load(), 0);
    EXPECT_EQ(t->curve_changed.load(), 1);
}

// Whether an open decoder can stay depends on the cut start. A new end only changes where reading
// stops; a new start needs another position, so it is left to a reopen.
TEST(AudioTrackSettings, CutChangeOfAnOpenDecoder) {
    ProjectPtr p = NewProject();
    ASSERT_TRUE(p);
    AudioMedia *t = AddTrack(p.get(), Wav(), 0, 1500000);
    ASSERT_EQ(SlideOpenAudio(p.get(), t), 1);
    AudioDecoder *d = t->decoder.load();
    ASSERT_NE(d, nullptr);
    // Same start: the open decoder's end moves in place.
    EXPECT_EQ(apiSetAudioMediaCutTime(p.get(), t, 0, 700000), 1);
    EXPECT_EQ(d->time_end.load(), 700000);
    EXPECT_EQ(t->cut_changed.load(), 0);
    // Another start: the decoder is reopened at the next chunk.
    EXPECT_EQ(apiSetAudioMediaCutTime(p.get(), t, 100000, 700000), 1);
    // No audio thread runs in this test, so nothing consumes the flag and it can still be read
    // here.
    EXPECT_EQ(t->cut_changed.load(), 1);
    EXPECT_EQ(t->time_start.load(), 100000);
}

TEST(AudioTrackSettings, ProjectWideSettings) {
    ProjectPtr p = NewProject();
    ASSERT_TRUE(p);
    EXPECT_EQ(apiSetAudioFadeTime(p.get(), 1000, 2000), 1);
    EXPECT_EQ(p->audio_fade_in, 1000);
    EXPECT_EQ(p->audio_fade_out, 2000);
    EXPECT_EQ(apiSetAudioFilter(p.get(), 5), 1);
    EXPECT_EQ(p->audio_filter_type, 5);
    EXPECT_EQ(p->audio_filter_changed.exchange(0), 1);
    // The project follows the same rule as a track: 2.0 is kept, while 0 and -1 become 1.0. The
    // call also selects the filter type, replacing the 5 set above.
    EXPECT_EQ(apiSetAudioSoundTouchParam(p.get(), 2.0, 0, -1), 1);
    EXPECT_EQ(p->dbTempo, 2.0);
    EXPECT_EQ(p->dbPitch, 1.0);
    EXPECT_EQ(p->dbRate, 1.0);
    EXPECT_EQ(p->audio_filter_type, AUDIO_FILTER_SOUND_TOUCH);
    EXPECT_EQ(p->audio_filter_changed.load(), 1);
    EXPECT_EQ(apiEnableNs(p.get()), 1);
    EXPECT_EQ(apiSetNsLevel(p.get(), 3), 1);
    // Without a project these calls return the error and leave the last error alone. Each lambda
    // has a type of its own, so std::function is needed to put them in one vector.
    for (auto call : std::vector<std::function<int()>>{
             [] { return apiSetAudioFadeTime(nullptr, 0, 0); }, [] { return apiSetAudioFilter(nullptr, 1); },
             [] { return apiSetAudioSoundTouchParam(nullptr, 1, 1, 1); }, [] { return apiEnableNs(nullptr); },
             [] { return apiSetNsLevel(nullptr, 1); }, [] { return apiClearAudioMedias(nullptr); }}) {
        kw::SetLastError(0);
        EXPECT_EQ(Kind(call()), SLIDE_ERR_BAD_ARGUMENT);
        EXPECT_EQ(kw::GetLastError(), 0);
    }
}

// ---------------------------------------------------------------- removal and the busy rule

// Stands in for the audio thread: parks when asked, ends on stop.
struct FakeAudioThread {
    SlideContext *ctx;
    // The wish to park, written by the test or its helper thread. The loop in Run copies it to the
    // project's audio_parked, the flag that the track calls look at.
    std::atomic<int> park{0};
    static void *Run(void *arg) {
        auto *f = static_cast<FakeAudioThread *>(arg);
        // The wish is passed on about once a millisecond until stop is raised. This loop reads
        // both this object and the project, so both must live until the thread has been joined.
        while (!f->ctx->stop.load()) {
            f->ctx->audio_parked.store(f->park.load());
            kw::platform::SleepMs(1);
        }
        f->ctx->audio_dispatch_over.store(1);
        return nullptr;
    }
    // The thread's handle goes into the project's audio_dispatch_pid, where SlideJoinThread finds
    // it at the end. A failed ASSERT here leaves this function only, not the test that called it.
    void Start() { ASSERT_EQ(kwtest::StartThread(ctx->audio_dispatch_pid, Run, this), 0); }
};

TEST(AudioTrackRemove, RemovalFreesTheTrackAndRecomputesTheTimeline) {
    ProjectPtr p = NewProject();
    ASSERT_TRUE(p);
    // The timeline runs from 0 to 4000000. This is the only track with a timeline end, so removing
    // it must bring the total time back to 0.
    ASSERT_EQ(apiAddAudioMedia(p.get(), Wav().c_str(), 1.0, 0, 0, 0, 4000000), 1);
    AudioMedia *a = p->audio_media_list.load();
    AudioMedia *b = AddTrack(p.get(), Wav());
    // The second track owns a copied curve and the first gets an open decoder, so the removals
    // below have both kinds of resource to release.
    SpeedCurvePoint pts[2] = {{0, 2}, {1, 1}};
    ASSERT_EQ(apiSetAudioMediaCurveRate(p.get(), b, pts, 2), 1);
    ASSERT_EQ(SlideOpenAudio(p.get(), a), 1);
    kw::SetLastError(0);
    // A missing track is stored as the last error, unlike the refusal of a busy project in the
    // next test.
    EXPECT_EQ(Kind(apiClearAudioMedia(p.get(), nullptr)), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(Kind(kw::GetLastError()), SLIDE_ERR_BAD_ARGUMENT);
    EXPECT_EQ(apiClearAudioMedia(p.get(), a), 1);
    EXPECT_EQ(p->audio_media_list.load(), b);
    EXPECT_EQ(p->totaltime.load(), 0);
    EXPECT_EQ(p->audio_reopen_req.exchange(0), 1);
    // The old handle is no longer on the list. No track was added since, so its address cannot
    // belong to a listed one.
    EXPECT_EQ(Kind(apiClearAudioMedia(p.get(), a)), SLIDE_ERR_BAD_ARGUMENT);  // gone
    EXPECT_EQ(apiClearAudioMedias(p.get()), 1);
    EXPECT_EQ(p->audio_media_list.load(), nullptr);
    EXPECT_EQ(apiClearAudioMedias(p.get()), 1);  // empty list
}

// Tracks may be removed once the audio thread has finished or is parked. While playing, or working
// with an idle status as in an export, the removal is refused and the list stays as it was; when
// paused, the call waits until the thread parks.
TEST(AudioTrackRemove, BusyRuleWhileTheAudioThreadRuns) {
    struct Case {
        const char *label;
        int status;
        bool parked_later;  // the thread parks only after the call started
        bool finished;
        bool allowed;
    } cases[] = {
        {"playing", SLIDE_STATUS_PLAYING, false, false, false},
        {"paused: waits for the park", SLIDE_STATUS_PAUSED, true, false, true},
        {"export (status idle), working", SLIDE_STATUS_IDLE, false, false, false},
        {"thread finished", SLIDE_STATUS_PLAYING, false, true, true},
        {"stopped, parked", SLIDE_STATUS_STOPPED, false, false, true},
    };
    for (const Case &c : cases) {
        ProjectPtr p = NewProject();
        ASSERT_TRUE(p);
        AudioMedia *t = AddTrack(p.get(), Wav());
        // With a second track, a count of 1 means that just the chosen track went, and 2 that
        // nothing was removed.
        AddTrack(p.get(), Wav());
        FakeAudioThread fake{p.get()};
        fake.park.store(c.status == SLIDE_STATUS_STOPPED ? 1 : 0);
        // Set before the thread starts, because the call below may come before the loop's first
        // turn. The stopped case would otherwise find the thread not yet parked.
        p->audio_parked.store(fake.park.load());
        p->play_status.store(c.status);
        fake.Start();
        if (c.finished) p->audio_dispatch_over.store(1);
        pthread_t parker = 0;
        if (c.parked_later) {
            // Parks a little later on another thread: the call must wait for it.
            pthread_create(&parker, nullptr, [](void *f) -> void * {
                // The delay gives the call below time to begin while the thread is still unparked,
                // so that it really has to wait.
                kw::platform::SleepMs(30);
                static_cast<FakeAudioThread *>(f)->park.store(1);
                return nullptr;
            }, &fake);
        }
        kw::SetLastError(0);
        const int r = apiClearAudioMedia(p.get(), t);
        if (c.allowed) {
            EXPECT_EQ(r, 1) << c.label;
            EXPECT_EQ(TrackCount(p.get()), 1) << c.label;
            if (c.parked_later) {
                // The flag was 0 when the thread started, so finding 1 now shows that the call did
                // not return before the park.
                EXPECT_EQ(p->audio_parked.load(), 1) << c.label;
            }
        } else {
            EXPECT_EQ(Kind(r), SLIDE_ERR_BAD_ARGUMENT) << c.label;
            EXPECT_EQ(kw::GetLastError(), 0) << c.label;  // not stored
            EXPECT_EQ(TrackCount(p.get()), 2) << c.label;
            // The rule covers clearing the whole list and setting background music too, since both
            // would change tracks that the audio thread may be using.
            EXPECT_EQ(Kind(apiClearAudioMedias(p.get())), SLIDE_ERR_BAD_ARGUMENT) << c.label;
            EXPECT_EQ(Kind(apiSetAudioBackgroundMuisc(p.get(), Wav().c_str(), 0, 0)), SLIDE_ERR_BAD_ARGUMENT)
                << c.label;
            EXPECT_EQ(TrackCount(p.get()), 2) << c.label;
        }
        // The helper writes to fake, so it must end before fake goes out of scope. A zero handle
        // means that none was started.
        if (parker) pthread_join(parker, nullptr);
        p->stop.store(1);
        SlideJoinThread(p->audio_dispatch_pid);
    }
}

}  // namespace
