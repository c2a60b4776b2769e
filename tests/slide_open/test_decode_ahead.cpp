// Decode-ahead and release decisions, single-threaded, with recorders in place of the
// media open and close.
#include "open_test_util.h"

#include <utility>
#include <vector>

#include "slide/slide_decode_ahead.h"
#include "slide/slide_media_open.h"
#include "slide/slide_memory.h"

using opentest::AddElement;
using opentest::AddGroup;
using opentest::AddMedia;
using opentest::Project;

namespace {

// Calls are kept in the order they arrive, and assigning a fresh Recorder{} also clears fail_with,
// so a test can start a new phase with opens succeeding again.
struct Recorder {
    std::vector<std::pair<SlideMedia *, int>> opens;   // media, force
    std::vector<std::pair<SlideMedia *, int>> closes;  // media, nFreeMem
    int layers_freed = 0;
    int fail_with = 0;

    // Gives the force of the first recorded open only, so a later open of the same media stays
    // hidden until rec_ is reset. 0 is a real force; -1 means the media was not opened.
    int ForceOf(const SlideMedia *m) const {
        for (auto &o : opens)
            if (o.first == m) return o.second;
        return -1;
    }
    // Here 0 means closed with nFreeMem 0, while -1 means no close was recorded at all.
    int FreeMemOf(const SlideMedia *m) const {
        for (auto &c : closes)
            if (c.first == m) return c.second;
        return -1;
    }
};
// The hooks are plain function pointers without a user argument, so they reach the running
// fixture's recorder through this global. It is null outside SetUp to TearDown.
Recorder *g_rec = nullptr;

// Leaves m->ready untouched, so a media opened in one pass is still unready in the next and can be
// recorded again.
int RecordOpen(SlideContext *, SlideMedia *m, int force) {
    g_rec->opens.emplace_back(m, force);
    return g_rec->fail_with ? g_rec->fail_with : 1;
}
// Clears ready as the only effect on the media; nothing is freed, so tests can go on using the
// pointer.
int RecordClose(SlideContext *, SlideMedia *m, int nFreeMem) {
    g_rec->closes.emplace_back(m, nFreeMem);
    m->ready.store(0);
    return 1;
}
int RecordLayer(FilterContext *) {
    ++g_rec->layers_freed;
    return 1;
}
const SlideReleaseOps kRecordOps = {RecordClose, RecordLayer};

class Decisions : public ::testing::Test {
protected:
    // The members are already built here, so rec_ can be published. It must be in g_rec before the
    // hooks are installed, since they dereference it unchecked.
    void SetUp() override {
        g_rec = &rec_;
        SlideSetDecodeAheadOpenForTest(RecordOpen);
        SlideSetReleaseOpsForTest(&kRecordOps);
        saved_error_ = kw::GetLastError();
        kw::SetLastError(0);
    }
    // Runs before the members are destroyed, so p_ is closed with the recorders already
    // uninstalled. g_rec is cleared after the hooks are taken out, so that none can meet a null
    // recorder.
    void TearDown() override {
        SlideSetDecodeAheadOpenForTest(nullptr);
        SlideSetReleaseOpsForTest(nullptr);
        kw::SetLastError(saved_error_);
        g_rec = nullptr;
    }
    // The path need not exist because opens only reach the recorder. Release tests pass ready = 1
    // to get a media that counts as open without any decoder behind it.
    SlideMedia *Media(int ready = 0, int type = SLIDE_MEDIA_STREAM) {
        SlideMedia *m = AddMedia(p_.ctx, type, "/nowhere/clip.mp4");
        m->ready.store(ready);
        return m;
    }
    // Runs the pass on the calling thread, with the time handed over through dispatching_time. The
    // over flag is expected even when a seek or a failed open cuts the pass short.
    void RunPass(int64_t t) {
        p_->dispatching_time.store(t);
        ThreadDecodeGroup(p_.ctx);
        EXPECT_EQ(p_->group_decoding_over.load(), 1);
    }

