// The animated GIF writer: opening, adding frames (on the adding thread or through
// the worker slots), the worker threads and closing.
#include "media/gif_writer.h"

#include "common/common.h"
#include "media/pixel_ops.h"
#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>

extern "C" {
#include <libavutil/mem.h>
}

namespace {

std::atomic<int> g_worker_count_for_test{0};
std::atomic<bool> g_fail_worker_alloc{false};

constexpr int kPathChars = 2048;  // the longest path, in UTF-16 units with its terminator
constexpr int kMaxGifSide = 65535;

int WorkerCount() {
    int n = g_worker_count_for_test.load();
    if (n <= 0) n = GetProcessorCount();
    if (n < 1) n = 1;
    if (n > kGifMaxWorkers) n = kGifMaxWorkers;
    return n;
}

size_t PixelCount(const GifWriter *w) { return static_cast<size_t>(w->width) * static_cast<size_t>(w->height); }

// Blue-first 32-bit pixels to RGB triples.
void ConvertFrame(const uint8_t *bgra, size_t pixels, uint8_t *rgb) {
    for (size_t i = 0; i < pixels; i++) {
        const uint8_t *s = bgra + 4 * i;
        uint8_t *d = rgb + 3 * i;
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
    }
}

// Builds the palette of the frame and maps every pixel to it. False when the
// quantiser cannot be allocated.
bool QuantiseFrame(const GifWriter *w, const uint8_t *rgb, uint8_t *palette, uint8_t *indices) {
    const size_t pixels = PixelCount(w);
    NeuQuantNet *net = NeuQuantCreate(rgb, static_cast<int>(pixels * 3), w->sample_factor);
    if (!net) return false;
    NeuQuantBuildPalette(net, palette);
    // Frames repeat their colours: remember recent answers of the search (a colour
    // always maps to the same index), in a small table keyed by the colour.
    constexpr int kCacheBits = 12;
    uint32_t keys[1 << kCacheBits];
    uint8_t values[1 << kCacheBits];
    memset(keys, 0xFF, sizeof(keys));  // no 24-bit colour matches
    uint32_t previous = 0xFFFFFFFFu;
    uint8_t previous_index = 0;
    for (size_t i = 0; i < pixels; i++) {
        const uint8_t *p = rgb + 3 * i;
        const uint32_t colour = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
        if (colour != previous) {
            const uint32_t h = (colour * 2654435761u) >> (32 - kCacheBits);
            if (keys[h] != colour) {
                keys[h] = colour;
                values[h] = static_cast<uint8_t>(NeuQuantMapColor(net, p[0], p[1], p[2]));
            }
            previous = colour;
            previous_index = values[h];
        }
        indices[i] = previous_index;
    }
    NeuQuantFree(net);
    return true;
}

// Codes one frame into `out`: for the first, the logical screen, the global table and
// the looping block ahead of it; for later ones a local table. False when the coder
// cannot be allocated (nothing is written then).
bool CodeImage(GifWriter *w, GifFileOut *out, const uint8_t *palette, const uint8_t *indices) {
    auto *enc = static_cast<GifLzwEncoder *>(av_malloc(sizeof(GifLzwEncoder)));
    if (!enc) return false;
    if (w->first_frame) {
        GifOutShort(out, w->width);
        GifOutShort(out, w->height);
        GifOutByte(out, 0x80 | 0x70 | w->palette_size_bits);  // global table, 8-bit colour, unsorted
        GifOutByte(out, 0);  // background index
        GifOutByte(out, 0);  // pixel aspect
        GifOutWrite(out, palette, 768);
        if (w->loop_count >= 0) {
            static const uint8_t kApp[] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
                                           0x03, 0x01};
            GifOutWrite(out, kApp, sizeof(kApp));
            GifOutShort(out, w->loop_count);
            GifOutByte(out, 0);
        }
        GifWriteGraphicControl(w, out);
        GifWriteImageDescriptor(w, out);
    } else {
        GifWriteGraphicControl(w, out);
        GifWriteImageDescriptor(w, out);
        GifOutWrite(out, palette, 768);
    }
    GifWriteImageData(enc, out, w->width, w->height, indices, w->color_depth);
    av_free(enc);
    GifOutFlush(out);
    return true;
}

// Sends what reached the file output to the file.
void FlushFile(GifWriter *w) {
    GifOutFlush(&w->out);
    if (w->out.error) w->write_failed.store(1);
}

// Ends the workers and frees everything; the trailer is the caller's.
void DestroyWriter(GifWriter *w) {
    w->closing.store(1);
    for (int k = 0; k < w->threads_started; k++) pthread_join(w->threads[k], nullptr);
    for (int k = 0; k < kGifMaxWorkers; k++) {
        av_free(w->slots[k].rgb);
        av_free(w->slots[k].indices);
        if (w->slots[k].encoded) GifOutFreeMemory(w->slots[k].encoded);
        av_free(w->slots[k].encoded);
    }
    if (w->out.fd >= 0) close(w->out.fd);
    av_free(w->frame_rgb);
    av_free(w->frame_indices);
    w->~GifWriter();
    av_free(w);
}

