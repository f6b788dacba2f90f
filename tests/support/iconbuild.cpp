/*
 * Turns a picture description into the bytes of an OS/2 icon file or bitmap array, and works out
 * the pixels a decoder should get from it. Both file forms go through build, which plans the
 * bitmaps of the icons, sizes the output once, and then fills in headers and pixel bits by offset.
 * The sizes counted beforehand must therefore agree with the bytes written later. The expected
 * pixels come from the description and not from the built bytes, and a PNG can be read back into
 * the same RGBA layout for comparison.
 */
#include "support/iconbuild.h"

#include <png.h>

#include <stdexcept>

namespace cvtest {

namespace {

// Stores the low 16 bits, low byte first, into bytes that must already exist. Higher bits are
// dropped: 65537 is stored as 1.
void put16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

// BM is a colour bitmap alone, IC and PT are a mask alone, and CI and CP have both, the mask
// first.
bool has_mask(const IconSpec& s) {
    return s.type != "BM";
}
bool has_colour(const IconSpec& s) {
    return s.type == "BM" || s.type == "CI" || s.type == "CP";
}

// One bitmap of an image: what its headers say and the rows of its bits.
struct Plan {
    // For a mask, rows is twice the picture's height, because its XOR and AND halves are stored as
    // one bitmap.
    std::uint32_t width = 0, rows = 0;
    std::uint16_t bits = 1;
    std::vector<std::uint32_t> table;  // 0xRRGGBB
    bool count_in_header = false;      // cclrUsed gives the table's size
    Bytes bits_bottom_first;           // the pixel bits as stored
};

// Rows are padded to whole 32-bit units: 20 pixels of 4 bits make 80 bits, (80 + 31) / 32 gives 3
// units, so 12 bytes.
std::size_t stride(std::uint32_t width, std::uint16_t bits) {
    return (std::size_t{width} * bits + 31) / 32 * 4;
}

// The 1-bit and 4-bit cases OR into a shared byte, so the rows must start as zeros and a pixel may
// be set just once. The leftmost pixel takes the highest bits: at 1 bit, x = 9 lands in byte 1,
// shifted left by 6.
void set_pixel(Bytes& rows, std::size_t row_start, std::uint32_t x, std::uint16_t bits,
               std::uint32_t v) {
    std::uint8_t* p = rows.data() + row_start;
    switch (bits) {
        case 1:
            p[x / 8] |= static_cast<std::uint8_t>((v & 1) << (7 - x % 8));
            break;
        case 4:
            p[x / 2] |= static_cast<std::uint8_t>((v & 15) << (x % 2 == 0 ? 4 : 0));
            break;
        case 8:
            p[x] = static_cast<std::uint8_t>(v);
            break;
        default:  // blue, green, red
            p[3 * x] = static_cast<std::uint8_t>(v);
            p[3 * x + 1] = static_cast<std::uint8_t>(v >> 8);
            p[3 * x + 2] = static_cast<std::uint8_t>(v >> 16);
    }
}

// Gives one or two plans in the order the file stores them. The size check comes first because the
// loops below index pixels and mask without any check of their own.
std::vector<Plan> plan(const IconSpec& s) {
    const std::size_t n = std::size_t{s.width} * s.height;
    if (s.pixels.size() != n || (has_mask(s) && s.mask.size() != n))
        throw std::invalid_argument("pixels or mask of the wrong size");
    std::vector<Plan> out;
    if (has_mask(s)) {
        // XOR rows first (the lower half), then AND rows, each bottom first.
        Plan m{.width = s.width, .rows = 2 * s.height, .bits = 1};
        // For the mono kinds the mask's table carries the picture's two colours. The colour kinds
        // get black and white here, since their palette goes with the second bitmap.
        m.table = has_colour(s) ? std::vector<std::uint32_t>{0x000000, 0xFFFFFF} : s.palette;
        const std::size_t st = stride(s.width, 1);
        m.bits_bottom_first.assign(st * m.rows, 0);
        for (std::uint32_t y = 0; y < s.height; y++) {
            // With a height of 2, picture row 0 becomes stored row 1, so its XOR bits go to row 1
            // and its AND bits to row 3.
            const std::uint32_t row = s.height - 1 - y;
            for (std::uint32_t x = 0; x < s.width; x++) {
                const std::size_t i = std::size_t{y} * s.width + x;
                const Mask k = s.mask[i];
                const std::uint32_t and_bit = k == Mask::show ? 0 : 1;
                // Where a colour icon shows a pixel the XOR bit stays 0, as the colour is in the
                // other bitmap; a mono icon has no other place for it.
                const std::uint32_t xor_bit = k == Mask::inverted                 ? 1
                                              : k == Mask::show && !has_colour(s) ? s.pixels[i]
                                                                                  : 0;
                set_pixel(m.bits_bottom_first, row * st, x, 1, xor_bit);
                set_pixel(m.bits_bottom_first, (s.height + row) * st, x, 1, and_bit);
            }
        }
        out.push_back(m);
    }
    if (has_colour(s)) {
        Plan c{.width = s.width, .rows = s.height, .bits = s.bits};
        if (s.bits != 24) {
            c.table = s.palette;
            // With 12 colours at 4 bits, a 40-byte header names 12 and the table has 12 entries. A
            // 16-byte header has no room for the count at bytes 32 to 35, so the table is padded
            // with black to 16.
            const std::size_t full = std::size_t{1} << s.bits;
            // A 2.x header long enough to say so gives the table's size;
            // otherwise it is full.
            c.count_in_header = !s.os2_1x && s.cbfix >= 36 && c.table.size() < full;
            if (!c.count_in_header) c.table.resize(full, 0);
        }
        const std::size_t st = stride(s.width, s.bits);
        c.bits_bottom_first.assign(st * s.height, 0);
        for (std::uint32_t y = 0; y < s.height; y++)
            for (std::uint32_t x = 0; x < s.width; x++)
                set_pixel(c.bits_bottom_first, (s.height - 1 - y) * st, x, s.bits,
                          s.pixels[std::size_t{y} * s.width + x]);
        out.push_back(c);
    }
    return out;
}

// Must give just the number of bytes write_headers fills, since build places the next header and
// the first pixel bits by it. Two colours take 14 + 40 + 8 = 62 bytes with a 40-byte info header,
// and 14 + 12 + 6 = 32 in the 1.x form.
std::size_t header_size(const IconSpec& s, const Plan& p) {
    return 14 + (s.os2_1x ? 12 : s.cbfix) + p.table.size() * (s.os2_1x ? 3 : 4);
}

// Writes a bitmap's file header, info header and table at `at`.
void write_headers(Bytes& out, std::size_t at, const IconSpec& s, const Plan& p,
                   std::size_t bits_at) {
    out[at] = static_cast<std::uint8_t>(s.type[0]);
    out[at + 1] = static_cast<std::uint8_t>(s.type[1]);
    put32(out, at + 2, static_cast<std::uint32_t>(14 + (s.os2_1x ? 12 : s.cbfix)));
    put16(out, at + 6, static_cast<std::uint16_t>(s.hotspot_x));
    put16(out, at + 8, static_cast<std::uint16_t>(s.hotspot_y));
    // This offset counts from the start of the whole output, in an array too, and not from this
    // header.
    put32(out, at + 10, static_cast<std::uint32_t>(bits_at));
    const std::size_t info = at + 14;
    std::size_t table;
    if (s.os2_1x) {
        put32(out, info, 12);
        put16(out, info + 4, p.width);
        put16(out, info + 6, p.rows);
        put16(out, info + 8, 1);
        put16(out, info + 10, p.bits);
        table = info + 12;
    } else {
        // The lower bound keeps the fields up to the bit count whole; the upper one keeps the copy
        // below inside h.
        if (s.cbfix < 16 || s.cbfix > 64) throw std::invalid_argument("cbfix");
        Bytes h(64, 0);
        put32(h, 0, s.cbfix);
        put32(h, 4, p.width);
        put32(h, 8, p.rows);
        put16(h, 12, 1);
        put16(h, 14, p.bits);
        put32(h, 20, static_cast<std::uint32_t>(p.bits_bottom_first.size()));  // cbImage
        if (p.count_in_header) put32(h, 32, static_cast<std::uint32_t>(p.table.size()));
        // The fields are laid out at full length and then cut to cbfix bytes, so a short header
        // simply loses its tail: at 16 bytes the image size at offset 20 is not stored.
        std::copy(h.begin(), h.begin() + s.cbfix, out.begin() + static_cast<long>(info));
        table = info + s.cbfix;
    }
    // Table entries are blue, green, red, with a fourth zero byte in the 2.x form alone;
    // header_size counts 3 or 4 to match.
    for (const std::uint32_t c : p.table) {
        out[table++] = static_cast<std::uint8_t>(c);
        out[table++] = static_cast<std::uint8_t>(c >> 8);
        out[table++] = static_cast<std::uint8_t>(c >> 16);
        if (!s.os2_1x) out[table++] = 0;
    }
}

// Works in two passes, because a header holds the offset of its pixel bits and that is known only
// once the headers of all icons have been measured.
Bytes build(const std::vector<IconSpec>& specs, bool array) {
    std::vector<std::vector<Plan>> plans;
    std::size_t headers = 0;
    for (const IconSpec& s : specs) {
        plans.push_back(plan(s));
        headers += array ? 14 : 0;
        for (const Plan& p : plans.back()) headers += header_size(s, p);
    }
    // From here two positions advance side by side: at through the headers, and bits_at through
    // the pixel bits that follow the last header.
    std::size_t bits_at = headers, total = headers;
    for (const auto& ps : plans)
        for (const Plan& p : ps) total += p.bits_bottom_first.size();
    Bytes out(total, 0);
    std::size_t at = 0;
    for (std::size_t i = 0; i < specs.size(); i++) {
        const IconSpec& s = specs[i];
        if (array) {
            // The link to the next array header skips this one and its icon's bitmap headers. If
            // those come to 62 bytes, the first link is 14 + 62 = 76; the last icon's link is 0.
            std::size_t next = at + 14;
            for (const Plan& p : plans[i]) next += header_size(s, p);
            out[at] = 'B';
            out[at + 1] = 'A';
            put32(out, at + 2, 40);
            put32(out, at + 6, i + 1 < specs.size() ? static_cast<std::uint32_t>(next) : 0);
            put16(out, at + 10, s.display_cx);
            put16(out, at + 12, s.display_cy);
            at += 14;
        }
        for (const Plan& p : plans[i]) {
            write_headers(out, at, s, p, bits_at);
            std::copy(p.bits_bottom_first.begin(), p.bits_bottom_first.end(),
                      out.begin() + static_cast<long>(bits_at));
            bits_at += p.bits_bottom_first.size();
            at += header_size(s, p);
        }
    }
    return out;
}

}  // namespace

Bytes icon_file(const IconSpec& spec) {
    return build({spec}, false);
}

Bytes icon_array(const std::vector<IconSpec>& specs) {
    return build(specs, true);
}

Bytes expected_rgba(const IconSpec& s) {
    Bytes out;
    for (std::size_t i = 0; i < std::size_t{s.width} * s.height; i++) {
        const Mask k = has_mask(s) ? s.mask[i] : Mask::show;
        if (k != Mask::show) {
            out.insert(out.end(),
                       {0, 0, 0, static_cast<std::uint8_t>(k == Mask::inverted ? 255 : 0)});
            continue;
        }
        const std::uint32_t v = s.pixels[i];
        // An index past the end of the palette counts as black, like the zero entries plan pads a
        // full table with.
        const std::uint32_t rgb = s.bits == 24 && has_colour(s) ? v
                                  : v < s.palette.size()        ? s.palette[v]
                                                                : 0;
        out.insert(out.end(),
                   {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                    static_cast<std::uint8_t>(rgb), 255});
    }
    return out;
}

IconSpec sample_icon(const std::string& type, std::uint32_t w, std::uint32_t h, std::uint16_t bits,
                     bool os2_1x, std::uint32_t seed) {
    IconSpec s{.type = type, .os2_1x = os2_1x, .width = w, .height = h};
    const bool mono = type == "IC" || type == "PT";
    s.bits = mono ? 1 : bits;
    if (mono) {
        s.palette = {0x000000, 0xFFFFFF};
    } else if (s.bits != 24) {
        // Fewer colours than the depth holds, so that a 2.x header names
        // its table's size.
        const std::size_t n = s.bits == 1 ? 2 : s.bits == 4 ? 12 : 200;
        s.palette.clear();
        for (std::size_t i = 0; i < n; i++)
            s.palette.push_back(
                static_cast<std::uint32_t>((i * 0x3F1D5B + seed * 0x10203) & 0xFFFFFF));
    }
    // A linear congruential generator on 32-bit unsigned values, where overflow wraps by
    // definition. The low eight bits are shifted out below because the lowest bits of such a
    // generator repeat after a few steps.
    std::uint32_t r = seed * 2654435761u + 1;
    // Pixels and mask grow together, top row first. In a 32 by 32 icon the transparent corner is
    // the 136 pixels with x + y below 16. A BM gets a mask as well, which plan ignores.
    for (std::uint32_t y = 0; y < h; y++)
        for (std::uint32_t x = 0; x < w; x++) {
            r = r * 1103515245u + 12345u;
            const std::uint32_t v = r >> 8;
            s.pixels.push_back(mono           ? v & 1
                               : s.bits == 24 ? v & 0xFFFFFF
                                              : v % static_cast<std::uint32_t>(s.palette.size()));
            // The top left corner shows through, one pixel inverts.
            s.mask.push_back(x + y < std::min(w, h) / 2 ? Mask::transparent
                             : x == w - 1 && y == h - 1 ? Mask::inverted
                                                        : Mask::show);
        }
    return s;
}

Bytes read_png(const Bytes& png, std::uint32_t& w, std::uint32_t& h) {
    png_image image{};
    // libpng's simplified API needs the structure zeroed and its version set before the first
    // call.
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) return {};
    // The format has to be set before PNG_IMAGE_SIZE, which works out the buffer from it and from
    // the width and height just read.
    image.format = PNG_FORMAT_RGBA;
    Bytes out(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows, top first. w and h are assigned after this
    // check so that a failed read leaves them alone.
    if (png_image_finish_read(&image, nullptr, out.data(), 0, nullptr) == 0) return {};
    w = image.width;
    h = image.height;
    return out;
}

}  // namespace cvtest
