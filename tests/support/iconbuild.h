// OS/2 icon files for tests and fuzz seeds, built from a description of the
// picture: every kind, both header forms, every depth, and bitmap arrays.
// Written from the file format alone, apart from the decoder, so that a test
// can hold the decoder's pixels against what the description says.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cvtest {

using Bytes = std::vector<std::uint8_t>;

// What a pixel of an icon or pointer does, as its AND and XOR bits say.
enum class Mask : std::uint8_t {
    show,         // AND 0: the pixel's colour
    transparent,  // AND 1, XOR 0
    inverted,     // AND 1, XOR 1
};

struct IconSpec {
    std::string type = "CI";  // "BM", "IC", "PT", "CI" or "CP"
    bool os2_1x = false;      // 12-byte info headers; otherwise 2.x headers of cbfix bytes
    std::uint32_t cbfix = 40;
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 4;  // of the colour bitmap: 1, 4, 8 or 24 (IC and PT: 1)
    // 0xRRGGBB for each index; for IC and PT the mask's own two colours.
    std::vector<std::uint32_t> palette = {0x000000, 0xFFFFFF};
    // width * height, the top row first: an index into the palette, or
    // 0xRRGGBB for 24 bits; for IC and PT the XOR bit (0 or 1) where the
    // mask shows the pixel.
    std::vector<std::uint32_t> pixels;
    std::vector<Mask> mask;  // width * height, top row first; ignored for BM
    std::int16_t hotspot_x = 0, hotspot_y = 0;
    std::uint16_t display_cx = 0, display_cy = 0;  // in a bitmap array
};

// The icon as one file (not an array).
Bytes icon_file(const IconSpec& spec);
// The icons as one bitmap array, in order, their headers first and then all
// their bits.
Bytes icon_array(const std::vector<IconSpec>& specs);
// The RGBA a viewer draws for it, the top row first: a shown pixel its
// colour, opaque; transparent all 0; inverted opaque black.
Bytes expected_rgba(const IconSpec& spec);

// A picture of w by h pixels of a depth: a pattern of the palette (or of
// colours for 24 bits) with a transparent corner and an inverted pixel, the
// same for the same arguments.
IconSpec sample_icon(const std::string& type, std::uint32_t w, std::uint32_t h, std::uint16_t bits,
                     bool os2_1x, std::uint32_t seed = 1);

// A PNG file's pixels as 8-bit RGBA, top row first, read by libpng; empty
// (and w, h untouched) when it does not read.
Bytes read_png(const Bytes& png, std::uint32_t& w, std::uint32_t& h);

}  // namespace cvtest
