// Seeks that land on a key frame at or before a time: probe a landing, step back from
// one past the key frame, keep the last key frame at or before the time.
#include "media/key_frame_seek.h"

#include "common/ownership.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace {

// Packets one probe reads at most (a long group of pictures with its audio).
constexpr int kProbePackets = 50000;
constexpr int kMaxTries = 40;

int64_t DisplayTime(const AVPacket *pkt) { return pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts; }

// What reading from one seek position shows.
struct Probe {
    bool first_read = false;   // a packet of the stream was read
    bool on_key = false;       // and it was a key frame
    bool found = false;        // a key frame was read
    KeyFrameLanding first;     // the first one
    bool best_found = false;   // a key frame at or before the target was read
    KeyFrameLanding best;      // the last one
};

int SeekTo(AVFormatContext *ic, int stream, int64_t ts) {
    int r = av_seek_frame(ic, stream, ts, AVSEEK_FLAG_BACKWARD);
    if (r < 0) r = av_seek_frame(ic, stream, ts, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
    return r;
}

// Reads from a seek to `s` until no later packet can be a key frame at or before the
// target. A seek to the target itself that lands on a key frame stops there (`at_target`):
// a container with an index lands on the last one at or before it. 1, or a negative
// AVERROR when nothing could be sought or read.
int ProbeFrom(AVFormatContext *ic, int stream, int64_t s, int64_t target, bool at_target, Probe *p) {
    *p = Probe{};
    int r = SeekTo(ic, stream, s);
    if (r < 0) return r;
    kw::PacketPtr pkt = kw::MakePacket();
    if (!pkt) return AVERROR(ENOMEM);
    for (int n = 0; n < kProbePackets; ++n) {
        r = av_read_frame(ic, pkt.get());
        if (r < 0) break;
        if (pkt->stream_index != stream) {
            av_packet_unref(pkt.get());
            continue;
        }
        const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        const int64_t shown = DisplayTime(pkt.get());
        if (!p->first_read) {
            p->first_read = true;
            p->on_key = key;
        }
        if (key && shown != AV_NOPTS_VALUE) {
            const KeyFrameLanding here{s, shown, pkt->dts};
            if (!p->found) p->first = here;
            p->found = true;
            if (shown > target) break;  // later key frames are later still
            p->best = here;
            p->best_found = true;
            // An index-based landing is on the last key frame at or before the time.
            if (at_target && p->on_key && p->first.key_pts == shown) break;
        }
        // A key frame is never shown before it is decoded.
        if (pkt->dts != AV_NOPTS_VALUE && pkt->dts > target) break;
        av_packet_unref(pkt.get());
    }
    return p->first_read ? 1 : (r < 0 ? r : AVERROR_EOF);
}

}  // namespace

int FindKeyFrameLanding(AVFormatContext *ic, int stream, int64_t target, int64_t guess, int64_t step,
                        KeyFrameLanding *out) {
    if (!ic || stream < 0 || stream >= static_cast<int>(ic->nb_streams) || !out) return AVERROR(EINVAL);
    const AVStream *st = ic->streams[stream];
    const int64_t second = av_rescale_q(1000000, AV_TIME_BASE_Q, st->time_base);
    if (step <= 0) step = second > 0 ? second : 1;
    // Below the stream's start (decoding times may lie before it) nothing is earlier.
    const int64_t floor = (st->start_time != AV_NOPTS_VALUE ? st->start_time : 0) - 2 * second;
    // The target first, then the index's guess, then back from there.
    int64_t s = target;
    Probe p;
    bool last = false;
    for (int i = 0; i < kMaxTries; ++i) {
        if (s <= floor) {
            s = floor;
            last = true;
        }
        const int r = ProbeFrom(ic, stream, s, target, i == 0, &p);
        if (r < 0 && last) return r;
        if (r >= 0 && p.best_found) {
            *out = p.best;
            out->seek_ts = s;
            SeekTo(ic, stream, s);
            return 1;
        }
        if (last) break;
        if (i == 0 && guess != AV_NOPTS_VALUE && guess < target) {
            s = guess;
            continue;
        }
        s -= step;
        if (step < INT64_MAX / 2) step *= 2;
    }
    if (!p.found) return AVERROR_EOF;
    // The stream begins after the target: its first key frame.
    *out = p.first;
    out->seek_ts = s;
    SeekTo(ic, stream, s);
    return 0;
}

bool IsLandingKey(const KeyFrameLanding &landing, const AVPacket *pkt) {
    if (!(pkt->flags & AV_PKT_FLAG_KEY)) return false;
    const int64_t shown = DisplayTime(pkt);
    return shown == AV_NOPTS_VALUE || shown >= landing.key_pts;
}
