// The media decoder: seeking, the GIF walk, the H.264 landing check and the
// key-frame index with its thread.
#include "media/media_decoder_internal.h"

#include "common/common.h"
#include "common/ownership.h"
#include "common/sync.h"
#include "media/media_info.h"
#include "platform/platform.h"
#include "platform/poll.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using kw::decoder::StartTime;

constexpr int64_t kNoOpWindowUs = 200000;
constexpr int64_t kTsKeyLeadUs = 100000;
constexpr int64_t kDefaultStepBackUs = 5000000;

// Seconds to µs, truncated to whole milliseconds.
int64_t FrameTimeUs(double seconds) {
    return static_cast<int64_t>(seconds * 1000000.0) / 1000 * 1000;
}

void FreeList(KeyFrameTimeNode *n) {
    while (n) {
        KeyFrameTimeNode *next = n->next;
        free(n);
        n = next;
    }
}

}  // namespace

void kw::decoder::ForgetPosition(MediaDecoder *h) {
    h->cur_frame_time = kMediaDecoderNoFrameTime;
    h->prev_frame_time = kMediaDecoderNoFrameTime;
    h->at_end = 0;
    h->frame_pending = 0;
    h->packet_held = 0;
    h->filter_frame_held = 0;
    // Frames queued in the filter graph belong to the old position.
    if (h->filter_graph) h->rebuild_filter = 1;
}

int kw::decoder::RewindToCutStart(MediaDecoder *h) {
    const int64_t target = h->cut_start + StartTime(h);
    const int r = av_seek_frame(h->input, -1, target, AVSEEK_FLAG_BACKWARD);
    KW_LOG(AV_LOG_VERBOSE, "%s seek:%lld ret:%d\n", "MediaDecoderReOpenSoftwareCoder", (long long)target, r);
    ForgetPosition(h);
    return r;
}

namespace {
std::atomic<kw::decoder::ScanPacketHook> g_scan_packet_hook{nullptr};
}  // namespace

void kw::decoder::SetScanPacketHookForTest(ScanPacketHook hook) { g_scan_packet_hook.store(hook); }

namespace {

void FlushVideo(MediaDecoder *h) {
    AVCodecContext *vc = h->video_codec;
    if (!vc) return;
    if (h->opaque) KW_LOG(AV_LOG_DEBUG, "MediaDecoderSeek opaque avcodec_flush_buffers start\n");
    else KW_LOG(AV_LOG_DEBUG, "MediaDecoderSeek avcodec_flush_buffers start\n");
    h->video_loop.Flush(vc);
    h->frame_pending = 0;
    h->packet_held = 0;
    h->filter_frame_held = 0;
    h->at_end = 0;
    // Frames queued in the filter graph belong to the old position.
    if (h->filter_graph) h->rebuild_filter = 1;
    if (h->opaque) KW_LOG(AV_LOG_DEBUG, "MediaDecoderSeek opaque avcodec_flush_buffers end\n");
    else KW_LOG(AV_LOG_DEBUG, "MediaDecoderSeek avcodec_flush_buffers end\n");
}

// The key-frame scan into a private list, published by a swap under the list mutex.
// A scan stopped by a time limit gives a partial list, which never replaces one.
void ScanInto(MediaDecoder *h, AVFormatContext *ic, int64_t limit) {
    if (!ic) return;
    int vidx = -1;
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        if (ic->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            vidx = static_cast<int>(i);
            break;
        }
    }
    if (vidx < 0) return;
    AVStream *st = ic->streams[vidx];
    const AVCodecID id = st->codecpar->codec_id;
    if (id != AV_CODEC_ID_H264 && id != AV_CODEC_ID_HEVC) return;
    AVPacket *pkt = av_packet_alloc();
    if (!pkt) return;

    const AVRational tb = st->time_base;
    double tick = av_q2d(tb);
    if (st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0) tick = av_q2d(av_inv_q(st->r_frame_rate));
    const bool has_start = ic->start_time != AV_NOPTS_VALUE;
    const double start = has_start ? ic->start_time / 1000000.0 : 0.0;