bool AllSlotsWritten(const GifWriter *w) {
    for (int k = 0; k < w->worker_count; k++)
        if (w->slots[k].state.load() != kGifSlotWritten) return false;
    return true;
}

}  // namespace

void GifWriterSetWorkerCountForTest(int count) { g_worker_count_for_test.store(count); }
void GifWriterFailWorkerAllocForTest(bool fail) { g_fail_worker_alloc.store(fail); }

void GifWriteGraphicControl(GifWriter *w, GifFileOut *out) {
    GifOutByte(out, 0x21);
    GifOutByte(out, 0xF9);
    GifOutByte(out, 0x04);
    int disposal = w->disposal < 0 ? 0 : (w->disposal & 7);
    GifOutByte(out, disposal << 2);  // no user input, no transparency
    GifOutShort(out, w->delay);
    GifOutByte(out, w->transparent_index);
    GifOutByte(out, 0);
}

void GifWriteImageDescriptor(GifWriter *w, GifFileOut *out) {
    GifOutByte(out, 0x2C);
    GifOutShort(out, 0);
    GifOutShort(out, 0);
    GifOutShort(out, w->width);
    GifOutShort(out, w->height);
    // The first frame uses the global table, later ones a local table of 256 entries.
    GifOutByte(out, w->first_frame ? 0 : (0x80 | w->palette_size_bits));
}

// The answer of GifWriterOpen for a size or frame rate of nothing.
constexpr int kGifNoPicture = 0;

int GifWriterOpen(GifWriter **writer, const char *path, int width, int height, double frame_rate, int repeat) {
    if (!writer) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    *writer = nullptr;
    if (width <= 0 || height <= 0 || !(frame_rate >= 1.0)) return kGifNoPicture;
    if (width > kMaxGifSide || height > kMaxGifSide) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!path || !*path) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    std::u16string wide;
    if (!kw::platform::Utf8ToUtf16(path, wide) || wide.size() >= static_cast<size_t>(kPathChars))
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);

    void *mem = av_mallocz(sizeof(GifWriter));
    if (!mem) return kw::Fail(KW_ERR(SLIDE_ERR_FAILED));
    GifWriter *w = new (mem) GifWriter();
    GifOutInit(&w->out, -1);
    w->palette_size_bits = 7;
    w->disposal = -1;
    w->first_frame = 1;
    w->sample_factor = 25;
    w->delay = 50;
    w->transparent_index = 0;
    w->color_depth = 8;
    w->worker_count = WorkerCount();
    w->width = width;
    w->height = height;
    w->frame_rate = frame_rate >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(frame_rate);
    w->delay = (1000 / w->frame_rate) / 10;
    w->loop_count = repeat ? 1 : -1;

    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        KW_LOGF(AV_LOG_ERROR, "cannot open %s: %s\n", path, strerror(errno));
        DestroyWriter(w);
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    }
    GifOutInit(&w->out, fd);
    GifOutWrite(&w->out, "GIF89a", 6);
    FlushFile(w);

    // Frame lengths are 32-bit in the quantiser.
    const size_t pixels = PixelCount(w);
    if (pixels * 3 > static_cast<size_t>(INT_MAX)) {
        DestroyWriter(w);
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    }
    w->frame_rgb = static_cast<uint8_t *>(av_malloc(pixels * 3));
    w->frame_indices = static_cast<uint8_t *>(av_malloc(pixels));
    if (!w->frame_rgb || !w->frame_indices) {
        DestroyWriter(w);
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    }

    if (w->worker_count > 1) {
        for (int k = 0; k < w->worker_count; k++) {
            w->next_worker_index.store(k);
            if (pthread_create(&w->threads[k], nullptr, ThreadGifWriteFrame, w) != 0) {
                KW_LOGF(AV_LOG_ERROR, "cannot start worker %d\n", k);
                DestroyWriter(w);
                return KW_ERR(SLIDE_ERR_NO_MEMORY);
            }
            w->threads_started = k + 1;
            // Each worker reads its own index before the next one starts.
            while (!w->slots[k].started.load()) kw::platform::SleepMs(1);
        }
    }
    *writer = w;
    return 1;
}

