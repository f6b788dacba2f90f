// OS/2 icons, pointers and bitmaps.
//
// Every integer is little-endian, and every offset counts from the start of
// the file, also inside a bitmap array.  A file starts with two letters: "BM"
// a bitmap, "IC" an icon, "PT" a pointer, "CI" a colour icon, "CP" a colour
// pointer, "BA" a bitmap array.
//
// A bitmap is a file header, an info header, a colour table and pixel bits.
//
//   file header, 14 bytes:
//      0  usType     2  the two letters
//      2  cbSize     4  a size that tools fill in differently: not used
//      6  xHotspot   2  a pointer's hot spot, signed
//      8  yHotspot   2
//     10  offBits    4  where this bitmap's pixel bits start
//
//   info header, at 14, in one of two forms told apart by its first word:
//     OS/2 1.x, cbFix 12:  cbFix 4, cx 2, cy 2, cPlanes 2, cBitCount 2
//     OS/2 2.x, cbFix 16 to 64:  cbFix 4, cx 4, cy 4, cPlanes 2, cBitCount 2,
//       then as far as cbFix reaches: ulCompression 4 (0: none),
//       cbImage 4, cxResolution 4, cyResolution 4, cclrUsed 4,
//       cclrImportant 4, and fields about units, recording and rendering
//       that change nothing for the pixels read here.  A field beyond cbFix
//       is 0.
//
//   colour table, right after the info header: for 1, 4 and 8 bits a pixel,
//     2^cBitCount entries, or cclrUsed where the 2.x header gives one; for
//     24 bits none (unless cclrUsed says so: a table no pixel uses).  An
//     entry is blue, green, red (1.x) or blue, green, red and a flags byte
//     (2.x).
//
//   pixel bits, at offBits: cy rows of cx pixels, the bottom row first, each
//     row padded to a whole number of 32-bit words.  A pixel of 1, 4 or 8
//     bits is an index into the colour table, the leftmost pixel in the high
//     bits of its byte; a pixel of 24 bits is blue, green, red.
//
// An icon or pointer ("IC", "PT") is a mask: a 1-bit bitmap twice as high as
// the picture, whose lower half (its rows come first) is the XOR mask and
// whose upper half is the AND mask.  Pixel by pixel:
//
//     AND XOR
//      0   0   colour 0 of the mask's table (black)
//      0   1   colour 1 (white)
//      1   0   transparent: the screen shows through
//      1   1   the screen, inverted
//
// A colour icon or pointer ("CI", "CP") is a mask's file header, info header
// and table, followed at once by a second file header, info header and table
// for a colour bitmap as wide as the mask and half as high: where AND is 0
// the colour bitmap's pixel shows, where AND is 1 the XOR bit says
// transparent or inverted as above.  Each of the two headers has its own
// offBits.
//
// A bitmap array ("BA") chains images, each behind a 14-byte array header:
//      0  usType     2  "BA"
//      2  cbSize     4  not used
//      6  offNext    4  the next array header; 0 in the last
//     10  cxDisplay  2  the display the image was made for (0: any)
//     12  cyDisplay  2
// with the image's own file header at 14.  Arrays hold one icon at several
// sizes and depths; a viewer picks one.
//
// What the decoder trusts: nothing.  Each header is read only where it lies
// wholly inside the data, each table and each row of bits likewise, before
// anything is allocated; sizes are held to max_side, so the picture is
// bounded by the bits that stand behind it.  A chain of array headers must
// move forward, so walking it ends.
#include "cv/icon.h"

#include <algorithm>
#include <cassert>

namespace cv {

namespace {

constexpr std::size_t FILE_HEADER = 14;
constexpr std::size_t ARRAY_HEADER = 14;
constexpr std::uint32_t INFO_1X = 12;
constexpr std::uint32_t INFO_2X_MIN = 16;
constexpr std::uint32_t INFO_2X_MAX = 64;

constexpr std::uint16_t letters(char a, char b) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(a) | static_cast<unsigned char>(b)
                                                                          << 8);
}
constexpr std::uint16_t TYPE_BM = letters('B', 'M');
constexpr std::uint16_t TYPE_IC = letters('I', 'C');
constexpr std::uint16_t TYPE_PT = letters('P', 'T');
constexpr std::uint16_t TYPE_CI = letters('C', 'I');
constexpr std::uint16_t TYPE_CP = letters('C', 'P');
constexpr std::uint16_t TYPE_BA = letters('B', 'A');

