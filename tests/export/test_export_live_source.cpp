// A project whose clip states no duration (a WebM recorded to a pipe): the media list
// takes it with the length its packets give, and the export shows every frame of it.
#include <gtest/gtest.h>

#include <kerrow/export.h>
#include <kerrow/group.h>
#include <kerrow/media_list.h>
#include <kerrow/settings.h>

#include <cstring>
#include <vector>

#include "support/handles.h"
#include "support/support.h"

namespace {

constexpr int W = 160, H = 120;

TEST(ExportLiveSource, ARecordingWithoutDurationExportsFrameByFrame) {
    const std::string clip_path = kwtest::Fixture("counter_live.webm");
    ASSERT_FALSE(kwtest::Ffprobe(clip_path)["format"].contains("duration")) << "the fixture states a duration";
    kwtest::ProjectHandle p(apiCreateSlide());
    kwtest::TempFolder dir;
    ASSERT_EQ(apiSetFrameSize(p, W, H), 1);
    ASSERT_EQ(apiSetPreviewFps(p, 10), 1);
    SlideMedia *clip = apiAddMediaSource(p, clip_path.c_str(), 0, 0);
    ASSERT_NE(clip, nullptr) << "kind " << kwtest::Kind(apiSlideGetLastError());

    FilterMoveParam group{}, layer{};
    const float r[4] = {0, 0, W, H};
    for (FilterMoveParam *m : {&group, &layer}) {
        memcpy(m->rt_show_start, r, sizeof r);
        memcpy(m->rt_show_end, r, sizeof r);
    }
    SlideGroup *g = apiCreateSlideGroup(p, 0, 2000000, &group);
    ASSERT_NE(g, nullptr);
    SlideElementTime t{};
    t.timeline_end = 2000000;
    ASSERT_EQ(apiAddSlideGroupElement(p, g, clip, &t, &layer), 1);
    const std::string out = dir.file("live.mp4");
    ASSERT_EQ(apiSetOutPath(p, out.c_str()), 1);
    ASSERT_EQ(apiEditMedia(p), 1) << "kind " << kwtest::Kind(apiSlideGetLastError());

    auto probe = kwtest::Ffprobe(out, {"-count_frames"});
    ASSERT_EQ(probe["streams"].size(), 1u);
    EXPECT_EQ(std::stoi(probe["streams"][0]["nb_read_frames"].get<std::string>()), 20);  // 2 s at 10 fps
    // Frame n of the output shows frame n of the clip (luma 8 per frame).
    std::vector<uint8_t> gray = kwtest::FfmpegDecodeRaw(out, "gray");
    ASSERT_EQ(gray.size(), size_t(20) * W * H);
    for (int n : {0, 7, 19}) EXPECT_NEAR(gray[size_t(n) * W * H + 60 * W + 80], 8 * n, 4) << "frame " << n;
}

}  // namespace