    KeyFrameTimeNode *head = nullptr, *tail = nullptr;
    int64_t gap = 0;
    bool have_prev = false;
    int64_t prev_key_us = 0;
    double b = 0;
    while (!h->abort.load()) {
        if (av_read_frame(ic, pkt) < 0) break;
        if (auto hook = g_scan_packet_hook.load()) hook(h);
        if (pkt->stream_index != vidx) {
            av_packet_unref(pkt);
            continue;
        }
        if (pkt->flags & AV_PKT_FLAG_KEY) {
            if (pkt->dts != AV_NOPTS_VALUE) b = pkt->dts * av_q2d(tb);
            else if (pkt->pts != AV_NOPTS_VALUE) b = pkt->pts * av_q2d(tb);
            else b += tick;
            const int64_t bus = static_cast<int64_t>(b * 1000000.0);
            if (have_prev && bus - prev_key_us > 199999 && bus - prev_key_us > gap) gap = bus - prev_key_us;
            have_prev = true;
            prev_key_us = bus;
            auto *node = static_cast<KeyFrameTimeNode *>(malloc(sizeof(KeyFrameTimeNode)));
            if (!node) {
                av_packet_unref(pkt);
                break;
            }
            node->time = has_start ? b - start : b;
            node->next = nullptr;
            if (tail) tail->next = node;
            else head = node;
            tail = node;
        } else {
            const int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
            if (ts != AV_NOPTS_VALUE) b = ts * av_q2d(tb);
            if (limit > 0 && b * 1000000.0 >= static_cast<double>(limit)) {
                av_packet_unref(pkt);
                break;
            }
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);

    {
        kw::ScopedLock lock(h->list_mutex);
        if (limit <= 0 || !h->keyframe_list) {
            KeyFrameTimeNode *old = h->keyframe_list;
            h->keyframe_list = head;
            h->max_key_gap = gap;
            head = old;
        }
    }
    FreeList(head);
}

// True when the packet is an IDR landing: a key frame of an avcC stream with 4-byte
// lengths whose units show an IDR slice before any other slice.
bool IsIdrLanding(const MediaDecoder *h, const AVPacket *pkt) {
    if (!(pkt->flags & AV_PKT_FLAG_KEY) || !pkt->data || pkt->size <= 0) return false;
    const AVCodecParameters *par = h->video_stream->codecpar;
    if (!par->extradata || par->extradata_size < 1 || par->extradata[0] != 1) return false;
    int total = 0, nal_length = 0;
    uint8_t *annexb = H264AvccToAnnexB(par->extradata, par->extradata_size, &total, &nal_length);
    if (!annexb) return false;
    av_free(annexb);
    if (nal_length != 4) return false;

    // Walk a copy with the length prefixes turned into start codes; the packet itself
    // is left alone.
    std::vector<uint8_t> copy(pkt->data, pkt->data + pkt->size);
    const int n = pkt->size;
    int i = 0;
    while (i + 4 <= n) {
        const uint32_t len = (static_cast<uint32_t>(copy[i]) << 24) | (static_cast<uint32_t>(copy[i + 1]) << 16) |
                             (static_cast<uint32_t>(copy[i + 2]) << 8) | copy[i + 3];
        if (len > 2147483647u || len > static_cast<uint32_t>(n - i - 4)) break;
        copy[i] = 0;
        copy[i + 1] = 0;
        copy[i + 2] = 0;
        copy[i + 3] = 1;
        i += 4 + static_cast<int>(len);
    }
    int pos = 0;
    for (;;) {
        H264NalUnit unit{};
        H264NextNalUnit(copy.data(), n, pos, &unit);
        if (unit.size <= 0) return false;
        if (unit.type == 5) return true;
        if (unit.type == 1) return false;
        pos = unit.pos + unit.size;
        if (pos >= n) return false;
    }
}

// True when the Annex-B units of a packet (start codes of three or four bytes)
// show an IDR slice before any other slice.
bool AnnexBIdrFirst(const uint8_t *d, int n) {
    for (int i = 0; i + 3 < n; ++i) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
        const int type = d[i + 3] & 0x1F;
        if (type == 5) return true;
        if (type == 1) return false;
        i += 2;
    }
    return false;
}

