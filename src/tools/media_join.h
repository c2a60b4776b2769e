// The join tool's records: the handle of one join and its list of clips, and the
// measuring step that the copy relies on.
#pragma once

#include <kerrow/media_join.h>

#include "media/media.h"

#include <atomic>
#include <cstdint>
#include <vector>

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

// Decoding times for packets that come without one (Matroska keeps only display
// times): the smallest of the last delay + 1 display times, as a muxer would make
// them, so that they rise and never pass a packet's own display time.
struct JoinDtsFill {
    static constexpr int kMaxDelay = 16;
    int delay = 0;
    int64_t pts[kMaxDelay + 1];
    void Reset(int video_delay);
    // The decoding time of the next packet in decoding order (stream time base).
    int64_t Next(int64_t pts, int64_t duration);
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
    int64_t coded_duration = 0;         // audio, input time base: what one packet decodes to (0: its own)
    bool started = false;               // a packet of the open clip was written
    bool done = false;                  // the open clip's packets of this kind are over
    bool shift_fixed = false;           // audio: the open clip's place after the audio written is set
    JoinDtsFill dts_fill;
    std::vector<uint8_t> prefix;        // parameter sets put before each key frame of the open clip
    bool sets_in_band = false;          // a clip put other parameter sets in band: decoders hold those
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
    std::atomic<int> closing{0};  // the close has begun: a join starting now is stopped
    bool write_failed = false;    // a packet or the trailer could not be written
    // The open clip's cut: its video starts at this key frame (packets before it are
    // dropped while skip_to_key is set).
    KeyFrameLanding landing;
    bool skip_to_key = false;
};

// Measures every clip: the total length, each clip's end, which kinds of stream all
// clips have; refuses clips whose streams cannot share one set of codec parameters
// (kind 20). 1 or a negative code.
int MediaJoinInit(MediaJoinContext *ctx);

// The first stream of `type` in a clip, or null.
AVStream *JoinFirstStream(AVFormatContext *ic, AVMediaType type);
// One frame of a stream in its own time base as its parameters state it (a video's
// frame rate, an audio codec's frame size); 0 when they state none.
int64_t JoinNominalDuration(const AVStream *st);
// The container's start time when it is one microsecond or more, else 0: a clip's
// own times are counted from there.
int64_t JoinClipStartUs(const AVFormatContext *ic);
// Opens a clip and reads its stream information: 1 or a negative code.
int JoinOpenClip(const char *path, AVFormatContext **ic);
// What to put in front of each key frame of a clip whose stream `par` is copied into
// an output stream of `out` parameters: the clip's own parameter sets, in the form its
// packets carry them, when they differ from the output's (or whatever they are, for a
// null `out`); empty when they agree (or the codec carries them in every packet anyway).
std::vector<uint8_t> JoinParameterSetPrefix(const AVCodecParameters *par, const AVCodecParameters *out);
