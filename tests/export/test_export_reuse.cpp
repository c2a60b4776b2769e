// Media shown again later in an export: each use opens a media at most once (the
// release keeps what the decode-ahead would open again), and a clip kept open for its
// next use starts that use from its first frame.
#include <gtest/gtest.h>

#include <kerrow/export.h>
#include <kerrow/group.h>
#include <kerrow/media_list.h>
#include <kerrow/settings.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/slideshow.h"
#include "support/handles.h"
#include "support/support.h"

namespace {

constexpr int W = 160, H = 120;
constexpr int64_t S = 1000000;

bool AddSlide(SlideContext *p, SlideMedia *m, int64_t start, int64_t end) {
    return kwtest::AddSlide(p, m, start, end, W, H) != nullptr;
}

// The host's picture loader: a flat picture per path, and a count of the loads (mode
// 1) of each; every picture the engine opens comes through here.
struct Loads {
    std::map<std::string, int> count;
};

int LoadPicture(void *source, int mode, SlideLoadImageInfo *info, void *user) {
    const std::string path = static_cast<const char *>(source);  // the media record reads as its path
    info->source_width = info->width = W;
    info->source_height = info->height = H;
    if (mode != 1) return 1;
    static_cast<Loads *>(user)->count[path]++;
    info->buffer_size = W * H * 4;
    info->pixels = apiMallocMem(info->buffer_size);
    if (!info->pixels) return 0;
    memset(info->pixels, path.back() * 7, info->buffer_size);
    return 1;
}

TEST(ExportReuse, PicturesShownAgainAreOpenedOncePerUse) {
    // 120 s of 2 s groups: A every other group (2 s apart, within the decode-ahead's
    // reach), B and C every fourth (6 s apart, beyond it).
    kwtest::ProjectHandle p = kwtest::NewMediaProject();
    kwtest::TempFolder dir;
    Loads loads;
    ASSERT_EQ(apiSetLoadImageCallback(p, LoadPicture, &loads), 1);
    ASSERT_EQ(apiSetFrameSize(p, W, H), 1);
    ASSERT_EQ(apiSetPreviewFps(p, 10), 1);
    const std::string a = kwtest::Fixture("red.png"), b = kwtest::Fixture("halves.png"),
                      c = kwtest::Fixture("blue.png");
    std::map<std::string, SlideMedia *> media;
    for (const std::string &name : {a, b, c}) {
        media[name] = apiAddMediaSource(p, name.c_str(), 0, 0);
        ASSERT_NE(media[name], nullptr) << name;
    }
    std::map<std::string, int> uses;
    const std::string order[] = {a, b, a, c};
    for (int i = 0; i < 60; i++) {
        const std::string &name = order[i % 4];
        ASSERT_TRUE(AddSlide(p, media[name], i * 2 * S, (i + 1) * 2 * S));
        uses[name]++;
    }
    const std::string out = dir.file("recurring.mp4");
    ASSERT_EQ(apiSetOutPath(p, out.c_str()), 1);
    ASSERT_EQ(apiEditMedia(p), 1);
    for (const auto &[name, n] : uses) {
        EXPECT_GE(loads.count[name], 1) << name;
        EXPECT_LE(loads.count[name], n) << name << " is opened more often than it is used";
    }
    auto probe = kwtest::Ffprobe(out, {"-count_frames"});
    ASSERT_EQ(probe["streams"].size(), 1u);
    EXPECT_EQ(std::stoi(probe["streams"][0]["nb_read_frames"].get<std::string>()), 1200);
}

TEST(ExportReuse, AClipShownAgainAfterAShortGapStartsFromItsFirstFrame) {
    // The counter clip (luma 8n in frame n, 10 fps), a picture for 1 s, the clip again.
    kwtest::ProjectHandle p = kwtest::NewMediaProject();
    kwtest::TempFolder dir;
    ASSERT_EQ(apiSetFrameSize(p, W, H), 1);
    ASSERT_EQ(apiSetPreviewFps(p, 10), 1);
    SlideMedia *clip = apiAddMediaSource(p, kwtest::Fixture("counter.mp4").c_str(), 0, 0);
    SlideMedia *red = apiAddMediaSource(p, kwtest::Fixture("red.png").c_str(), 0, 0);
    ASSERT_TRUE(clip && red);
    ASSERT_TRUE(AddSlide(p, clip, 0, 15 * S / 10));
    ASSERT_TRUE(AddSlide(p, red, 15 * S / 10, 25 * S / 10));
    ASSERT_TRUE(AddSlide(p, clip, 25 * S / 10, 4 * S));
    const std::string out = dir.file("again.mp4");
    ASSERT_EQ(apiSetOutPath(p, out.c_str()), 1);
    ASSERT_EQ(apiEditMedia(p), 1);
    std::vector<uint8_t> gray = kwtest::FfmpegDecodeRaw(out, "gray");
    ASSERT_EQ(gray.size(), size_t(40) * W * H);
    for (int n : {0, 10, 14, 25, 30, 39}) {
        const int clip_frame = n < 15 ? n : n - 25;
        EXPECT_NEAR(gray[size_t(n) * W * H + 60 * W + 80], 8 * clip_frame, 3) << "frame " << n;
    }
}

}  // namespace
