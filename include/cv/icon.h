// OS/2 icons, pointers and bitmaps as pictures: the files an .ICON EA holds
// (single icons and pointers, colour ones, and bitmap arrays of several sizes
// and depths), decoded to RGBA pixels with their masks applied; and a
// picture written as PNG.
//
// Safety contract of decode_icon: it reads nothing outside the bytes it is
// given, whatever they hold; it allocates the list of images it found and,
// when asked for pixels, one picture of width * height * 4 bytes, where every
// row of the bitmaps it comes from lies inside the input (so never more than
// 32 bytes of picture per input byte) and neither side exceeds max_side; it
// writes no global state, and always returns, with a fault in words when it
// found no image to decode.  Calls may run at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cv/api.h"

namespace cv {

// The largest width or height decode_icon takes by default.  OS/2 draws
// icons of 16 to 64 pixels; this leaves room for any it ever made.
constexpr std::uint32_t kMaxIconSide = 1024;

enum class IconKind : std::uint8_t {
    bitmap,         // "BM": a picture, no mask
    icon,           // "IC": black and white, with a mask
    pointer,        // "PT": the same, with a hot spot that matters
    color_icon,     // "CI": a mask and a colour bitmap
    color_pointer,  // "CP"
};
// The two letters a file of this kind starts with: "BM", "IC", ...
CV_API const char* icon_kind_letters(IconKind kind);

// One image of a file, as its headers describe it.
struct CV_API IconImage {
    IconKind kind = IconKind::bitmap;
    std::uint32_t width = 0, height = 0;  // of the picture (a mask is twice as high)
    std::uint16_t bit_count = 0;          // 1, 4, 8 or 24: of the colour bitmap; 1 for IC and PT
    bool os2_1x = false;                  // 12-byte info headers, 3-byte colour table entries
    std::int16_t hotspot_x = 0, hotspot_y = 0;
    // The display a bitmap array's image was drawn for; 0 outside an array,
    // or for any display.
    std::uint16_t display_cx = 0, display_cy = 0;
    std::size_t offset = 0;  // of its file header, from the start of the data
};

struct CV_API IconRequest {
    // 0: the largest image (by area), at the greatest depth among those.
    // Otherwise the image whose width is nearest to `size` (a larger one
    // before a smaller one as far away), at the greatest depth among those.
    std::uint32_t size = 0;
    // false: only say what the file holds and which image would be chosen.
    bool pixels = true;
    std::uint32_t max_side = kMaxIconSide;
};

struct CV_API IconDecode {
    // Every image whose headers and bits are sound, in file order.
    std::vector<IconImage> images;
    std::size_t chosen = 0;  // index into images, when there is one
    // The chosen image: width * height pixels of red, green, blue and alpha
    // (0 or 255), the top row first.  Where the mask lets the screen show
    // through, all four are 0; where it inverts the screen, the pixel is
    // opaque black, what an inverted white background shows.  Empty when
    // pixels were not asked for or no image was found.
    std::vector<std::uint8_t> rgba;
    // Why no image was found; or, when one was, the first image of a bitmap
    // array that was passed over (or the array's chain broken off) and why.
    std::string fault;
    std::size_t fault_offset = 0;

    bool ok() const { return !images.empty(); }
    const IconImage& image() const { return images[chosen]; }
};

// Decodes an OS/2 icon, pointer, colour icon or pointer, bitmap or bitmap
// array (of any of these) held in `data`: the file as OS/2 writes it, which
// an EAT_ICON value carries after its type and length words.  Faults: a
// header cut short or of an unknown type or size, a colour depth other than
// 1, 4, 8 or 24 bits (1 for a mask), more than one plane, compressed pixels,
// a width or height of 0 or above max_side, a mask of odd height, a colour
// bitmap that does not fit its mask, a colour table or pixel bits that run
// past the end.  A pixel whose index lies past its colour table is black.
CV_API IconDecode decode_icon(std::span<const std::uint8_t> data, const IconRequest& request = {});

// --- PNG ---------------------------------------------------------------------

struct CV_API PngResult {
    std::vector<std::uint8_t> png;  // the file; empty on failure
    std::string error;
    bool ok() const { return error.empty(); }
};

// A picture of width * height RGBA pixels (top row first) as a PNG file:
// 8 bits a channel with alpha, no interlacing, no text or time chunks, and
// fixed compression settings, so the same pixels always give the same bytes.
// Allocates the file and libpng's working memory.  Fails for a size of 0 or
// pixels of another length than width * height * 4.
CV_API PngResult rgba_png(std::uint32_t width, std::uint32_t height,
                          std::span<const std::uint8_t> rgba);

// The image decode_icon chooses for `request`, as a PNG: the bytes that
// `cvpack icons` writes and the Python module hands back.  Fails with the
// decoder's fault when there is no image.
CV_API PngResult icon_png(std::span<const std::uint8_t> data, const IconRequest& request = {});

}  // namespace cv