// True when the stream's units are Annex-B (no avcC extradata), as in a transport
// stream.
bool IsAnnexB(const MediaDecoder *h) {
    const AVCodecParameters *par = h->video_stream->codecpar;
    return !par->extradata || par->extradata_size < 1 || par->extradata[0] != 1;
}

// A transport stream's seek lands the index's lead before the key frame it aims at,
// on a packet that is no key frame. The landing is good when an IDR unit follows
// within twice that lead and is shown at or before the target `target` (µs, the
// demuxer's clock): decoding starts there and reaches the target without the GOP
// before. Reads on from `pkt` (the first video packet); the caller seeks again.
bool IdrWithinLead(MediaDecoder *h, AVPacket *pkt, int64_t s, int64_t target) {
    const AVRational tb = h->video_stream->time_base;
    for (int n = 0; n < 256; ++n) {
        if (pkt->stream_index == h->video_stream_index) {
            bool known = false;
            const int64_t t = kw::decoder::PacketTimeUs(pkt, tb, &known);
            if (known && t > s + 2 * kTsKeyLeadUs) return false;
            if (AnnexBIdrFirst(pkt->data, pkt->size))
                return pkt->pts != AV_NOPTS_VALUE && kw::decoder::ToUs(pkt->pts, tb) <= target;
        }
        av_packet_unref(pkt);
        if (av_read_frame(h->input, pkt) < 0) return false;
    }
    return false;
}

int GifWalk(MediaDecoder *h, int64_t t, int64_t s) {
    if (h->video_codec) FlushVideo(h);
    av_seek_frame(h->input, -1, 0, AVSEEK_FLAG_BACKWARD);
    if (s < 1) {
        KW_LOG(AV_LOG_DEBUG, "MediaDecoderSeek OUT \n");
        return 1;
    }
    int64_t g = 0;
    int count = 0;
    for (;;) {
        if (h->frame_rate > 0 && g + 1000000.0 / h->frame_rate > static_cast<double>(s - StartTime(h))) {
            KW_LOG(AV_LOG_DEBUG, "MediaDecoderSeek gif pts:%lld nFrameTime:%lld\n", (long long)g,
                   (long long)(1000000.0 / h->frame_rate));
            break;
        }
        if (MediaDecoderCheckPacket(h) < 0) {
            KW_LOG(AV_LOG_DEBUG, "MediaDecoderSeek gif read over.pts:%lld\n", (long long)g);
            break;
        }
        const AVPacket *pkt = h->packet;
        // g is kept on the target's clock (the file's, from its start time), like the
        // no-op test: the timestamp offset of a cut start is not part of it.
        g = kw::decoder::PacketTimeUs(pkt, h->video_stream->time_base, nullptr) - StartTime(h);
        if (g >= t) {
            KW_LOG(AV_LOG_DEBUG, "MediaDecoderSeek gif pts:%lld fps:%.3f\n", (long long)g, h->frame_rate);
            h->packet_held = 1;  // decoding goes on with this packet
            break;
        }
        if (count == 0) {
            if (!h->gif_header_read && pkt->size > 10) {
                const uint8_t flags = pkt->data[10];
                h->gif_global_color_table = (flags & 0x80) ? 1 : 0;
                h->gif_color_resolution = ((flags >> 4) & 7) + 1;
                h->gif_header_read = 1;
            }
            int64_t ft = 0;
            if (MediaDecoderDecodeFrame(h, &ft, 1) > 0) g = ft - h->ts_offset - StartTime(h);
            ++count;
            continue;
        }
        // Later packets: pass over the extension blocks up to the image descriptor.
        const uint8_t *d = pkt->data;
        const int n = pkt->size;
        int i = 0;
        bool decode = false, found = false;
        while (i < n) {
            if (d[i] == 0x21) {  // extension: introducer, label, sub-blocks
                i += 2;
                bool ended = false;
                while (i < n) {
                    const int sz = d[i++];
                    if (sz == 0) {
                        ended = true;
                        break;
                    }
                    i += sz;
                }
                if (!ended) {  // the extension data runs out
                    decode = true;
                    found = true;
                    break;
                }
            } else if (d[i] == 0x2C) {  // image descriptor
                found = true;
                decode = (i + 9 >= n) || !(d[i + 9] & 0x80);
                break;
            } else {
                break;
            }
        }
        if (found && decode) {
            if (h->gif_global_color_table) {
                int64_t ft = 0;
                if (MediaDecoderDecodeFrame(h, &ft, 1) > 0) g = ft - h->ts_offset - StartTime(h);
            }
            ++count;
        }
    }
    h->cur_frame_time = kMediaDecoderNoFrameTime;
    h->prev_frame_time = kMediaDecoderNoFrameTime;
    return 1;
}

}  // namespace

