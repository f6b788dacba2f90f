/*
 * Turns archive names between their stored bytes and UTF-8, and checks what may be stored or
 * shown. CodePage::open picks either a pass-through page or one backed by a pair of iconv
 * converters, one for each direction. stored_component encodes one path component through such a
 * page and refuses what readers would misread, while storable_name checks the bytes of a name. For
 * output, display_name decodes with escapes and then hides control characters. The conversions and
 * the escaping rely on utf8_sequence to find character boundaries.
 */
#include "cv/names.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace cv {

namespace {

// fname holds 260 bytes with the closing NUL.
constexpr std::size_t kMaxNameLength = 259;

// 'what' and the rest.  Built by appending: GCC 12 at -O3 warns falsely
// (-Wrestrict) about the inlined "text" + std::string.
std::string quoted(std::string_view what, std::string_view rest) {
    std::string s;
    s.reserve(what.size() + rest.size() + 2);
    s.push_back('\'');
    s.append(what);
    s.push_back('\'');
    s.append(rest);
    return s;
}

// Writes two lower-case hex digits, high half first: byte 0x1B becomes \x1b.
void hex_escape(std::string& out, unsigned char c) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[c >> 4];
    out += digits[c & 15];
}

// The length of the valid UTF-8 sequence at s[i], 0 if there is none.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    std::uint32_t cp;
    const int n = utf8_sequence(s.substr(i), cp);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// One iconv conversion.  iconv_t carries shift state, so each call resets it
// and calls on one object are serialised.
class Iconv {
  public:
    Iconv(const std::string& to, const std::string& from)
        : cd_(iconv_open(to.c_str(), from.c_str())) {}
    // iconv_open reports failure as (iconv_t)-1, which must not be passed to iconv_close. convert
    // likewise needs ok() to hold.
    ~Iconv() {
        if (ok()) iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts as much of `in` as converts; returns the number of bytes taken,
    // which is less than in.size() where a byte does not convert.
    std::size_t convert(std::string_view in, std::string& out) {
        std::lock_guard lock(mutex_);
        // With null arguments iconv returns to its initial shift state, so a conversion that
        // stopped halfway cannot affect this one.
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        // The iconv interface wants a non-const pointer, though it only moves the pointer and does
        // not write to the input.
        char* src = const_cast<char*>(in.data());
        std::size_t left = in.size();
        char buf[1024];
        for (;;) {
            char* dst = buf;
            std::size_t room = sizeof buf;
            const std::size_t r = iconv(cd_, &src, &left, &dst, &room);
            out.append(buf, static_cast<std::size_t>(dst - buf));
            if (r != static_cast<std::size_t>(-1)) break;
            // E2BIG means only that buf is full: its content is already appended, so the loop goes
            // on with an empty buffer. Other errors are a byte that does not convert or a sequence
            // cut short, and left then counts from there.
            if (errno != E2BIG) break;
        }
        if (left == 0) {
            char* dst = buf;
            std::size_t room = sizeof buf;
            // A stateful encoding may need closing bytes to get back to its initial state. They
            // are written only when the whole input was taken.
            iconv(cd_, nullptr, nullptr, &dst, &room);
            out.append(buf, static_cast<std::size_t>(dst - buf));
        }
        return in.size() - left;
    }

  private:
    iconv_t cd_;
    std::mutex mutex_;
};

// Passes bytes through unchanged in both directions, so encode cannot fail and decode ignores the
// escape flag.
class RawCodePage final : public CodePage {
  public:
    const std::string& name() const override { return name_; }
    std::string decode(std::string_view bytes, bool) const override { return std::string(bytes); }
    bool encode(std::string_view utf8, std::string& out, Error&) const override {
        out.assign(utf8);
        return true;
    }

  private:
    std::string name_ = "raw";
};

class IconvCodePage final : public CodePage {
  public:
    IconvCodePage(std::string name, std::unique_ptr<Iconv> to_utf8,
                  std::unique_ptr<Iconv> from_utf8)
        : name_(std::move(name)), to_utf8_(std::move(to_utf8)), from_utf8_(std::move(from_utf8)) {
        // Most code pages keep ASCII as it is, and most names are ASCII:
        // those need no conversion.  Some do not (864 has its own percent
        // sign), so the page is asked once.
        std::string ascii;
        // NUL is left out, in step with is_ascii, which sends text holding one to the full
        // conversion.
        for (int c = 1; c < 0x80; c++) ascii += static_cast<char>(c);
        std::string back;
        // Both tests are needed: a page may convert all 127 bytes and still turn one into another
        // character.
        keeps_ascii_ = to_utf8_->convert(ascii, back) == ascii.size() && back == ascii;
    }
    const std::string& name() const override { return name_; }

