// Fixed ring of 32-bit samples: copies in at most two pieces per access.
#include "AudioFilter/sox_ring_buffer.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/mem.h>
}

// Copies samples in order into and out of one fixed block, wrapping at its end. The count of held
// samples tells full from empty, since the two positions are equal in both cases. Nothing here
// locks, so threads that share a ring must hold a lock of their own around each call.
bool SoxRingBuffer::Allocate(uint32_t samples) {
    Free();
    if (samples == 0) return true;
    begin = static_cast<int32_t *>(av_malloc(sizeof(int32_t) * static_cast<size_t>(samples)));
    if (!begin) return false;
    capacity = samples;
    end = begin + samples;
    Clear();
    return true;
}

void SoxRingBuffer::Free() {
    av_freep(&begin);
    read_pos = write_pos = end = nullptr;
    count = capacity = 0;
}

void SoxRingBuffer::Clear() {
    read_pos = write_pos = begin;
    count = 0;
}

uint32_t SoxRingBuffer::write(const int32_t *src, uint32_t n) {
    n = std::min(n, capacity - count);
    uint32_t done = 0;
    while (done < n) {
        // A position may rest on end and wraps only when more is to be copied. With capacity 10
        // and write_pos at 8, five samples go in as two, then three from begin.
        if (write_pos == end) write_pos = begin;
        const uint32_t piece = std::min<uint32_t>(n - done, static_cast<uint32_t>(end - write_pos));
        memcpy(write_pos, src + done, sizeof(int32_t) * piece);
        write_pos += piece;
        done += piece;
    }
    count += n;
    return n;
}

uint32_t SoxRingBuffer::read(int32_t *dst, uint32_t n) {
    n = std::min(n, count);
    uint32_t done = 0;
    while (done < n) {
        if (read_pos == end) read_pos = begin;
        const uint32_t piece = std::min<uint32_t>(n - done, static_cast<uint32_t>(end - read_pos));
        // A null dst skips the samples: they are consumed but not copied.
        if (dst) memcpy(dst + done, read_pos, sizeof(int32_t) * piece);
        read_pos += piece;
        done += piece;
    }
    count -= n;
    return n;
}
