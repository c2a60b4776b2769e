// Writes animated PNG seeds for the fuzz targets into the folder given as argument:
// a few well-formed files that reach every colour type, interlacing, hidden default
// images, dispose and blend operations, and the malformed cases of the APNG tests
// (bad frame geometry, bad operations, broken chunk streams).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/apng_writer.h"

namespace {

using kwtest::ApngTestFrame;
using kwtest::ApngTestImage;

std::vector<uint8_t> Solid(uint32_t n, std::initializer_list<uint8_t> px) {
    std::vector<uint8_t> v;
    for (uint32_t i = 0; i < n; ++i) v.insert(v.end(), px);
    return v;
}


// Three frames of 4x4 RGBA, the second a 2x2 sub-rectangle at (1,1), as the tests use.
ApngTestImage Good() {
    ApngTestImage im;
    im.width = 4;
    im.height = 4;
    im.frames = {kwtest::ApngFrame(4, 4, 0, 0, Solid(16, {10, 20, 30, 255})),
                 kwtest::ApngFrame(2, 2, 1, 1, Solid(4, {40, 50, 60, 128}), 1, 1),
                 kwtest::ApngFrame(4, 4, 0, 0, Solid(16, {70, 80, 90, 0}), 2, 1, 3, 0)};
    return im;
}

// The same frames in another colour type and bit depth (samples of 0x5A).
ApngTestImage Format(uint8_t color_type, uint8_t bit_depth, uint8_t interlace = 0) {
    ApngTestImage im = Good();
    im.color_type = color_type;
    im.bit_depth = bit_depth;
    im.interlace = interlace;
    if (color_type == 3) {
        for (int i = 0; i < 16; ++i) im.palette.insert(im.palette.end(), {uint8_t(i * 16), uint8_t(255 - i), 7});
        im.trns = {0, 128, 255};
    }
    for (auto &f : im.frames)
        f.pixels.assign(size_t(kwtest::ApngRawRowBytes(f.width, color_type, bit_depth)) * f.height, 0x5A);
    return im;
}

bool Save(const std::string &dir, const std::string &name, const std::vector<uint8_t> &bytes) {
    std::string path = dir + "/" + name + ".png";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    int failed = 0;
    auto save = [&](const std::string &name, const std::vector<uint8_t> &bytes) { failed += !Save(dir, name, bytes); };

    // Well-formed files.
    save("good", kwtest::WriteApng(Good()));
    save("grey1", kwtest::WriteApng(Format(0, 1)));
    save("grey16", kwtest::WriteApng(Format(0, 16)));
    save("rgb8", kwtest::WriteApng(Format(2, 8)));
    save("palette4", kwtest::WriteApng(Format(3, 4)));
    save("greyalpha8", kwtest::WriteApng(Format(4, 8)));
    save("rgba16_interlaced", kwtest::WriteApng(Format(6, 16, 1)));
    save("rgba8_interlaced", kwtest::WriteApng(Format(6, 8, 1)));
    {
        ApngTestImage im = Good();
        im.hidden_pixels = Solid(16, {1, 2, 3, 4});
        save("hidden_default", kwtest::WriteApng(im));
    }
    {
        ApngTestImage im = Good();
        im.frames.resize(1);
        save("single_frame", kwtest::WriteApng(im));
        im.write_actl = false;
        save("plain", kwtest::WriteApng(im));
    }

    // Malformed frame geometry and operations.
    for (const kwtest::ApngEdit &e : kwtest::MalformedApngEdits()) {
        ApngTestImage im = Good();
        e.edit(im);
        save(std::string("bad_") + e.name, kwtest::WriteApng(im));
    }
    {
        ApngTestImage im = Good();
        im.width = 40000;
        im.height = 40000;
        im.hidden_idat = {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
        save("bad_huge_canvas", kwtest::WriteApng(im));
    }

    // Broken chunk streams.
    const std::vector<uint8_t> good = kwtest::WriteApng(Good());
    auto fdat = kwtest::FindPngChunks(good, "fdAT");
    auto fctl = kwtest::FindPngChunks(good, "fcTL");
    if (fdat.size() == 2 && fctl.size() == 3) {
        auto b = good;
        b[fdat[0] + 14] ^= 0x40;
        save("bad_crc", b);
        b = good;
        b[fdat[1] + 11] += 5;
        kwtest::FixPngCrcs(b);
        save("bad_sequence", b);
        b = good;
        b.resize(b.size() - 12);
        save("bad_no_iend", b);
        b = good;
        memcpy(&b[fctl[2] + 4], "xxTL", 4);
        kwtest::FixPngCrcs(b);
        save("bad_fdat_continues", b);
        b = good;
        memcpy(&b[fdat[0] + 4], "FDAT", 4);
        kwtest::FixPngCrcs(b);
        save("bad_unknown_critical", b);
        b = good;
        for (int i = 0; i < 6; ++i) b[fdat[0] + 14 + i] = 0xFF;
        kwtest::FixPngCrcs(b);
        save("bad_deflate", b);
        b = good;
        b.resize(b.size() / 2);
        save("bad_truncated", b);
    }
    return failed ? 1 : 0;
}
