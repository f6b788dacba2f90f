// The text forms of our records: Samba's of the DOS attribute word, and a
// line of the EAs' flag record.
#include <cstdio>

#include "cv/extract.h"
#include "disk/disk.h"

namespace cv {

std::string dosattrib_text(std::uint32_t attr) {
    char text[16];
    const int n = std::snprintf(text, sizeof text, "0x%x", attr);
    return std::string(text, static_cast<std::size_t>(n) + 1);  // the NUL belongs to the value
}

bool parse_dosattrib(std::string_view text, std::uint32_t& attr) {
    text = text.substr(0, text.find('\0'));
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return false;
    std::uint32_t v = 0;
    for (const char c : text.substr(2)) {
        const int d = disk::hex_digit(c);
        if (d < 0) return false;
        v = v << 4 | static_cast<std::uint32_t>(d);
    }
    attr = v;
    return true;
}

std::string eaflags_line(std::string_view name, std::uint8_t flags) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x ", flags);
    return hex + std::string(name) + '\n';
}

}  // namespace cv