struct Bytes {
    std::span<const std::uint8_t> d;
    // Whether n bytes at `at` lie inside, without overflowing.
    bool has(std::uint64_t at, std::uint64_t n) const {
        return at <= d.size() && n <= d.size() - at;
    }
    std::uint16_t u16(std::size_t at) const {
        assert(has(at, 2));
        return static_cast<std::uint16_t>(d[at] | d[at + 1] << 8);
    }
    std::uint32_t u32(std::size_t at) const {
        assert(has(at, 4));
        return std::uint32_t{u16(at)} | std::uint32_t{u16(at + 2)} << 16;
    }
};

// One bitmap's headers, checked against the data.
struct Bitmap {
    std::uint16_t type = 0;
    std::int16_t hot_x = 0, hot_y = 0;
    std::uint32_t width = 0, rows = 0;  // rows as stored: twice the picture's for a mask
    std::uint16_t bits = 0;
    bool os2_1x = false;
    std::size_t table = 0, entries = 0, entry_size = 0;
    std::size_t after_table = 0;  // where a colour icon's second header starts
    std::size_t pixels = 0, stride = 0;
};

std::string at_byte(std::size_t at) {
    return " at byte " + std::to_string(at);
}

// Reads the bitmap whose file header is at `at`; "" or the fault.
std::string read_bitmap(const Bytes& b, std::size_t at, std::uint32_t max_side, Bitmap& out) {
    if (!b.has(at, FILE_HEADER + 4)) return "a bitmap header cut short" + at_byte(at);
    out.type = b.u16(at);
    out.hot_x = static_cast<std::int16_t>(b.u16(at + 6));
    out.hot_y = static_cast<std::int16_t>(b.u16(at + 8));
    out.pixels = b.u32(at + 10);
    const std::size_t info = at + FILE_HEADER;
    const std::uint32_t cbfix = b.u32(info);
    std::uint64_t width, rows, used = 0;
    std::uint32_t compression = 0;
    if (cbfix == INFO_1X) {
        if (!b.has(info, INFO_1X)) return "an info header cut short" + at_byte(info);
        out.os2_1x = true;
        width = b.u16(info + 4);
        rows = b.u16(info + 6);
    } else if (cbfix >= INFO_2X_MIN && cbfix <= INFO_2X_MAX) {
        if (!b.has(info, cbfix)) return "an info header cut short" + at_byte(info);
        width = b.u32(info + 4);
        rows = b.u32(info + 8);
        if (cbfix >= 20) compression = b.u32(info + 16);
        if (cbfix >= 36) used = b.u32(info + 32);
    } else {
        return "an info header of " + std::to_string(cbfix) +
               " bytes (OS/2 writes 12, or 16 to 64)" + at_byte(info);
    }
    const std::size_t base = info + (out.os2_1x ? 8 : 12);
    const std::uint16_t planes = b.u16(base), bits = b.u16(base + 2);
    if (planes != 1) return std::to_string(planes) + " colour planes" + at_byte(info);
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24)
        return std::to_string(bits) + " bits a pixel" + at_byte(info);
    if (compression != 0)
        return "compressed pixels (method " + std::to_string(compression) + ")" + at_byte(info);
    if (width == 0 || rows == 0) return "an image of no pixels" + at_byte(info);
    if (width > max_side || rows > 2 * std::uint64_t{max_side})
        return "an image of " + std::to_string(width) + " by " + std::to_string(rows) +
               " pixels, larger than " + std::to_string(max_side) + at_byte(info);
    out.width = static_cast<std::uint32_t>(width);
    out.rows = static_cast<std::uint32_t>(rows);
    out.bits = bits;
    out.table = info + (out.os2_1x ? INFO_1X : cbfix);
    out.entry_size = out.os2_1x ? 3 : 4;
    const std::uint64_t full = bits == 24 ? 0 : std::uint64_t{1} << bits;
    const std::uint64_t entries = out.os2_1x || used == 0 ? full : used;
    if (!b.has(out.table, entries * out.entry_size))
        return "a colour table of " + std::to_string(entries) + " entries past the end" +
               at_byte(out.table);
    out.entries = static_cast<std::size_t>(entries);
    out.after_table = out.table + out.entries * out.entry_size;
    out.stride = (static_cast<std::size_t>(width) * bits + 31) / 32 * 4;
    if (!b.has(out.pixels, std::uint64_t{out.stride} * rows))
        return "pixel bits at byte " + std::to_string(out.pixels) + " run past the end (" +
               std::to_string(out.stride * rows) + " bytes)";
    return "";
}

