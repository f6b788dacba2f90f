// Pictures as PNG files, through libpng's simplified interface, which keeps
// libpng's error handling (a long jump) inside libpng.
#include <png.h>

#include "cv/icon.h"

namespace cv {

PngResult rgba_png(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
    PngResult out;
    if (width == 0 || height == 0 || width > 0x7FFFFFFF / 4 ||
        rgba.size() != std::uint64_t{width} * height * 4) {
        out.error = "no picture of " + std::to_string(width) + " by " + std::to_string(height) +
                    " pixels in " + std::to_string(rgba.size()) + " bytes";
        return out;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // The first call says how large the file comes out, the second writes it.
    if (png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr) != 0) {
        out.png.resize(size);
        if (png_image_write_to_memory(&image, out.png.data(), &size, 0, rgba.data(), 0, nullptr) !=
            0) {
            out.png.resize(size);
            return out;
        }
    }
    out.png.clear();
    out.error = std::string("PNG: ") + image.message;
    png_image_free(&image);
    return out;
}

PngResult icon_png(std::span<const std::uint8_t> data, const IconRequest& request) {
    IconRequest want = request;
    want.pixels = true;
    const IconDecode icon = decode_icon(data, want);
    if (!icon.ok()) return {.error = icon.fault};
    return rgba_png(icon.image().width, icon.image().height, icon.rgba);
}

}  // namespace cv
