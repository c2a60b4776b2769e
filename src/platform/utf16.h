// UTF-16 (char16_t) to UTF-8 and back, header-only so that the sibling libraries, which do
// not link the engine, share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kw::platform {

// False on a null pointer or an unpaired surrogate.
inline bool Utf16ToUtf8(const char16_t *text, std::string &out) {
    out.clear();
    if (!text) return false;
    for (const char16_t *p = text; *p; ++p) {
        uint32_t c = *p;
        if (c >= 0xD800 && c <= 0xDBFF) {
            uint32_t lo = p[1];
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
            ++p;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

// UTF-8 to UTF-16 into `out` of `capacity` units, terminator included. False on a null
// pointer, a malformed sequence or a result that does not fit.
inline bool Utf8ToUtf16(const char *text, char16_t *out, size_t capacity) {
    if (!text || !out || capacity == 0) return false;
    size_t n = 0;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    while (*p) {
        uint32_t c = *p;
        int extra = 0;
        if (c < 0x80) extra = 0;
        else if ((c & 0xE0) == 0xC0) { c &= 0x1F; extra = 1; }
        else if ((c & 0xF0) == 0xE0) { c &= 0x0F; extra = 2; }
        else if ((c & 0xF8) == 0xF0) { c &= 0x07; extra = 3; }
        else return false;
        ++p;
        for (int i = 0; i < extra; ++i, ++p) {
            if ((*p & 0xC0) != 0x80) return false;
            c = (c << 6) | (*p & 0x3F);
        }
        if ((extra == 1 && c < 0x80) || (extra == 2 && c < 0x800) || (extra == 3 && c < 0x10000) || c > 0x10FFFF ||
            (c >= 0xD800 && c <= 0xDFFF))
            return false;
        if (c >= 0x10000) {
            if (n + 2 >= capacity) return false;
            c -= 0x10000;
            out[n++] = static_cast<char16_t>(0xD800 + (c >> 10));
            out[n++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            if (n + 1 >= capacity) return false;
            out[n++] = static_cast<char16_t>(c);
        }
    }
    out[n] = 0;
    return true;
}

}  // namespace kw::platform