// The pixel at column x of stored row `row` (0 the bottom): its index, or
// for 24 bits its blue, green, red packed as 0xRRGGBB.
std::uint32_t pixel(const Bytes& b, const Bitmap& m, std::uint32_t x, std::uint32_t row) {
    const std::size_t line = m.pixels + static_cast<std::size_t>(row) * m.stride;
    switch (m.bits) {
        case 1:
            return b.d[line + x / 8] >> (7 - x % 8) & 1;
        case 4:
            return b.d[line + x / 2] >> (x % 2 == 0 ? 4 : 0) & 15;
        case 8:
            return b.d[line + x];
        default: {
            const std::size_t p = line + std::size_t{x} * 3;
            return std::uint32_t{b.d[p]} | std::uint32_t{b.d[p + 1]} << 8 |
                   std::uint32_t{b.d[p + 2]} << 16;
        }
    }
}

// The colour of a pixel as 0xRRGGBB: from the table, black past its end.
std::uint32_t colour(const Bytes& b, const Bitmap& m, std::uint32_t x, std::uint32_t row) {
    const std::uint32_t v = pixel(b, m, x, row);
    if (m.bits == 24) return v;
    if (v >= m.entries) return 0;
    const std::size_t e = m.table + std::size_t{v} * m.entry_size;
    return std::uint32_t{b.d[e]} | std::uint32_t{b.d[e + 1]} << 8 | std::uint32_t{b.d[e + 2]} << 16;
}

// One image: a bitmap, a mask, or a mask and its colour bitmap.
struct Image {
    IconImage info;
    Bitmap mask, picture;
    bool has_mask = false, has_picture = false;
};

// Reads the image whose file header is at `at`; "" or the fault.
std::string read_image(const Bytes& b, std::size_t at, std::uint32_t max_side, Image& out) {
    if (!b.has(at, 2)) return "an image header cut short" + at_byte(at);
    const std::uint16_t type = b.u16(at);
    IconKind kind;
    switch (type) {
        case TYPE_BM:
            kind = IconKind::bitmap;
            break;
        case TYPE_IC:
            kind = IconKind::icon;
            break;
        case TYPE_PT:
            kind = IconKind::pointer;
            break;
        case TYPE_CI:
            kind = IconKind::color_icon;
            break;
        case TYPE_CP:
            kind = IconKind::color_pointer;
            break;
        default:
            return "no icon, pointer or bitmap" + at_byte(at);
    }
    Bitmap first;
    if (std::string fault = read_bitmap(b, at, max_side, first); !fault.empty()) return fault;
    out.info = {.kind = kind,
                .os2_1x = first.os2_1x,
                .hotspot_x = first.hot_x,
                .hotspot_y = first.hot_y,
                .offset = at};
    if (kind == IconKind::bitmap) {
        out.picture = first;
        out.has_picture = true;
        out.info.width = first.width;
        out.info.height = first.rows;
        out.info.bit_count = first.bits;
        return "";
    }
    if (first.bits != 1) return "a mask of " + std::to_string(first.bits) + " bits" + at_byte(at);
    if (first.rows % 2 != 0) return "a mask of odd height" + at_byte(at);
    out.mask = first;
    out.has_mask = true;
    out.info.width = first.width;
    out.info.height = first.rows / 2;
    out.info.bit_count = 1;
    if (kind == IconKind::icon || kind == IconKind::pointer) return "";
    Bitmap second;
    if (std::string fault = read_bitmap(b, first.after_table, max_side, second); !fault.empty())
        return "the colour bitmap: " + fault;
    if (second.type != TYPE_BM && second.type != TYPE_IC && second.type != TYPE_PT &&
        second.type != TYPE_CI && second.type != TYPE_CP)
        return "no colour bitmap after the mask" + at_byte(first.after_table);
    if (second.width != out.info.width || second.rows != out.info.height)
        return "a colour bitmap of " + std::to_string(second.width) + " by " +
               std::to_string(second.rows) + " pixels for a mask of " +
               std::to_string(out.info.width) + " by " + std::to_string(out.info.height) +
               at_byte(first.after_table);
    out.picture = second;
    out.has_picture = true;
    out.info.bit_count = second.bits;
    return "";
}

