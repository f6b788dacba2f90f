#include "cv/icon.h"

#include <vector>

#include "checks.h"
#include "support/iconbuild.h"

namespace cv::fuzzcheck {

namespace {

using Bytes = std::vector<std::uint8_t>;

bool same_images(const IconDecode& a, const IconDecode& b) {
    if (a.images.size() != b.images.size() || a.fault != b.fault) return false;
    for (std::size_t i = 0; i < a.images.size(); i++) {
        const IconImage &x = a.images[i], &y = b.images[i];
        if (x.kind != y.kind || x.width != y.width || x.height != y.height ||
            x.bit_count != y.bit_count || x.offset != y.offset)
            return false;
    }
    return true;
}

}  // namespace

// The icon decoder on any file: byte 0 is the size asked for, the rest the
// file (in a buffer of exactly its size, so ASan sees a read past it).  A
// picture comes only with an image, of the chosen image's size, bounded by
// the input; it is the same whether or not pixels were asked for, masks give
// only opaque or clear pixels, and its PNG reads back to it.
std::string check_icon(const std::uint8_t* data, std::size_t n) {
    if (n < 1) return "";
    const Bytes file(data + 1, data + n);
    const IconRequest want{.size = data[0]};
    const IconDecode d = decode_icon(file, want);
    IconRequest plain = want;
    plain.pixels = false;
    const IconDecode p = decode_icon(file, plain);
    if (!same_images(d, p) || d.chosen != p.chosen || !p.rgba.empty())
        return "asking for no pixels changed what was found";
    if (!d.ok()) {
        if (!d.rgba.empty()) return "pixels without an image";
        if (d.fault.empty()) return "no image and no fault";
        return "";
    }
    if (d.chosen >= d.images.size()) return "the chosen image is not in the list";
    const IconImage& im = d.image();
    if (im.width == 0 || im.height == 0 || im.width > kMaxIconSide || im.height > kMaxIconSide)
        return "an image of " + std::to_string(im.width) + " by " + std::to_string(im.height);
    if (d.rgba.size() != std::size_t{im.width} * im.height * 4) return "pixels of the wrong size";
    if (d.rgba.size() > 32 * file.size()) return "more picture than the bits behind it allow";
    for (const IconImage& i : d.images)
        if (i.offset >= file.size()) return "an image outside the file";
    for (std::size_t i = 0; i < d.rgba.size(); i += 4) {
        const std::uint8_t a = d.rgba[i + 3];
        if (a != 0 && a != 255) return "an alpha of " + std::to_string(a);
        if (a == 0 && (d.rgba[i] | d.rgba[i + 1] | d.rgba[i + 2]) != 0)
            return "a clear pixel with a colour";
    }
    const IconDecode same = decode_icon(file, {.size = im.width});
    if (!same.ok() || same.image().width != im.width) return "asking for its width chose another";
    const PngResult png = rgba_png(im.width, im.height, d.rgba);
    if (!png.ok()) return "PNG: " + png.error;
    std::uint32_t w = 0, h = 0;
    const Bytes back = cvtest::read_png(png.png, w, h);
    if (w != im.width || h != im.height || back != d.rgba)
        return "the PNG reads back to other pixels";
    return "";
}

}  // namespace cv::fuzzcheck