    std::string decode(std::string_view bytes, bool escape) const override {
        if (keeps_ascii_ && is_ascii(bytes)) return std::string(bytes);
        std::string out;
        // Decode up to a byte that does not convert, keep or escape that one
        // byte, and go on after it.
        while (!bytes.empty()) {
            // convert may take nothing when the first byte is bad. Dropping one byte below still
            // shortens the input on each round, so the loop ends.
            const std::size_t taken = to_utf8_->convert(bytes, out);
            bytes.remove_prefix(taken);
            if (bytes.empty()) break;
            const auto c = static_cast<unsigned char>(bytes[0]);
            if (escape)
                hex_escape(out, c);
            else
                out += static_cast<char>(c);
            bytes.remove_prefix(1);
        }
        return out;
    }

    // Works one character at a time so that the refusal can name the character at fault. When it
    // returns false, out may hold the characters converted before it.
    bool encode(std::string_view utf8, std::string& out, Error& why) const override {
        if (keeps_ascii_ && is_ascii(utf8)) {
            out.assign(utf8);
            return true;
        }
        out.clear();
        for (std::size_t i = 0; i < utf8.size();) {
            const std::size_t n = utf8_length(utf8, i);
            if (n == 0) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(utf8[i]));
                why = refusal(EILSEQ, std::string("the byte ") + hex + " is not UTF-8");
                return false;
            }
            // Each convert call starts from the initial shift state and ends by returning to it,
            // so the pieces can be joined.
            const std::string_view ch = utf8.substr(i, n);
            std::string bytes;
            // A character must convert and come back as itself: no look-alike
            // stands in for it.
            if (from_utf8_->convert(ch, bytes) != n || bytes.empty() ||
                decode(bytes, false) != ch) {
                why = refusal(EILSEQ, quoted(escape_for_display(ch),
                                             " cannot be written in code page " + name_));
                return false;
            }
            out += bytes;
            i += n;
        }
        return true;
    }

  private:
    // No NUL either: the conversion of one stops there.
    static bool is_ascii(std::string_view text) {
        for (const char c : text)
            if (c == 0 || static_cast<unsigned char>(c) >= 0x80) return false;
        return true;
    }

    std::string name_;
    std::unique_ptr<Iconv> to_utf8_, from_utf8_;
    bool keeps_ascii_ = false;  // bytes 1 to 127 decode to themselves
};

// Only s is folded, so prefix must be given in lower case.
bool ascii_iequal_prefix(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ascii_folded(s.substr(0, prefix.size())) == prefix;
}

}  // namespace

// Accepts "850", "cp850" and "IBM850" alike, and the page's name() is then the bare "850". Returns
// null with the reason in why when the name is malformed or iconv lacks the page.
std::unique_ptr<CodePage> CodePage::open(std::string_view name, Error& why) {
    if (name.size() == 3 && ascii_iequal_prefix(name, "raw"))
        return std::make_unique<RawCodePage>();
    std::string_view number = name;
    if (ascii_iequal_prefix(number, "cp"))
        number.remove_prefix(2);
    else if (ascii_iequal_prefix(number, "ibm"))
        number.remove_prefix(3);
    // A bare "cp" leaves an empty number and is refused. As only digits get through, nothing else
    // from the caller reaches the name given to iconv_open.
    bool digits = !number.empty() && number.size() <= 5;
    for (const char c : number) digits = digits && c >= '0' && c <= '9';
    if (!digits) {
        why = refusal(EINVAL, quoted(escape_for_display(name),
                                     " is not a code page (a number such as 850, or raw)"));
        return nullptr;
    }
    // iconv implementations differ in which spelling they know, so both are tried. A page counts
    // only if it opens in both directions.
    for (const char* prefix : {"CP", "IBM"}) {
        std::string iconv_name(prefix);
        iconv_name.append(number);
        auto to = std::make_unique<Iconv>("UTF-8", iconv_name);
        auto from = std::make_unique<Iconv>(iconv_name, "UTF-8");
        if (to->ok() && from->ok())
            return std::make_unique<IconvCodePage>(std::string(number), std::move(to),
                                                   std::move(from));
    }
    why = refusal(EINVAL,
                  "code page " + std::string(number) + " is not known to this system's iconv");
    return nullptr;
}

