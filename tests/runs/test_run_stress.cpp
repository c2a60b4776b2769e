// A few hundred random control, snapshot and edit calls at random moments against a
// preview and an export of one project, the project closed at the end while whatever
// runs still runs: no call hangs, each answers one of its answers, and the sanitizers
// find nothing.
#include <gtest/gtest.h>

#include <random>

#include "runs_test_util.h"

namespace {

using namespace runtest;

constexpr int kCalls = 300;

bool Answered(int r) {
    if (r == 1 || r == 0) return true;
    const int kind = Kind(r);
    // Refused beside another run; an export stopped before a packet was written.
    return kind == SLIDE_ERR_BAD_ARGUMENT || kind == SLIDE_ERR_WRITE;
}

TEST(RunStress, RandomCallsAgainstAPreviewAndAnExport) {
    kwtest::FastClock clock(10);
    kwtest::TempFolder dir;
    for (unsigned seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        Project p;
        SlideContext *ctx = p.ctx.get();
        std::vector<std::thread> exports;
        std::atomic<int> bad_exports{0}, returned{0};
        int exports_started = 0;
        auto start_export = [&] {
            const std::string out = dir.file(std::to_string(seed) + "_" + std::to_string(exports_started++) + ".mp4");
            apiSetOutPath(ctx, out.c_str());  // refused while an export runs
            exports.emplace_back([ctx, &bad_exports, &returned] {
                const int r = apiEditMedia(ctx);
                // The last one may be stopped by the close: a failure then.
                if (!Answered(r) && Kind(r) != SLIDE_ERR_FAILED) bad_exports++;
                returned++;
            });
        };
        FilterMoveParam layer = {};
        layer.rt_show_start[2] = layer.rt_show_end[2] = W;
        layer.rt_show_start[3] = layer.rt_show_end[3] = H;
        std::vector<uint8_t> snapshot(size_t(W) * H * 4);
        start_export();  // the calls begin beside an export
        for (int i = 0; i < kCalls; ++i) {
            const int what = static_cast<int>(random() % 17);
            const int64_t t = static_cast<int64_t>(random() % (kTotal + 200000));
            int r = 1;
            auto call = [&](const char *name, auto fn) {
                r = kwtest::Bounded(name, kLimitS, fn);
                EXPECT_TRUE(Answered(r)) << name << " answered " << r;
            };
            switch (what) {
            case 0: call("apiPreviewInit", [&] { return apiPreviewInit(ctx); }); break;
            case 1: call("apiPreview", [&] { return apiPreview(ctx); }); break;
            case 2: call("apiPreviewSeek", [&] { return apiPreviewSeek(ctx, t); }); break;
            case 3: call("apiPreviewSeek2", [&] { return apiPreviewSeek2(ctx, t, 0); }); break;
            case 4: call("apiStopView", [&] { return apiStopView(ctx); }); break;
            case 5: call("apiStopEdit", [&] { return apiStopEdit(ctx); }); break;
            case 6: call("apiPrewPause", [&] { return apiPrewPause(ctx); }); break;
            case 7: call("apiPrewConintue", [&] { return apiPrewConintue(ctx); }); break;
            case 8: call("apiEditMediaPause", [&] { return apiEditMediaPause(ctx); }); break;
            case 9: call("apiEditMediaContinue", [&] { return apiEditMediaContinue(ctx); }); break;
            case 10:
                call("apiGetMediaSnapshot", [&] { return apiGetMediaSnapshot(ctx, p.picture, W, H, snapshot.data()); });
                break;
            case 11: {
                FilterMoveParam fresh = layer;
                call("apiUpdateElementMoveParam",
                     [&] { return apiUpdateElementMoveParam(ctx, p.first, p.picture_element, &fresh); });
                break;
            }
            case 12: {
                SlideElementTime et = {};
                et.timeline_end = kHalf;
                SlideMedia *m = random() % 2 ? p.picture : p.clip;
                call("apiUpdateElementMedia", [&] { return apiUpdateElementMedia(ctx, p.first, p.picture_element, m, &et); });
                break;
            }
            case 13:
                call("apiSetAudioMediaVolFactor",
                     [&] { return apiSetAudioMediaVolFactor(ctx, ctx->audio_media_list.load(), 0.2 + (random() % 8) / 10.0); });
                break;
            case 14: call("apiPrewRefresh", [&] { return apiPrewRefresh(ctx); }); break;
            case 15:
                if (exports.size() < 12) start_export();
                break;
            case 16: {
                const int lock = static_cast<int>(random() % 2);
                call("apiPreviewLock", [&] { return apiPreviewLock(ctx, lock); });
                break;
            }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        }
        // A host closes only once its export calls are made (the close waits for those
        // that block); then the project closes under whatever still runs.
        ASSERT_TRUE(WaitFor([&] {
            return ctx->export_calls.load() == static_cast<int>(exports.size()) - returned.load();
        }));
        EXPECT_EQ(kwtest::Bounded("apiCloseMediaEditor", kLimitS, [&] { return apiCloseMediaEditor(p.ctx.release()); }), 1);
        kwtest::Bounded("the exports", kLimitS, [&] {
            for (std::thread &e : exports) e.join();
            return 0;
        });
        EXPECT_EQ(bad_exports.load(), 0);

    }
}

}  // namespace