    Project p_;
    Recorder rec_;
    int saved_error_ = 0;
};

// One second in the timeline's microseconds, so 2900000 below is 2.9 s.
constexpr int64_t S = 1000000;

// A stream that ran out before the time and shows the last frame it kept (a seek past
// its end closed it) is left closed; one without a kept frame, or that repeats, opens.
TEST_F(Decisions, AStreamShowingItsKeptLastFrameIsNotOpenedAgain) {
    SlideGroup *g = AddGroup(p_.ctx, nullptr, 0, 10 * S);
    uint8_t kept[4] = {};
    SlideMedia *ran_out = Media(), *no_copy = Media(), *repeating = Media();
    for (SlideMedia *m : {ran_out, no_copy, repeating}) {
        // At speed 1.0 the media runs out at 3 s, while its element stays on screen until 10 s.
        // The pass at 5 s therefore falls 2 s after the end of the stream.
        m->play_duration = 3 * S;
        m->speed = 1.0;
        AddElement(g, m, 0, 10 * S);
    }
    ran_out->last_frame = kept;
    repeating->last_frame = kept;
    repeating->repeat = 1;
    RunPass(5 * S);
    EXPECT_EQ(rec_.ForceOf(ran_out), -1);
    EXPECT_EQ(rec_.ForceOf(no_copy), 1);
    EXPECT_EQ(rec_.ForceOf(repeating), 1);
    // Before its end it opens like any other.
    rec_ = Recorder{};
    RunPass(2 * S);
    EXPECT_EQ(rec_.ForceOf(ran_out), 1);
    // kept lives on this stack frame and the project is closed only after the test body returns,
    // so the pointers are detached first.
    ran_out->last_frame = nullptr;
    repeating->last_frame = nullptr;
}

// Which media of an upcoming and a running group are opened, and how hard.
TEST_F(Decisions, LookAheadAndForce) {
    struct Case {
        const char *name;
        bool preview;
        int64_t t;
        int force_near;  // element at the start of the group starting at 5 s; -1 not opened
        // Lands at 5 + 3 = 8 s on the timeline, still 3.5 s away in the latest case, hence -1 in
        // every row.
        int force_late;  // element starting 3 s into that group
        int force_now;   // element on screen in the group running from 0 to 10 s
    } cases[] = {
        {"more than 2 s before the group", true, 2900000, -1, -1, 1},
        {"within 2 s: wanted ahead", true, 3100000, 0, -1, 1},
        {"within 1 s in preview: due soon", true, 4500000, 2, -1, 1},
        {"within 1 s in an export", false, 4500000, 0, -1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Project p;
        // Media() and RunPass() work on p_, so the fresh project is swapped in to give each case
        // an empty group list. The fixture's own project waits in p meanwhile.
        std::swap(p.ctx, p_.ctx);
        rec_ = Recorder{};
        // The UI frame callback is what makes this a preview. The unary plus turns the lambda into
        // a function pointer, which the conditional needs to share a type with nullptr.
        p_->cb_video_frame_ui = c.preview ? +[](SlideFrame *, void *) { return 0; } : nullptr;
        SlideGroup *running = AddGroup(p_.ctx, nullptr, 0, 10 * S);
        SlideMedia *now = Media();
        AddElement(running, now, 0, 10 * S);
        SlideGroup *next = AddGroup(p_.ctx, nullptr, 5 * S, 9 * S);
        SlideMedia *near = Media(), *late = Media();
        AddElement(next, near, 0, 2 * S);
        AddElement(next, late, 3 * S, 4 * S);
        // Holds in every case, even with the next group out of reach, because the media on screen
        // is not ready.
        EXPECT_EQ(SlideNeedDecodeGroup(p_.ctx, p_->group_list.load(), c.t), 1);
        RunPass(c.t);
        EXPECT_EQ(rec_.ForceOf(near), c.force_near);
        EXPECT_EQ(rec_.ForceOf(late), c.force_late);
        EXPECT_EQ(rec_.ForceOf(now), c.force_now);
        // Hands the fixture its project back; p then closes the case's project at the end of the
        // iteration. The expectations above are non-fatal, so this line is reached even when they
        // fail.
        std::swap(p.ctx, p_.ctx);
    }
}

TEST_F(Decisions, NeedFollowsReadyMediaAndAliasSources) {
    SlideGroup *g = AddGroup(p_.ctx, nullptr, 3 * S, 6 * S);
    SlideMedia *src = Media(1);
    // The alias itself stays unready throughout, so the 0 expected first can only come from the
    // state of its source.
    SlideMedia *alias = Media(0, SLIDE_MEDIA_VISUAL_ALIAS);
    alias->alias_source = src;
    AddElement(g, alias, 0, 2 * S);
    EXPECT_EQ(SlideNeedDecodeGroup(p_.ctx, p_->group_list.load(), 2 * S), 0) << "the source is ready";
    src->ready.store(0);
    EXPECT_EQ(SlideNeedDecodeGroup(p_.ctx, p_->group_list.load(), 2 * S), 1);
    EXPECT_EQ(SlideNeedDecodeGroup(p_.ctx, p_->group_list.load(), 0), 0) << "3 s ahead";
    EXPECT_EQ(SlideNeedDecodeGroup(p_.ctx, p_->group_list.load(), 7 * S), 0) << "ended";
    // The element covers 3 to 5 s on the timeline, so at 4 s it is on screen and its source is
    // wanted with force 1.
    RunPass(4 * S);
    EXPECT_EQ(rec_.ForceOf(src), 1) << "an alias is opened through its source";
}

TEST_F(Decisions, SeekElsewhereStopsThePass) {
    SlideGroup *g = AddGroup(p_.ctx, nullptr, 0, 10 * S);
    SlideMedia *a = Media();
    AddElement(g, a, 0, 10 * S);
    // A pending seek to 7 s makes a pass at 1 s pointless, and it must end before the first open.
    p_->seek_video_req.store(1);
    p_->seek_time = 7 * S;
    RunPass(1 * S);
    EXPECT_TRUE(rec_.opens.empty());
    p_->seek_time = 1 * S;  // a seek to where the pass is does not stop it
    RunPass(1 * S);
    EXPECT_EQ(rec_.opens.size(), 1u);
    p_->seek_video_req.store(0);
}

TEST_F(Decisions, FailureStopsTheRunAndKeepsTheFirstError) {
    SlideGroup *g = AddGroup(p_.ctx, nullptr, 0, 10 * S);
    SlideMedia *a = Media(), *b = Media();
    // Both media are on screen and unready, so a pass that went on after the failure would record
    // two opens.
    AddElement(g, a, 0, 10 * S);
    AddElement(g, b, 0, 10 * S);
    rec_.fail_with = KW_ERR(SLIDE_ERR_MEDIA_OPEN);
    RunPass(1 * S);
    EXPECT_EQ(rec_.opens.size(), 1u) << "the pass ends at the failure";
    EXPECT_EQ(p_->stop.load(), 1);
    EXPECT_EQ(kw::GetLastError(), rec_.fail_with);

    p_->stop.store(0);
    // Differs from the code the recorder returns, so overwriting the earlier error would show.
    const int first = KW_ERR(SLIDE_ERR_PICTURE_LOAD);
    kw::SetLastError(first);
    RunPass(1 * S);
    EXPECT_EQ(kw::GetLastError(), first);
    p_->stop.store(0);
}

TEST_F(Decisions, PassedGroupsAndEndedElementsAreReleased) {
    SlideGroup *gone = AddGroup(p_.ctx, nullptr, 1 * S, 3 * S);
    SlideMedia *gone_m = Media(1);
    AddElement(gone, gone_m, 0, 2 * S);
    SlideGroup *open_end = AddGroup(p_.ctx, nullptr, 1 * S, 0);  // no end
    SlideMedia *open_m = Media(1);
    AddElement(open_end, open_m, 0, 0);
    // Element times count from the group's start: ended is shown from 2 to 3 s, the aliases from 3
    // to 4 s, and the second element of twice from 7 to 8 s. At 4 s only that last one is still to
    // come.
    SlideGroup *running = AddGroup(p_.ctx, nullptr, 2 * S, 20 * S);
    SlideMedia *ended = Media(1), *twice = Media(1), *with_alias = Media(1), *still = Media(1, SLIDE_MEDIA_PICTURE);
    SlideMedia *alias = Media(0, SLIDE_MEDIA_VISUAL_ALIAS);
    alias->alias_source = with_alias;
    SlideMedia *still_alias = Media(0, SLIDE_MEDIA_VISUAL_ALIAS);
    still_alias->alias_source = still;
    AddElement(running, ended, 0, 1 * S);
    AddElement(running, twice, 0, 1 * S);
    AddElement(running, with_alias, 0, 1 * S);
    AddElement(running, alias, 1 * S, 2 * S);
    AddElement(running, still, 0, 1 * S);
    AddElement(running, still_alias, 1 * S, 2 * S);
    AddElement(running, twice, 5 * S, 6 * S);

    p_->dispatching_time.store(4 * S);  // the release runs at the frame's time
    SlideFreePassedGroupListMemory(p_.ctx, p_->group_list.load(), 4 * S);
    EXPECT_EQ(rec_.FreeMemOf(gone_m), 1);
    EXPECT_EQ(rec_.FreeMemOf(open_m), -1) << "a group without an end never passes";
    EXPECT_EQ(rec_.FreeMemOf(ended), 1);
    EXPECT_EQ(rec_.FreeMemOf(twice), -1) << "shown again later in the group";
    EXPECT_EQ(rec_.FreeMemOf(with_alias), 0) << "the alias keeps the pictures";
    EXPECT_EQ(rec_.FreeMemOf(still), -1) << "a picture an alias shows stays";
}

TEST_F(Decisions, ReleaseKeeps) {
    struct Case {
        const char *name;
        bool recycle;
        int64_t group_start;
        int type;
    } cases[] = {
        {"the only group of a looping preview", true, 5 * S, SLIDE_MEDIA_STREAM},
        {"pictures of a group starting at 0", false, 0, SLIDE_MEDIA_PICTURE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Project p;
        std::swap(p.ctx, p_.ctx);
        rec_ = Recorder{};
        p_->recycle.store(c.recycle);
        SlideGroup *g = AddGroup(p_.ctx, nullptr, c.group_start, c.group_start + 2 * S);
        AddElement(g, Media(1, c.type), 0, 1 * S);
        // The time is 8 s past the group's end in both cases, so being passed is not enough to
        // release these media.
        SlideFreePassedGroupListMemory(p_.ctx, p_->group_list.load(), c.group_start + 10 * S);
        EXPECT_TRUE(rec_.closes.empty());
        std::swap(p.ctx, p_.ctx);
    }
}

TEST_F(Decisions, SeekReleasesGroupsAwayFromTheTarget) {
    SlideGroup *far = AddGroup(p_.ctx, nullptr, 0, 2 * S);
    SlideMedia *far_m = Media(1);
    AddElement(far, far_m, 0, 2 * S);
    // Lies well before the target at 8.5 s and would be released like far, but for the image group
    // that draws on it and covers 8 to 9 s.
    SlideGroup *source = AddGroup(p_.ctx, nullptr, 3 * S, 5 * S);
    SlideMedia *source_m = Media(1);
    AddElement(source, source_m, 0, 2 * S);
    SlideGroup *image = AddGroup(p_.ctx, nullptr, 8 * S, 9 * S);
    image->image_source = source;
    image->image_mode = 1;
    SlideMedia *image_m = Media(1);
    AddElement(image, image_m, 0, 1 * S);
    source->referencing_group = image;
    SlideGroup *target = AddGroup(p_.ctx, nullptr, 8 * S, 12 * S);
    SlideMedia *target_m = Media(1);
    AddElement(target, target_m, 0, 4 * S);
    // Sits in the far group, whose other media is released, so only its type can explain why it
    // stays.
    SlideMedia *host = Media(1, SLIDE_MEDIA_HOST_BUFFER);
    AddElement(far, host, 0, 2 * S);

    SlideFreeGroupListMemoryBySeek(p_.ctx, 8500000);
    EXPECT_EQ(rec_.FreeMemOf(far_m), 1);
    EXPECT_EQ(rec_.FreeMemOf(host), -1) << "a host buffer is never closed";
    EXPECT_EQ(rec_.FreeMemOf(source_m), -1) << "the source of an image group on screen";
    EXPECT_EQ(rec_.FreeMemOf(image_m), -1);
    EXPECT_EQ(rec_.FreeMemOf(target_m), -1);

    // Takes no time, so the media the seek spared are now expected to close too. Their earlier -1
    // shows that these closes come from this call.
    SlideFreeAllGroupListMemory(p_.ctx);
    for (SlideMedia *m : {source_m, image_m, target_m}) EXPECT_EQ(rec_.FreeMemOf(m), 1);
    EXPECT_EQ(rec_.FreeMemOf(host), -1);
}

// A media shown by elements of two groups stays open while the other one is on screen.
TEST_F(Decisions, SharedMediaInUseElsewhereStays) {
    SlideGroup *a = AddGroup(p_.ctx, nullptr, 0, 2 * S);
    SlideGroup *b = AddGroup(p_.ctx, nullptr, 1 * S, 6 * S);
    SlideMedia *shared = Media(1);
    AddElement(a, shared, 0, 2 * S);
    // Starts at 1 + 2 = 3 s on the timeline and runs to 6 s, so at 4 s it is on screen while group
    // a ended at 2 s.
    AddElement(b, shared, 2 * S, 0);  // open to the group's end
    p_->dispatching_time.store(4 * S);
    EXPECT_EQ(SlideIsMediaInUse(p_.ctx, p_->group_list.load(), 0, shared), 1);
    SlideFreePassedGroupListMemory(p_.ctx, p_->group_list.load(), 4 * S);
    EXPECT_EQ(rec_.FreeMemOf(shared), -1);
    // The calls differ only in dispatching_time: 2.7 s is 300 ms before the element and gives 0,
    // while 2.9 s is exactly 100 ms before it and already counts as in use.
    p_->dispatching_time.store(2900000 - 200000);
    EXPECT_EQ(SlideIsMediaInUse(p_.ctx, p_->group_list.load(), 0, shared), 0) << "before b's element";
    p_->dispatching_time.store(2900000);
    EXPECT_EQ(SlideIsMediaInUse(p_.ctx, p_->group_list.load(), 0, shared), 1) << "within 100 ms of it";
}

}  // namespace
