// iconv for the browser build: conversions between UTF-8 and the OS/2 code
// pages of codepages.h, with the calling conventions of the build machine's
// iconv (a refused sequence stops the call with EILSEQ at its first byte, a
// sequence cut off by the end of the input with EINVAL, a full output with
// E2BIG; the pointers then say how far it got).  These definitions take the
// place of the C library's, which knows too few code pages.
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <string_view>

#include "codepages.h"
#include "cv/names.h"

namespace {

struct Conversion {
    const cvweb::Table* table;
    bool to_utf8;  // otherwise from UTF-8
    // From UTF-8: each character the table holds, with its bytes (the first
    // sequence that decodes to it); made on first use.
    std::map<std::uint32_t, std::uint16_t> reverse;
};

bool iequal(std::string_view a, std::string_view b) {
    return cv::ascii_folded(a) == cv::ascii_folded(b);
}

bool is_utf8(std::string_view name) {
    return iequal(name, "UTF-8") || iequal(name, "UTF8");
}

// "CP850", "IBM850" or "850".
const cvweb::Table* find_table(std::string_view name) {
    if (name.size() > 2 && iequal(name.substr(0, 2), "CP"))
        name.remove_prefix(2);
    else if (name.size() > 3 && iequal(name.substr(0, 3), "IBM"))
        name.remove_prefix(3);
    if (name.empty() || name.size() > 5) return nullptr;
    int number = 0;
    for (const char c : name) {
        if (c < '0' || c > '9') return nullptr;
        number = number * 10 + (c - '0');
    }
    for (std::size_t i = 0; i < cvweb::kTableCount; i++)
        if (cvweb::kTables[i].number == number) return &cvweb::kTables[i];
    return nullptr;
}

// The character of the two bytes, or -1.
std::int32_t lookup_pair(const cvweb::Table& t, std::uint16_t bytes) {
    const cvweb::Pair* end = t.pairs + t.npairs;
    const cvweb::Pair* p = std::lower_bound(
        t.pairs, end, bytes, [](const cvweb::Pair& a, std::uint16_t b) { return a.bytes < b; });
    return p != end && p->bytes == bytes ? static_cast<std::int32_t>(p->cp) : -1;
}

std::size_t put_utf8(std::uint32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | cp >> 6);
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | cp >> 12);
        out[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | cp >> 18);
    out[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

std::size_t fail(int err) {
    errno = err;
    return static_cast<std::size_t>(-1);
}

std::size_t to_utf8(const cvweb::Table& t, char** inbuf, std::size_t* inleft, char** outbuf,
                    std::size_t* outleft) {
    while (*inleft > 0) {
        const auto* in = reinterpret_cast<const unsigned char*>(*inbuf);
        std::int32_t cp = t.single[in[0]];
        std::size_t taken = 1;
        if (cp == -2) {
            if (*inleft < 2) return fail(EINVAL);
            cp = lookup_pair(t, static_cast<std::uint16_t>(in[0] << 8 | in[1]));
            taken = 2;
        }
        if (cp < 0) return fail(EILSEQ);
        char bytes[4];
        const std::size_t n = put_utf8(static_cast<std::uint32_t>(cp), bytes);
        if (*outleft < n) return fail(E2BIG);
        std::memcpy(*outbuf, bytes, n);
        *outbuf += n;
        *outleft -= n;
        *inbuf += taken;
        *inleft -= taken;
    }
    return 0;
}

std::size_t from_utf8(Conversion& c, char** inbuf, std::size_t* inleft, char** outbuf,
                      std::size_t* outleft) {
    if (c.reverse.empty()) {
        const cvweb::Table& t = *c.table;
        for (int b = 0; b < 256; b++)
            if (t.single[b] >= 0) c.reverse.emplace(static_cast<std::uint32_t>(t.single[b]), b);
        for (std::size_t i = 0; i < t.npairs; i++)
            c.reverse.emplace(t.pairs[i].cp, t.pairs[i].bytes);
    }
    while (*inleft > 0) {
        std::uint32_t cp = 0;
        const int n = cv::utf8_sequence({*inbuf, *inleft}, cp);
        if (n < 0) return fail(EINVAL);
        if (n == 0) return fail(EILSEQ);
        const auto it = c.reverse.find(cp);
        if (it == c.reverse.end()) return fail(EILSEQ);
        const std::size_t width = it->second > 0xFF ? 2 : 1;
        if (*outleft < width) return fail(E2BIG);
        if (width == 2) *(*outbuf)++ = static_cast<char>(it->second >> 8);
        *(*outbuf)++ = static_cast<char>(it->second & 0xFF);
        *outleft -= width;
        *inbuf += n;
        *inleft -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

extern "C" {

iconv_t iconv_open(const char* to, const char* from) {
    const cvweb::Table* table = nullptr;
    bool to_utf8 = false;
    if (is_utf8(to) && (table = find_table(from)) != nullptr)
        to_utf8 = true;
    else if (!is_utf8(from) || (table = find_table(to)) == nullptr) {
        errno = EINVAL;
        return reinterpret_cast<iconv_t>(-1);
    }
    auto* c = new (std::nothrow) Conversion{table, to_utf8, {}};
    if (c == nullptr) {
        errno = ENOMEM;
        return reinterpret_cast<iconv_t>(-1);
    }
    return reinterpret_cast<iconv_t>(c);
}

std::size_t iconv(iconv_t cd, char** __restrict inbuf, std::size_t* __restrict inleft,
                  char** __restrict outbuf, std::size_t* __restrict outleft) {
    auto* c = reinterpret_cast<Conversion*>(cd);
    // No shift states: a reset or a flush has nothing to do.
    if (inbuf == nullptr || *inbuf == nullptr) return 0;
    return c->to_utf8 ? to_utf8(*c->table, inbuf, inleft, outbuf, outleft)
                      : from_utf8(*c, inbuf, inleft, outbuf, outleft);
}

int iconv_close(iconv_t cd) {
    delete reinterpret_cast<Conversion*>(cd);
    return 0;
}

}  // extern "C"