int MediaDecoderSeek(MediaDecoder *h, int64_t t) {
    if (!h || !h->input || h->video_stream_index < 0 || !h->video_stream) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    const int64_t s0 = StartTime(h);
    // The frame times carry the timestamp offset; the target is on the file's clock
    // (from its start time). Compare the two on the target's clock.
    const int64_t shift = -h->ts_offset - s0;
    int64_t cur = FrameTimeUs(h->cur_frame_time);
    int64_t prev = FrameTimeUs(h->prev_frame_time);
    if (h->cur_frame_time != kMediaDecoderNoFrameTime) cur += shift;
    if (h->prev_frame_time != kMediaDecoderNoFrameTime) prev += shift;
    const bool noop = (prev <= t && t <= cur) || (cur <= t && t <= cur + kNoOpWindowUs);
    KW_LOG(AV_LOG_DEBUG, "MediaDecoderSeek IN time_start:%lld\n", (long long)t);

    int64_t c = t;
    AVCodecContext *vc = h->coders_open ? h->video_codec : nullptr;
    if (vc && !h->is_gif) {
        if (vc->codec_id == AV_CODEC_ID_VP8) c = 0;
        if (noop) return 2;
        FlushVideo(h);
    }
    if (h->is_gif) {
        if (vc && noop) return 2;
        return GifWalk(h, t, c + s0);
    }

    // The index and its largest key-frame gap are read together: the scan publishes
    // both at once, and a gap read after an empty list (the scan ending in between)
    // steps back too little for a landing that the index did not place.
    int64_t gap = 0;
    {
        kw::ScopedLock lock(h->list_mutex);
        gap = h->max_key_gap;
        const double tt = t / 1000000.0;
        for (const KeyFrameTimeNode *n = h->is_ts && t > 0 ? h->keyframe_list : nullptr; n; n = n->next) {
            if (n->time <= tt && (!n->next || tt <= n->next->time)) {
                c = static_cast<int64_t>(n->time * 1000000.0) - kTsKeyLeadUs;
                if (c < 0) c = 0;
                break;
            }
        }
    }

    int64_t s = c + s0;
    if (kw::decoder::SeekFile(h, s) < 0) KW_LOG(AV_LOG_ERROR, "MediaDecoderSeek ERROR \n");

    if (h->video_stream->codecpar->codec_id == AV_CODEC_ID_H264) {
        AVPacket *pkt = av_packet_alloc();
        if (pkt) {
            bool got = false;
            while (av_read_frame(h->input, pkt) >= 0) {
                if (pkt->stream_index == h->video_stream_index) {
                    got = true;
                    break;
                }
                av_packet_unref(pkt);
            }
            if (!got || IsIdrLanding(h, pkt) || (h->is_ts && IsAnnexB(h) && IdrWithinLead(h, pkt, s, t + s0))) {
                kw::decoder::SeekFile(h, s);
            } else {
                // One whole gap back from a landing past the key frame, and in a
                // transport stream the key-frame lead on top, since its landings
                // can miss by a frame or two.
                s -= (gap > 0 ? gap : kDefaultStepBackUs) + (h->is_ts ? kTsKeyLeadUs : 0);
                // Not before the start of the file. The decoding times of the first
                // key frame can lie before the container's start time (B-frame
                // delay), so the start of the demuxer's clock is the floor.
                if (s < 0) s = 0;
                kw::decoder::SeekFile(h, s);
                kw::decoder::SeekFile(h, s);
            }
            av_packet_free(&pkt);
        }
    }
    h->cur_frame_time = kMediaDecoderNoFrameTime;
    h->prev_frame_time = kMediaDecoderNoFrameTime;
    return 1;
}