std::vector<std::uint8_t> draw(const Bytes& b, const Image& im) {
    const std::uint32_t w = im.info.width, h = im.info.height;
    std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; y++) {
        const std::uint32_t row = h - 1 - y;  // rows are stored bottom first
        std::uint8_t* out = rgba.data() + std::size_t{y} * w * 4;
        for (std::uint32_t x = 0; x < w; x++, out += 4) {
            std::uint32_t rgb;
            if (im.has_mask) {
                const bool xor_bit = pixel(b, im.mask, x, row) != 0;
                const bool and_bit = pixel(b, im.mask, x, h + row) != 0;
                if (and_bit) {
                    // Transparent stays all 0; inverted is opaque black.
                    out[3] = xor_bit ? 255 : 0;
                    continue;
                }
                rgb = im.has_picture ? colour(b, im.picture, x, row) : colour(b, im.mask, x, row);
            } else {
                rgb = colour(b, im.picture, x, row);
            }
            out[0] = static_cast<std::uint8_t>(rgb >> 16);
            out[1] = static_cast<std::uint8_t>(rgb >> 8);
            out[2] = static_cast<std::uint8_t>(rgb);
            out[3] = 255;
        }
    }
    return rgba;
}

// Whether image a is a better pick than b for the request.
bool better(const IconImage& a, const IconImage& b, std::uint32_t size) {
    if (size == 0) {
        const std::uint64_t area_a = std::uint64_t{a.width} * a.height,
                            area_b = std::uint64_t{b.width} * b.height;
        if (area_a != area_b) return area_a > area_b;
    } else {
        const auto away = [size](std::uint32_t w) {
            return w > size ? std::uint64_t{w} - size : std::uint64_t{size} - w;
        };
        if (away(a.width) != away(b.width)) return away(a.width) < away(b.width);
        if (a.width != b.width) return a.width > b.width;
    }
    return a.bit_count > b.bit_count;
}

}  // namespace

const char* icon_kind_letters(IconKind kind) {
    switch (kind) {
        case IconKind::bitmap:
            return "BM";
        case IconKind::icon:
            return "IC";
        case IconKind::pointer:
            return "PT";
        case IconKind::color_icon:
            return "CI";
        case IconKind::color_pointer:
            return "CP";
    }
    return "";
}

IconDecode decode_icon(std::span<const std::uint8_t> data, const IconRequest& request) {
    const Bytes b{data};
    IconDecode out;
    std::vector<Image> found;
    const auto note = [&out](std::string fault, std::size_t at) {
        if (!out.fault.empty()) return;
        out.fault = std::move(fault);
        out.fault_offset = at;
    };
    if (!b.has(0, 2)) {
        note("too short for an icon", 0);
        return out;
    }
    if (b.u16(0) != TYPE_BA) {
        Image im;
        std::string fault = read_image(b, 0, request.max_side, im);
        if (!fault.empty()) {
            note(std::move(fault), 0);
            return out;
        }
        found.push_back(im);
    } else {
        for (std::size_t at = 0;;) {
            if (!b.has(at, ARRAY_HEADER) || b.u16(at) != TYPE_BA) {
                note("the bitmap array breaks off" + at_byte(at), at);
                break;
            }
            Image im;
            if (std::string fault = read_image(b, at + ARRAY_HEADER, request.max_side, im);
                fault.empty()) {
                im.info.display_cx = b.u16(at + 10);
                im.info.display_cy = b.u16(at + 12);
                found.push_back(im);
            } else {
                note("an image of the array passed over: " + fault, at);
            }
            const std::uint32_t next = b.u32(at + 6);
            if (next == 0) break;
            if (next <= at) {
                note("the bitmap array's next image at byte " + std::to_string(next) +
                         " does not follow the one at byte " + std::to_string(at),
                     at);
                break;
            }
            at = next;
        }
    }
    if (found.empty()) {
        if (out.fault.empty()) note("no image", 0);
        return out;
    }
    for (std::size_t i = 0; i < found.size(); i++) {
        out.images.push_back(found[i].info);
        if (i > 0 && better(found[i].info, found[out.chosen].info, request.size)) out.chosen = i;
    }
    if (request.pixels) out.rgba = draw(b, found[out.chosen]);
    return out;
}

}  // namespace cv
