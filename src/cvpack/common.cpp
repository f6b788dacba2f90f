#include "cvpack/common.h"

#include <cstdio>
#include <ctime>

namespace cvpack {

std::string stamp_text(const cv::PackHeader& h) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", 1980 + h.fyear, h.fmonth,
                  h.fday, h.fhour, h.fminute, h.ftwosec * 2);
    return buf;
}

std::string stamp_iso(const cv::PackHeader& h) {
    if (h.fmonth < 1 || h.fmonth > 12 || h.fday < 1 || h.fday > 31 || h.fhour < 0 || h.fhour > 23 ||
        h.fminute < 0 || h.fminute > 59 || h.ftwosec < 0 || h.ftwosec > 29 || h.fyear < 0 ||
        h.fyear > 127)
        return "";
    std::tm tm{};
    tm.tm_year = 80 + h.fyear;
    tm.tm_mon = h.fmonth - 1;
    tm.tm_mday = h.fday;
    tm.tm_hour = h.fhour;
    tm.tm_min = h.fminute;
    tm.tm_sec = h.ftwosec * 2;
    tm.tm_isdst = -1;
    std::tm check = tm;
    const std::time_t t = std::mktime(&check);
    if (t == static_cast<std::time_t>(-1) || check.tm_mday != h.fday) return "";
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &check);
    const long off = check.tm_gmtoff / 60;
    char zone[48];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+',
                  (off < 0 ? -off : off) / 60, (off < 0 ? -off : off) % 60);
    return std::string(buf) + zone;
}

std::string attr_letters(std::uint32_t attr, bool directory) {
    std::string s = "-----";
    if (attr & 0x01) s[0] = 'R';
    if (attr & 0x02) s[1] = 'H';
    if (attr & 0x04) s[2] = 'S';
    if (attr & 0x20) s[3] = 'A';
    if (directory || (attr & 0x10)) s[4] = 'D';
    return s;
}

std::string hex_of(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (const char c : bytes) {
        s += digits[static_cast<unsigned char>(c) >> 4];
        s += digits[static_cast<unsigned char>(c) & 15];
    }
    return s;
}

std::unique_ptr<cv::CodePage> open_codepage(const std::string& name) {
    std::string why;
    return cv::CodePage::open(name, why);
}

}  // namespace cvpack
