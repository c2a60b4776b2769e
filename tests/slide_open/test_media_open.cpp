// SlideOpenMedia and SlideCloseMedia on pictures and videos.
#include "open_test_util.h"

#include <atomic>
#include <vector>

#include "media/media.h"
#include "platform/poll.h"
#include "slide/slide_media_open.h"

using opentest::AddMedia;
using opentest::Kind;
using opentest::Project;

namespace {

// Load-image callback that answers with nothing `empty_answers` times, then with a
// picture of `width` x `height` whose byte size is `bytes` (0: exact).
struct HostPictures {
    // Compared with the number of calls made before the current one, so 3 leaves the first three
    // calls empty and lets the fourth deliver.
    int empty_answers = 0;
    int width = 8, height = 6;
    // A non-zero value is both the size reported and the size allocated, so a count that is too
    // small still describes a real buffer.
    int bytes = 0;
    std::atomic<int> calls{0};

    // Static, so that it can be stored as a plain function pointer; the object itself comes back
    // through `user`, which Install set.
    static int Answer(void *, int mode, SlideLoadImageInfo *info, void *user) {
        auto *self = static_cast<HostPictures *>(user);
        EXPECT_EQ(mode, 1);
        EXPECT_EQ(info->pixel_format, SLIDE_PIX_HOST_BGRA);
        // fetch_add gives the count before this call: with empty_answers at 3, calls seeing 0, 1
        // and 2 return here with `info` untouched, and the one seeing 3 goes on.
        if (self->calls.fetch_add(1) < self->empty_answers) return 0;
        const int size = self->bytes ? self->bytes : self->width * self->height * 4;
        info->width = self->width;
        info->height = self->height;
        info->buffer_size = size;
        // No pointer is kept here, so the buffer passes to the caller along with the filled
        // `info`.
        info->pixels = apiMallocMem(size);
        memset(info->pixels, 0x7F, size);
        return 1;
    }
    // The context keeps a bare pointer to this object, which must therefore stay alive and in
    // place for as long as an open can call Answer.
    void Install(SlideContext *ctx) {
        ctx->pCBLoadImage = Answer;
        ctx->load_image_user_data = this;
    }
};

TEST(MediaOpen, StillPictureThroughReaderAndClose) {
    Project p;
    SlideMedia *m = AddMedia(p.ctx, SLIDE_MEDIA_PICTURE, kwtest::Fixture("still.png"));
    ASSERT_EQ(SlideOpenMedia(p.ctx, m, SLIDE_OPEN_NOW), 1);
    EXPECT_TRUE(m->ready.load());
    EXPECT_EQ(m->width, 64);
    EXPECT_EQ(m->height, 48);
    EXPECT_EQ(m->pixel_code, SLIDE_PIX_HOST_BGRA);
    // 12288 bytes, exactly one 32-bit picture: anything else still charged to the project after
    // the decode would break the equality.
    EXPECT_EQ(p->nMemMalloced.load(), 64 * 48 * 4);
    // The last argument asks for the picture memory to go too, which is why the buffer and the
    // project's byte count are checked afterwards.
    EXPECT_EQ(SlideCloseMedia(p.ctx, m, 1), 1);
    EXPECT_FALSE(m->ready.load());
    EXPECT_EQ(m->picture_buffer, nullptr);
    EXPECT_EQ(p->nMemMalloced.load(), 0);
}

// A picture is decoded without the process-wide decoder lock, so another project's
// opens and closes never wait for it.
TEST(MediaOpen, PicturesOpenWhileAnotherThreadHoldsTheDecoderLock) {
    Project p;
    SlideMedia *m = AddMedia(p.ctx, SLIDE_MEDIA_PICTURE, kwtest::Fixture("still.png"));
    int r = 0;
    // The helper's result only tells that the open finished; `r` is checked separately, because an
    // open that failed early would finish as well.
    EXPECT_TRUE(kwtest::FinishesWhileDecoderLockIsHeld([&] { r = SlideOpenMedia(p.ctx, m, SLIDE_OPEN_NOW); }));
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(m->ready.load());
}

// A video decoded in software needs the process-wide decoder lock nowhere: its load,
// probe, codec open, the read up to its first frame, the key-frame index its decoder
// builds, and its close all finish while another thread holds it.
TEST(MediaOpen, SoftwareVideosOpenAndCloseWhileAnotherThreadHoldsTheDecoderLock) {
    Project p;
    SlideMedia *m = AddMedia(p.ctx, SLIDE_MEDIA_STREAM, kwtest::Fixture("counter.mp4"));
    int opened = 0, closed = 0;
    bool indexed = false;
    EXPECT_TRUE(kwtest::FinishesWhileDecoderLockIsHeld([&] {
        opened = SlideOpenMedia(p.ctx, m, SLIDE_OPEN_SOON);  // reads up to the first frame
        MediaDecoder *d = SlideMediaDecoder(m);
        // Without a decoder, `closed` and `indexed` keep their starting values, so the
        // expectations below report the failure and no null pointer is read.
        if (!d) return;
        // Waited for before the close, so that the index build itself is shown to finish while the
        // lock is held elsewhere.
        indexed = kw::platform::PollUntil([d] { return d->index_done.load() != 0; }, 1, 30000) ==
                  kw::platform::PollResult::Met;
        closed = SlideCloseMedia(p.ctx, m, 1);
    }));
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(indexed) << "the key-frame index was built";
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(m->handle, nullptr);
}

// Pictures the frame walk gets: their sizes, turned once by the user rotation only
// where the host does not turn them itself.
TEST(MediaOpen, PictureKindsAndUserRotation) {
    struct Case {
        const char *name;
        int type;
        const char *file;
        int angle;
        bool host_rotates;
        int width, height;
    } cases[] = {
        {"animated PNG", SLIDE_MEDIA_APNG, "anim.apng", 0, false, 40, 30},
        {"animated WebP", SLIDE_MEDIA_WEBP, "anim.webp", 0, false, 40, 30},
        {"picture turned 90", SLIDE_MEDIA_PICTURE, "still.png", 90, false, 48, 64},
        {"picture turned 180", SLIDE_MEDIA_PICTURE, "still.png", 180, false, 64, 48},
        {"the host turns it", SLIDE_MEDIA_PICTURE, "still.png", 90, true, 64, 48},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new project for each case, so that the byte count starts afresh and the exact
        // comparisons below hold.
        Project p;
        // Having a frame callback is what makes this a host that turns pictures itself: the 90
        // degree case then stays 64x48 where it would otherwise become 48x64.
        if (c.host_rotates) p->cb_video_frame_ui = [](SlideFrame *, void *) { return 0; };
        SlideMedia *m = AddMedia(p.ctx, c.type, kwtest::Fixture(c.file));
        // Set before the open, which turns the pixels as it loads them; width and height come out
        // already swapped for a quarter turn.
        m->angleUser = c.angle;
        ASSERT_EQ(SlideOpenMedia(p.ctx, m, SLIDE_OPEN_NOW), 1);
        EXPECT_TRUE(m->ready.load());
        EXPECT_EQ(m->width, c.width);
        EXPECT_EQ(m->height, c.height);
        EXPECT_EQ(m->picture_size, c.width * c.height * 4);
        // One picture's worth even for the animated files: 40 * 30 * 4 = 4800 bytes.
        EXPECT_EQ(p->nMemMalloced.load(), m->picture_size);
        SlideCloseMedia(p.ctx, m, 1);
        EXPECT_EQ(m->handle, nullptr);
        EXPECT_EQ(p->nMemMalloced.load(), 0);
    }
}

// The cases share one project, so each failed open must also leave it fit for the next one.
TEST(MediaOpen, FailuresGiveTheirKinds) {
    Project p;
    EXPECT_EQ(Kind(SlideOpenMedia(p.ctx, nullptr, 1)), SLIDE_ERR_BAD_ARGUMENT);
    struct Case {
        const char *name;
        int type;
        std::string path;
        int kind;
        bool path_reported;
    } cases[] = {
        {"missing picture", SLIDE_MEDIA_PICTURE, "/nowhere/a.png", SLIDE_ERR_PICTURE_LOAD, true},
        {"missing APNG", SLIDE_MEDIA_APNG, "/nowhere/a.apng", SLIDE_ERR_PICTURE_LOAD, true},
        {"missing video", SLIDE_MEDIA_STREAM, "/nowhere/a.mp4", SLIDE_ERR_MEDIA_OPEN, false},
        {"not a media file", SLIDE_MEDIA_STREAM, kwtest::Fixture("garbage.mp4"), 0, false},
        {"host buffer without pixels", SLIDE_MEDIA_HOST_BUFFER, "", SLIDE_ERR_NOT_READY, false},
        {"name only", SLIDE_MEDIA_NAME_ONLY, "name", SLIDE_ERR_NOT_SUPPORTED, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so that a path left by an earlier failure cannot be taken for
        // this one's.
        p->load_failed_path[0] = 0;
        SlideMedia *m = AddMedia(p.ctx, c.type, c.path);
        const int r = SlideOpenMedia(p.ctx, m, SLIDE_OPEN_NOW);
        // A kind of 0 marks a case whose exact error is left open; only the negative result is
        // required there.
        if (c.kind) {
            EXPECT_LT(r, 0);
            EXPECT_EQ(Kind(r), c.kind);
        } else {
            EXPECT_LT(r, 0);  // whatever the decoder says, never success
        }
        EXPECT_FALSE(m->ready.load());
        if (c.path_reported) {
            EXPECT_STREQ(p->load_failed_path, c.path.c_str());
        }
    }
}

// The host's callback: retried while it answers nothing, its byte count checked, and
// a second media of the same path copied without asking again.
TEST(MediaOpen, LoadImageCallback) {
    {
        Project p;
        HostPictures host;
        host.empty_answers = 3;
        host.Install(p.ctx);
        SlideMedia *a = AddMedia(p.ctx, SLIDE_MEDIA_PICTURE, "/host/a.jpg");
        // The retries happen inside this single open: three empty answers and one picture make the
        // four calls counted below.
        ASSERT_EQ(SlideOpenMedia(p.ctx, a, SLIDE_OPEN_AHEAD), 1);
        EXPECT_TRUE(a->ready.load());
        EXPECT_EQ(host.calls.load(), 4);
        EXPECT_EQ(p->nMemMalloced.load(), 8 * 6 * 4);

        SlideMedia *b = AddMedia(p.ctx, SLIDE_MEDIA_PICTURE, "/host/a.jpg");
        ASSERT_EQ(SlideOpenMedia(p.ctx, b, SLIDE_OPEN_AHEAD), 1);
        EXPECT_TRUE(b->ready.load());
        EXPECT_EQ(host.calls.load(), 4) << "the same path was asked for again";
        // Each media owns its buffer. Were the two pointers equal, the memcmp below would compare
        // a buffer with itself and prove nothing.
        ASSERT_NE(b->picture_buffer, a->picture_buffer);
        EXPECT_EQ(memcmp(a->picture_buffer, b->picture_buffer, a->picture_size), 0);
        EXPECT_EQ(p->nMemMalloced.load(), 2 * 8 * 6 * 4);
    }
    struct Case {
        const char *name;
        int empty_answers;
        int bytes;
        int calls;
    } cases[] = {
        {"never answers: 1 + 10 retries", 1000, 0, 11},
        {"byte count below the picture", 0, 8 * 6 * 4 - 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Project p;
        HostPictures host;
        host.empty_answers = c.empty_answers;
        // The second case reports 191 bytes where 8 x 6 pixels need 192; such an answer is refused
        // at once, hence one call and no retry.
        host.bytes = c.bytes;
        host.Install(p.ctx);
        SlideMedia *m = AddMedia(p.ctx, SLIDE_MEDIA_PICTURE, "/host/b.jpg");
        const int r = SlideOpenMedia(p.ctx, m, SLIDE_OPEN_NOW);
        EXPECT_EQ(Kind(r), SLIDE_ERR_PICTURE_LOAD);
        EXPECT_FALSE(m->ready.load());
        EXPECT_EQ(m->picture_buffer, nullptr);
        EXPECT_EQ(host.calls.load(), c.calls);
        EXPECT_STREQ(p->load_failed_path, "/host/b.jpg");
        // The refused buffer must not stay charged to the project either.
        EXPECT_EQ(p->nMemMalloced.load(), 0);
    }
}

TEST(MediaOpen, BudgetDefersOnlyOpensAhead) {
    Project p;
    // One byte over the budget, without allocating anything.
    p->nMemMalloced.store(p->media_memory_budget + 1);
    SlideMedia *m = AddMedia(p.ctx, SLIDE_MEDIA_PICTURE, kwtest::Fixture("still.png"));
    // A deferred open also returns 1, so only `ready` tells it from one that really opened the
    // media.
    EXPECT_EQ(SlideOpenMedia(p.ctx, m, SLIDE_OPEN_AHEAD), 1);
    EXPECT_FALSE(m->ready.load());
    EXPECT_EQ(SlideOpenMedia(p.ctx, m, SLIDE_OPEN_NOW), 1);
    EXPECT_TRUE(m->ready.load());
    SlideCloseMedia(p.ctx, m, 1);
    // The close takes back only the picture's own bytes; the made-up count has to be cleared by
    // hand.
    p->nMemMalloced.store(0);
}

// The luma of the counter clip's frame n is 4n.
int FrameIndex(const MediaDecoder *dec) {
    const AVFrame *f = dec->decoded_frame;
    // -1 lies below any frame number, so a missing picture fails the range check in the caller.
    if (!f || !f->data[0]) return -1;
    // Samples row 60, column 80, stepping by linesize because rows may be padded. Adding 2 rounds
    // to the nearest frame: lumas 118 to 121 all give 30.
    return (f->data[0][f->linesize[0] * 60 + 80] + 2) / 4;
}

TEST(MediaOpen, VideoWithCutStartDecodesFromThere) {
    Project p;
    p->cb_video_frame_ui = [](SlideFrame *, void *) { return 0; };  // the host takes NV12
    SlideMedia *m = AddMedia(p.ctx, SLIDE_MEDIA_STREAM, kwtest::Fixture("counter.mp4"));
    // In microseconds and set before the open, which positions the decoder there; frame 30 at 3 s
    // means ten frames a second.
    m->cut_start = 3000000;
    // The counter is global to the process, so it is compared with its earlier value and not with
    // zero.
    const int sw_before = g_nSwCodecOpened.load();
    ASSERT_EQ(SlideOpenMedia(p.ctx, m, SLIDE_OPEN_NOW), 1);
    ASSERT_TRUE(m->ready.load());
    MediaDecoder *dec = SlideMediaDecoder(m);
    ASSERT_NE(dec, nullptr);
    EXPECT_GE(FrameIndex(dec), 30);
    EXPECT_LE(FrameIndex(dec), 31);
    EXPECT_EQ(m->width, 160);
    EXPECT_EQ(m->height, 120);
    EXPECT_EQ(m->decoder_output_format, kSlideDecodeNV12);
    // 57600 bytes, twice the 28800 that one 160x120 NV12 picture takes.
    EXPECT_EQ(m->picture_size, 160 * 120 * 3);
    EXPECT_EQ(m->play_duration, dec->duration - 3000000);
    EXPECT_EQ(g_nSwCodecOpened.load(), sw_before + 1);
    // A pending seek on a ready media is applied by the next open.
    m->pending_seek_time = 1000000;
    // The media is already ready, so this call only carries out the seek: the pending time moves
    // to last_seek_time and -1 marks that none is waiting.
    ASSERT_EQ(SlideOpenMedia(p.ctx, m, SLIDE_OPEN_AHEAD), 1);
    EXPECT_EQ(m->pending_seek_time, -1);
    EXPECT_EQ(m->last_seek_time, 1000000);
    EXPECT_EQ(m->seek_done, 1);

    SlideCloseMedia(p.ctx, m, 1);
    EXPECT_EQ(m->handle, nullptr);
    EXPECT_EQ(g_nSwCodecOpened.load(), sw_before);
    EXPECT_EQ(p->nMemMalloced.load(), 0);
}

// An internal export without host callbacks composes 32-bit pictures only.
TEST(MediaOpen, WithoutHostCallbacksVideoDecodesTo32Bit) {
    Project p;
    SlideMedia *m = AddMedia(p.ctx, SLIDE_MEDIA_STREAM, kwtest::Fixture("counter.mp4"));
    // Any non-zero value will do: it lets the check below see that the open resets the id to 0.
    m->resource_id = 9;
    ASSERT_EQ(SlideOpenMedia(p.ctx, m, SLIDE_OPEN_NOW), 1);
    ASSERT_TRUE(m->ready.load());
    EXPECT_EQ(m->decoder_output_format, kSlideDecodeBGRA);
    EXPECT_EQ(m->picture_size, 160 * 120 * 4);
    EXPECT_EQ(m->resource_id, 0);
    SlideCloseMedia(p.ctx, m, 1);
}

}  // namespace
