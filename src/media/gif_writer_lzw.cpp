// GIF LZW coding (variable-length codes up to 12 bits, open-addressing hash of
// prefix and pixel) and the buffered file output of the GIF writer.
#include "media/gif_writer.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

extern "C" {
#include <libavutil/mem.h>
}


// ---------------------------------------------------------------- output file

void GifOutInit(GifFileOut *out, int fd) {
    out->fd = fd;
    out->error = 0;
    out->length = 0;
    out->to_memory = 0;
    out->memory = nullptr;
    out->memory_length = 0;
    out->memory_capacity = 0;
}

void GifOutInitMemory(GifFileOut *out) {
    GifOutInit(out, -1);
    out->to_memory = 1;
}

void GifOutResetMemory(GifFileOut *out) {
    out->length = 0;
    out->memory_length = 0;
    out->error = 0;
}

// The length and capacity go to zero along with the pointer because av_fast_realloc trusts the
// recorded capacity: a stale value would make it hand back the null pointer as if it were large
// enough.
void GifOutFreeMemory(GifFileOut *out) {
    av_freep(&out->memory);
    out->memory_length = 0;
    out->memory_capacity = 0;
}

namespace {

// write may accept part of the bytes, so the loop advances and tries again, and a call interrupted
// by a signal is repeated. A return of 0 is recorded as EIO, otherwise the loop would spin. With
// no file (fd below 0) the bytes are dropped without an error.
void WriteAll(GifFileOut *out, const uint8_t *p, size_t left) {
    while (left > 0 && out->error == 0 && out->fd >= 0) {
        ssize_t n = write(out->fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            out->error = n < 0 ? errno : EIO;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

void GifOutFlush(GifFileOut *out) {
    const int left = out->length;
    // Emptied before anything can fail. After an error the buffered bytes are dropped, yet the
    // buffer has room again, which the loop in GifOutWrite needs in order to end.
    out->length = 0;
    if (left == 0 || out->error) return;
    if (!out->to_memory) {
        WriteAll(out, out->buffer, static_cast<size_t>(left));
        return;
    }
    const size_t need = out->memory_length + static_cast<size_t>(left);
    // av_fast_realloc keeps the capacity in an unsigned int, so the total is held to half that
    // range, which leaves room for its over-allocation.
    if (need > UINT_MAX / 2) {
        out->error = ENOMEM;
        return;
    }
    // On failure the old block is still valid and stays owned by `memory`, which is why the result
    // is checked before it is assigned.
    void *m = av_fast_realloc(out->memory, &out->memory_capacity, need);
    if (!m) {
        out->error = ENOMEM;
        return;
    }
    out->memory = static_cast<uint8_t *>(m);
    memcpy(out->memory + out->memory_length, out->buffer, static_cast<size_t>(left));
    out->memory_length = need;
}

void GifOutWrite(GifFileOut *out, const void *data, int size) {
    const auto *p = static_cast<const uint8_t *>(data);
    // The buffer is flushed before a large block is written directly, or the older bytes would
    // land after it. Memory mode takes the loop below for any size, so a big block passes through
    // the buffer in pieces.
    if (!out->to_memory && size >= static_cast<int>(sizeof(out->buffer))) {
        // Large blocks go straight to the file.
        GifOutFlush(out);
        if (out->error == 0) WriteAll(out, p, static_cast<size_t>(size));
        return;
    }
    while (size > 0) {
        int room = static_cast<int>(sizeof(out->buffer)) - out->length;
        if (room == 0) {
            GifOutFlush(out);
            continue;
        }
        int n = size < room ? size : room;
        memcpy(out->buffer + out->length, p, static_cast<size_t>(n));
        out->length += n;
        p += n;
        size -= n;
    }
}

void GifOutByte(GifFileOut *out, int value) {
    // The flush comes before the store, so a call can leave the buffer completely full. The last
    // bytes reach the file or memory only through a final GifOutFlush.
    if (out->length == static_cast<int>(sizeof(out->buffer))) GifOutFlush(out);
    out->buffer[out->length++] = static_cast<uint8_t>(value);
}

void GifOutShort(GifFileOut *out, int value) {
    GifOutByte(out, value & 0xFF);
    GifOutByte(out, (value >> 8) & 0xFF);
}

// ---------------------------------------------------------------- LZW

namespace {

constexpr int kEof = -1;
constexpr int kMaxBits = 12;
constexpr int kMaxMaxCode = 1 << kMaxBits;  // 4096: the table is full
constexpr int kPacketBytes = 254;

inline int MaxCode(int n_bits) { return (1 << n_bits) - 1; }

int NextPixel(GifLzwEncoder *enc) {
    if (enc->remaining == 0) return kEof;
    --enc->remaining;
    return enc->pixels[enc->cur_pixel++] & 0xFF;
}

void FlushPacket(GifLzwEncoder *enc, GifFileOut *out) {
    // An empty packet is skipped because a length byte of 0 is the GIF terminator and would end
    // the image data early.
    if (enc->a_count > 0) {
        GifOutByte(out, enc->a_count);
        GifOutWrite(out, enc->accum, enc->a_count);
        enc->a_count = 0;
    }
}

void CharOut(GifLzwEncoder *enc, uint8_t c, GifFileOut *out) {
    enc->accum[enc->a_count++] = c;
    if (enc->a_count >= kPacketBytes) FlushPacket(enc, out);
}

// Clears the table and tells the decoder so.
void ClearBlock(GifLzwEncoder *enc, GifFileOut *out) {
    // The clear code itself must go out at the old width. GifLzwOutput packs the code first and
    // looks at clear_flg afterwards, so the narrow width applies from the next code on. codetab
    // needs no reset, as it is read only where htab matches.
    GifLzwClearHash(enc);
    enc->free_ent = enc->clear_code + 2;
    enc->clear_flg = 1;
    GifLzwOutput(enc, enc->clear_code, out);
}

}  // namespace

void GifLzwCreate(GifLzwEncoder *enc, int width, int height, const uint8_t *pixels, int color_depth) {
    memset(enc, 0, sizeof(*enc));
    enc->width = width;
    enc->height = height;
    enc->pixels = pixels;
    enc->init_code_size = color_depth < 2 ? 2 : color_depth;
    enc->maxbits = kMaxBits;
    enc->maxmaxcode = kMaxMaxCode;
    enc->hsize = kGifLzwHashSize;
}

void GifLzwClearHash(GifLzwEncoder *enc) {
    // -1 marks an empty slot. Real keys run from 0 to 255 * 4096 + 4095, so they cannot collide
    // with it.
    for (int i = 0; i < enc->hsize; i++) enc->htab[i] = -1;
}

void GifLzwOutput(GifLzwEncoder *enc, int code, GifFileOut *out) {
    // Codes are packed least significant bit first.
    enc->cur_accum &= (1u << enc->cur_bits) - 1u;
    // Fewer than 8 bits wait here on entry, so even a 12-bit code fits the 32-bit accumulator.
    // Example at 9 bits: code 256 emits 0x00 and leaves one bit, 1; code 5 then gives 5 * 2 + 1 =
    // 11, which emits 0x0B and leaves two bits.
    if (enc->cur_bits > 0)
        enc->cur_accum |= static_cast<uint32_t>(code) << enc->cur_bits;
    else
        enc->cur_accum = static_cast<uint32_t>(code);
    enc->cur_bits += enc->n_bits;
    while (enc->cur_bits >= 8) {
        CharOut(enc, static_cast<uint8_t>(enc->cur_accum & 0xFF), out);
        enc->cur_accum >>= 8;
        enc->cur_bits -= 8;
    }
    // Wider codes once the next free code no longer fits, back to the start after a clear.
    if (enc->free_ent > enc->maxcode || enc->clear_flg) {
        if (enc->clear_flg) {
            enc->n_bits = enc->g_init_bits;
            enc->maxcode = MaxCode(enc->n_bits);
            enc->clear_flg = 0;
        } else {
            ++enc->n_bits;
            // At 12 bits the limit is 4096 instead of 4095. free_ent stops at 4096, so the test
            // above no longer fires and the width cannot reach 13.
            enc->maxcode = enc->n_bits == enc->maxbits ? enc->maxmaxcode : MaxCode(enc->n_bits);
        }
    }
    if (code == enc->eof_code) {
        // The remaining bits are padded with zeros to a whole byte, and the last short sub-block
        // is written out.
        while (enc->cur_bits > 0) {
            CharOut(enc, static_cast<uint8_t>(enc->cur_accum & 0xFF), out);
            enc->cur_accum >>= 8;
            enc->cur_bits -= 8;
        }
        FlushPacket(enc, out);
    }
}

void GifLzwCompress(GifLzwEncoder *enc, int init_bits, GifFileOut *out) {
    enc->remaining = enc->width * enc->height;
    enc->cur_pixel = 0;
    enc->g_init_bits = init_bits;
    enc->clear_flg = 0;
    enc->n_bits = init_bits;
    enc->maxcode = MaxCode(init_bits);
    // With init_bits 9 the clear code is 256, the end code 257 and the first table entry 258.
    // Pixel values must stay below the clear code, or the decoder would take them for control
    // codes.
    enc->clear_code = 1 << (init_bits - 1);
    enc->eof_code = enc->clear_code + 1;
    enc->free_ent = enc->clear_code + 2;
    enc->a_count = 0;
    enc->cur_accum = 0;
    enc->cur_bits = 0;

    // `ent` is the code of the string matched so far and not yet written; a single pixel is its
    // own code.
    int ent = NextPixel(enc);
    if (ent == kEof) {
        // No pixels: an empty stream is still well formed.
        GifLzwClearHash(enc);
        GifLzwOutput(enc, enc->clear_code, out);
        GifLzwOutput(enc, enc->eof_code, out);
        return;
    }
    // The hash shift: 8 minus the doublings that take the table size to 65536 or more.
    int hshift = 0;
    // 5003 needs four doublings to reach 80048, so the shift is 4. The first index, (c << 4) ^
    // ent, is then at most 4095 and lies inside the table.
    for (int fcode = enc->hsize; fcode < 65536; fcode *= 2) ++hshift;
    hshift = 8 - hshift;
    const int hsize = enc->hsize;
    GifLzwClearHash(enc);
    GifLzwOutput(enc, enc->clear_code, out);

    int c;
    while ((c = NextPixel(enc)) != kEof) {
        // The prefix code is below 4096, so each pair of pixel and prefix has its own key. Pixel 5
        // after code 300 gives key 20780 and index 80 ^ 300 = 380.
        int fcode = (c << enc->maxbits) + ent;
        int i = (c << hshift) ^ ent;
        if (enc->htab[i] == fcode) {
            ent = enc->codetab[i];
            continue;
        }
        if (enc->htab[i] >= 0) {
            // Secondary probe: step back by (size - index), 1 at index 0.
            int disp = i == 0 ? 1 : hsize - i;
            bool found = false;
            // The search ends because fewer than 4096 of the 5003 slots are ever filled and 5003
            // is prime, so any step reaches every slot. On a miss, i is left at the empty slot
            // that the new entry takes.
            do {
                if ((i -= disp) < 0) i += hsize;
                if (enc->htab[i] == fcode) {
                    ent = enc->codetab[i];
                    found = true;
                    break;
                }
            } while (enc->htab[i] >= 0);
            if (found) continue;
        }
        GifLzwOutput(enc, ent, out);
        ent = c;
        // Once 4096 codes are used, the table restarts instead of growing. The pixel just read is
        // already in `ent`, so it opens the next string and is not lost.
        if (enc->free_ent < enc->maxmaxcode) {
            enc->codetab[i] = enc->free_ent++;
            enc->htab[i] = fcode;
        } else {
            ClearBlock(enc, out);
        }
    }
    GifLzwOutput(enc, ent, out);
    GifLzwOutput(enc, enc->eof_code, out);
}

void GifWriteImageData(GifLzwEncoder *enc, GifFileOut *out, int width, int height, const uint8_t *indices,
                       int color_depth) {
    GifLzwCreate(enc, width, height, indices, color_depth);
    GifOutByte(out, enc->init_code_size);
    // Codes start one bit wider than the pixels to make room for the clear and end codes: depth 8
    // starts at 9 bits.
    GifLzwCompress(enc, enc->init_code_size + 1, out);
    GifOutByte(out, 0);
}
