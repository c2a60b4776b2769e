// Fixed ring of 32-bit samples between the mixing thread and a SoX chain.
#pragma once

#include <cstdint>

struct SoxRingBuffer {
    int32_t *begin = nullptr;  // none when the capacity is 0
    int32_t *read_pos = nullptr;
    int32_t *write_pos = nullptr;
    int32_t *end = nullptr;  // one past the storage
    uint32_t count = 0;      // samples held
    uint32_t capacity = 0;

    // Storage for `samples`; false (capacity 0) when memory is short.
    bool Allocate(uint32_t samples);
    void Free();
    // Stores min(n, capacity - count) samples; returns how many.
    uint32_t write(const int32_t *src, uint32_t n);
    // Delivers min(n, count) samples; returns how many.
    uint32_t read(int32_t *dst, uint32_t n);
    void Clear();
    uint32_t Room() const { return capacity - count; }
};