int MediaDecoderSeekAgain(MediaDecoder *h, int64_t t) {
    if (!h) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // Without a position there is no window in which the current one is kept.
    h->cur_frame_time = kMediaDecoderNoFrameTime;
    h->prev_frame_time = kMediaDecoderNoFrameTime;
    return MediaDecoderSeek(h, t);
}

void MediaDecoderScanKeyFrames(MediaDecoder *h, AVFormatContext *input) {
    if (!h) return;
    ScanInto(h, input, h->index_time_limit);
}

void *ThreadDecoderKeyFrame(void *arg) {
    auto *h = static_cast<MediaDecoder *>(arg);
    // The scan reads an input of its own, which shares nothing with the decoder's or
    // any other: it takes no g_mutex_decode (a close may hold that lock while it joins
    // this thread), and leaves as soon as the close asks.
    kw::InputFormatPtr ic;
    if (!h->abort.load()) ic.reset(GetMediaInfo(h->path, nullptr, nullptr, nullptr));
    if (ic) ScanInto(h, ic.get(), 0);
    h->index_done.store(1);
    return nullptr;
}

uint8_t *H264AvccToAnnexB(const uint8_t *extradata, int size, int *out_size, int *nal_length_size) {
    if (out_size) *out_size = 0;
    if (!extradata || size < 5) return nullptr;
    if (nal_length_size) *nal_length_size = (extradata[4] & 3) + 1;
    const uint8_t *p = extradata + 5;
    const uint8_t *end = extradata + size;
    if (end - p <= 7) return nullptr;

    // First pass: lengths; second: the copy.
    struct Unit {
        const uint8_t *data;
        int len;
    };
    std::vector<Unit> units;
    int64_t total = 0;
    for (int list = 0; list < 2; ++list) {
        if (p >= end) return nullptr;
        const int count = list == 0 ? (*p & 0x1F) : *p;
        ++p;
        for (int k = 0; k < count; ++k) {
            if (end - p < 2) return nullptr;
            const int len = (p[0] << 8) | p[1];
            p += 2;
            if (len > end - p) return nullptr;
            units.push_back({p, len});
            total += len + 4;
            p += len;
        }
    }
    if (total == 0 || total > INT32_MAX) return nullptr;
    auto *out = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(total)));
    if (!out) return nullptr;
    uint8_t *w = out;
    for (const Unit &u : units) {
        w[0] = 0;
        w[1] = 0;
        w[2] = 0;
        w[3] = 1;
        memcpy(w + 4, u.data, static_cast<size_t>(u.len));
        w += 4 + u.len;
    }
    if (out_size) *out_size = static_cast<int>(total);
    return out;
}

namespace {
// Offset of the next 00 00 00 01 at or after `i`, or -1.
int FindStartCode(const uint8_t *b, int end, int i) {
    while (i + 4 <= end) {
        if (b[i + 2] != 0) i += 3;
        else if (b[i + 1] != 0) i += 2;
        else if (b[i] != 0) i += 1;
        else if (b[i + 3] == 1) return i;
        else i += 1;
    }
    return -1;
}
}  // namespace

void H264NextNalUnit(const uint8_t *buffer, int end, int start, H264NalUnit *unit) {
    if (!unit) return;
    unit->size = 0;
    if (!buffer || start < 0 || start >= end) return;
    const int pos = FindStartCode(buffer, end, start);
    if (pos < 0) return;
    const int next = FindStartCode(buffer, end, pos + 4);
    unit->pos = pos;
    unit->type = pos + 4 < end ? (buffer[pos + 4] & 0x1F) : 0;
    unit->size = (next < 0 ? end : next) - pos;
}
