// The media decoder on a file a host hands in: load, open and open the codecs (under
// the decoder lock, as the engine does), decode a few frames into the three outputs
// (NV12, YUV420P, BGRA) with buffers of exactly the size each output asks for, one
// seek, a few frames more, close.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <pthread.h>

#include "common/common.h"
#include "fuzz_input.h"
#include "media/media_decoder.h"

namespace {

constexpr int kFramesBeforeSeek = 4;
constexpr int kFramesAfterSeek = 2;
// Packets read while looking for the frames above; damaged files may give many
// packets that decode to nothing.
constexpr int kMaxPackets = 64;

// Names for files whose first bytes tell nothing, taken in turn (".ts" makes the
// decoder treat the file as a transport stream).
const char *const kOtherNames[] = {".mp4", ".ts", ".mkv", ".gif", ".avi"};

struct DecodeLock {
    DecodeLock() { pthread_mutex_lock(&g_mutex_decode); }
    ~DecodeLock() { pthread_mutex_unlock(&g_mutex_decode); }
};

int Kind(int code) { return (-code) & 0xFFFF; }

// Hands the pending frame to one of the outputs, chosen in turn.
void Output(MediaDecoder *h, int which, std::vector<uint8_t> &buf) {
    int64_t t = 0;
    if (which == 0) {
        int w = 0, ht = 0, pitch = 0, size = int(buf.size());
        int r = MediaDecoderGetVideoNV12FrameInner(h, &t, &w, &ht, &pitch, buf.data(), &size);
        if (r < 0 && Kind(r) == 29 && size > 0 && size_t(size) <= kwfuzz::kMaxAllocBytes) {
            buf.assign(size_t(size), 0);  // exactly what it asked for
            pitch = 0;
            MediaDecoderGetVideoNV12FrameInner(h, &t, &w, &ht, &pitch, buf.data(), &size);
        }
    } else if (which == 1) {
        const int pitch = h->output_width, rows = h->output_height;
        buf.assign(size_t(pitch) * rows + 2 * size_t(pitch / 2) * ((rows + 1) / 2), 0);
        MediaDecoderGetVideoYUV420PFrame(h, &t, pitch, buf.data());
    } else if (h->decoded_frame) {
        const int64_t need = int64_t(h->decoded_frame->width) * h->decoded_frame->height * 4;
        if (need <= 0 || uint64_t(need) > kwfuzz::kMaxAllocBytes) return;
        buf.assign(size_t(need), 0);
        int size = int(need);
        MediaDecoderGetVideoRGBAFrame(h, buf.data(), &size);
    }
}

// Reads packets and decodes until `frames` frames came out or the packets run out.
void DecodeSome(MediaDecoder *h, int frames, int &which, std::vector<uint8_t> &buf) {
    for (int packets = 0; packets < kMaxPackets && frames > 0; ++packets) {
        const int r = MediaDecoderCheckPacket(h);
        int64_t t = 0;
        const int d = MediaDecoderDecodeFrame(h, &t, 1);
        if (d == 1) {
            Output(h, which, buf);
            which = (which + 1) % 3;
            --frames;
        } else if (r < 0 && d < 0) {
            break;  // end of file, drained
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kwfuzz::Prepare();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &path = kwfuzz::HostNamedFile(data, size, kOtherNames);

    MediaDecoder *h = MediaDecoderLoad(path.c_str());
    if (!h) return 0;
    // Variants by input, so that each input always takes the same path: the audio
    // codec opened for every other input, a cut start (a seek inside the open) for
    // every fifth, a filter graph for every fourth.
    h->audio_off = int(size & 1);
    if (size % 5 == 0) MediaDecoderSetCutTime(h, 120000, 0);
    int r;
    {
        DecodeLock lock;
        r = MediaDecoderOpen(h);
    }
    const bool usable = r == 1 && h->video_stream_index >= 0 && h->src_width > 0 && h->src_height > 0 &&
                        uint64_t(h->src_width) * uint64_t(h->src_height) * 4 <= kwfuzz::kMaxAllocBytes;
    if (usable) {
        if (size % 4 == 3) MediaDecoderSetFilter(h, "hflip");
        h->thread_count = 1;  // one decoder thread: each input's set-up stays cheap and runs repeat
        {
            DecodeLock lock;
            r = MediaDecoderOpenCoder(h);
        }
        if (r == 1) {
            MediaDecoderSetFrameSize(h, h->src_width, h->src_height);
            std::vector<uint8_t> buf;
            int which = 0;
            DecodeSome(h, kFramesBeforeSeek, which, buf);
            // One seek: into the middle of the file, or a little way in when its
            // duration is unknown.
            const int64_t target = h->duration > 0 ? h->duration / 2 : 200000;
            if (MediaDecoderSeek(h, target) >= 0) DecodeSome(h, kFramesAfterSeek, which, buf);
        }
    }
    DecodeLock lock;
    MediaDecoderClose(h);
    return 0;
}
