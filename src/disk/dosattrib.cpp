// Samba's text form of the DOS attribute word.
#include <cstdio>

#include "cv/extract.h"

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
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v << 4 | static_cast<std::uint32_t>(d);
    }
    attr = v;
    return true;
}

}  // namespace cv