int GifWriterAddFrame(GifWriter *w, const uint8_t *bgra, int width, int height) {
    if (!w || !bgra) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (width != w->width || height != w->height) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (w->error.load()) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    if (w->write_failed.load()) return KW_ERR(SLIDE_ERR_WRITE);
    const size_t pixels = PixelCount(w);

    if (w->worker_count >= 2 && !w->first_frame) {
        // Hand the frame to the first free slot; slots are freed a batch at a time.
        for (;;) {
            for (int k = 0; k < w->worker_count; k++) {
                GifWorkerSlot *slot = &w->slots[k];
                if (slot->state.load() != kGifSlotFree) continue;
                if (!slot->rgb) slot->rgb = static_cast<uint8_t *>(av_malloc(pixels * 3));
                if (!slot->rgb) return KW_ERR(SLIDE_ERR_NO_MEMORY);
                ConvertFrame(bgra, pixels, slot->rgb);
                slot->state.store(kGifSlotFilled);
                return 1;
            }
            kw::platform::SleepMs(1);
            if (w->error.load()) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        }
    }

    ConvertFrame(bgra, pixels, w->frame_rgb);
    if (!QuantiseFrame(w, w->frame_rgb, w->palette, w->frame_indices)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    w->color_depth = 8;
    w->palette_size_bits = 7;
    if (!CodeImage(w, &w->out, w->palette, w->frame_indices)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    FlushFile(w);
    w->first_frame = 0;
    if (w->write_failed.load()) return KW_ERR(SLIDE_ERR_WRITE);
    return 1;
}

void *ThreadGifWriteFrame(void *arg) {
    auto *w = static_cast<GifWriter *>(arg);
    const int k = w->next_worker_index.load();
    GifWorkerSlot *slot = &w->slots[k];
    slot->started.store(1);
    const int count = w->worker_count;
    const size_t pixels = PixelCount(w);

    while (!w->closing.load() && !w->error.load()) {
        if (slot->state.load() != kGifSlotFilled) {
            kw::platform::SleepMs(1);
            continue;
        }
        slot->state.store(kGifSlotQuantising);
        const bool fail_alloc = g_fail_worker_alloc.load();
        if (!fail_alloc) {
            if (!slot->indices) slot->indices = static_cast<uint8_t *>(av_malloc(pixels));
            if (!slot->encoded) {
                slot->encoded = static_cast<GifFileOut *>(av_malloc(sizeof(GifFileOut)));
                if (slot->encoded) GifOutInitMemory(slot->encoded);
            }
        }
        bool ok = !fail_alloc && slot->indices && slot->encoded;
        if (ok) {
            memset(slot->indices, 0, pixels);
            GifOutResetMemory(slot->encoded);
            // Quantise and code in parallel; only the copy to the file waits for the turn.
            ok = QuantiseFrame(w, slot->rgb, slot->palette, slot->indices) &&
                 CodeImage(w, slot->encoded, slot->palette, slot->indices) && slot->encoded->error == 0;
        }
        if (!ok) {
            // Without this frame the rest cannot follow: record the failure, which ends
            // every worker and is returned by the next add and by the close.
            KW_LOGF(AV_LOG_ERROR, "worker %d out of memory\n", k);
            int expected = 0;
            w->error.compare_exchange_strong(expected, KW_ERR(SLIDE_ERR_NO_MEMORY));
            slot->state.store(kGifSlotFree);
            break;
        }
        // Frames reach the file in the order of the slots.
        bool abandoned = false;
        while (w->write_turn.load() % count != k) {
            if (w->error.load()) {
                abandoned = true;
                break;
            }
            kw::platform::SleepMs(1);
        }
        if (abandoned) {
            slot->state.store(kGifSlotFree);
            break;
        }
        GifOutWrite(&w->out, slot->encoded->memory, static_cast<int>(slot->encoded->memory_length));
        FlushFile(w);
        slot->state.store(kGifSlotWritten);
        w->write_turn.fetch_add(1);
        if (k == count - 1) {
            // The batch is complete: every slot may be filled again.
            while (!AllSlotsWritten(w) && !w->closing.load() && !w->error.load()) kw::platform::SleepMs(1);
            for (int s = 0; s < count; s++) w->slots[s].state.store(kGifSlotFree);
        }
    }
    return nullptr;
}

int GifWriterClose(GifWriter *w) {
    if (!w) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (w->threads_started > 0) {
        // Every frame handed over is written first.
        for (;;) {
            if (w->error.load()) break;
            bool busy = false;
            for (int k = 0; k < w->worker_count; k++) {
                int s = w->slots[k].state.load();
                if (s == kGifSlotFilled || s == kGifSlotQuantising) busy = true;
            }
            if (!busy) break;
            kw::platform::SleepMs(1);
        }
    }
    w->closing.store(1);
    for (int k = 0; k < w->threads_started; k++) pthread_join(w->threads[k], nullptr);
    w->threads_started = 0;

    GifOutByte(&w->out, 0x3B);
    FlushFile(w);
    int result = 1;
    if (w->error.load())
        result = KW_ERR(SLIDE_ERR_NO_MEMORY);
    else if (w->write_failed.load())
        result = KW_ERR(SLIDE_ERR_WRITE);
    DestroyWriter(w);
    return result;
}