// Returns the length from 1 to 4, 0 for an invalid sequence, or -1 when the text ends inside one.
// The text must not be empty. cp is meaningful only when the result is positive, as it may hold a
// partial value otherwise.
int utf8_sequence(std::string_view text, std::uint32_t& cp) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(0);
    int n;
    if (c < 0x80) {
        cp = c;
        // The lead bytes 0xC0 and 0xC1 fall through to 0, since they could only spell ASCII in two
        // bytes; 0xF5 and up would pass 0x10FFFF.
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    for (int k = 1; k < n; k++) {
        if (static_cast<std::size_t>(k) >= text.size()) return -1;
        if ((b(k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = cp << 6 | (b(k) & 0x3F);
    }
    // Refuses values written longer than needed, such as E0 80 AF for '/', as well as surrogates
    // and values past 0x10FFFF. Two-byte forms need no such test, because 0xC2 already starts at
    // 0x80.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

std::string display_name(std::string_view stored, const CodePage* cp) {
    if (cp == nullptr || cp->raw()) return escape_for_display(stored);
    // The backslash in an escape that decode adds is printable ASCII, so the second pass leaves it
    // alone.
    return escape_for_display(cp->decode(stored, true));
}

// Expects the name as stored, after encoding, because the limit counts bytes and not characters.
bool storable_name(std::string_view stored, Error& why) {
    const char* problem = nullptr;
    // The zeros stand in for bytes a short name does not have, and match neither CR nor LF.
    const char last = stored.empty() ? 0 : stored.back();
    const char before = stored.size() > 1 ? stored[stored.size() - 2] : 0;
    if (stored.empty())
        problem = "the name is empty";
    else if (stored.size() > kMaxNameLength)
        problem = "the name is longer than 259 bytes";
    else if (stored.find('\0') != std::string_view::npos)
        problem = "the name holds a NUL byte";
    else if (last == '\r' || last == '\n' || before == '\r' || before == '\n')
        problem = "the name ends in a CR or LF, which readers cut off";
    if (problem == nullptr) return true;
    why = refusal(EINVAL, problem);
    return false;
}

bool stored_component(std::string_view part, const CodePage& cp, std::string& out, Error& why) {
    if (part.find('\\') != std::string_view::npos) {
        why = refusal(EINVAL, "the name holds a '\\', which OS/2 takes as a separator");
        return false;
    }
    if (part.find(':') != std::string_view::npos) {
        why = refusal(EINVAL, "the name holds a ':', which OS/2 names cannot");
        return false;
    }
    // A separate Error, so that the page's reason can be put behind a prefix before it reaches
    // why.
    Error problem;
    if (!cp.encode(part, out, problem)) {
        why = refusal(problem.err ? problem.err : EINVAL,
                      "the name cannot be stored: " + problem.reason);
        return false;
    }
    // The check on part does not cover this: in a double-byte page a trail byte can equal a
    // separator, as in code page 932, where U+30BD is stored as 83 5C.
    if (!cp.raw() && out.find_first_of("\\/") != std::string::npos) {
        why = refusal(EINVAL, "the name's bytes in code page " + cp.name() +
                                  " hold a '\\' or '/' that readers would take as a separator");
        return false;
    }
    return true;
}

// Keeps printable ASCII and valid UTF-8, and escapes control characters and stray bytes. A
// backslash in the text is not doubled.
std::string escape_for_display(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            i++;
        } else if (c == '\n') {
            out += "\\n", i++;
        } else if (c == '\r') {
            out += "\\r", i++;
        } else if (c == '\t') {
            out += "\\t", i++;
        } else if (const std::size_t n = c >= 0x80 ? utf8_length(text, i) : 0;
                   n > 0 && !(c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            hex_escape(out, c);
            i++;
        }
    }
    return out;
}

}  // namespace cv
