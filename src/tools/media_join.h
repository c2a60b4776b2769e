// The join tool's records: the handle of one join and its list of clips.
#pragma once

#include <kerrow/media_join.h>

#include <atomic>
#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

// One clip of a join, in the order added.
struct MediaJoinClip {
    char szPath[2048];       // handed to FFmpeg as exactly that file (UTF-8)
    int64_t time_start = 0;  // µs; 0 or below: the clip's start
    int64_t time_end = 0;    // µs; 0: its end (MediaJoinInit puts the measured length)
    MediaJoinClip *next = nullptr;
};

// Copy state of one kind of stream (audio or video) across the clips.
struct JoinStream {
    AVStream *in = nullptr;   // first stream of that kind in the open clip
    AVStream *out = nullptr;  // its stream in the output
    int64_t last_pts = 0;     // output time base: the last packet written
    int64_t offset = 0;       // output time base: added to the open clip's times
    int64_t end_pts = AV_NOPTS_VALUE;   // largest pts + duration written so far
    int64_t last_dts = AV_NOPTS_VALUE;  // dts of the last packet written
    int64_t frame_duration = 0;         // input time base: for packets without one
    bool started = false;               // a packet of the open clip was written
    bool done = false;                  // the open clip's packets of this kind are over
};

struct MediaJoinContext {
    MediaJoinClip *clips = nullptr;
    AVFormatContext *input = nullptr;
    JoinStream audio;
    JoinStream video;
    std::atomic<int> audio_enable{0};
    std::atomic<int> video_enable{0};
    char output_path[1024] = {};
    AVFormatContext *output = nullptr;
    int32_t clip_index = -1;
    int64_t total_time = 0;  // µs
    std::atomic<int> progress{0};
    std::atomic<int> stop{0};
    std::atomic<int> running{0};
    bool write_failed = false;  // a packet or the trailer could not be written
};

// Measures every clip: the total length, each clip's end, which kinds of stream all
// clips have. 1 or a negative code.
int MediaJoinInit(MediaJoinContext *ctx);
