// Our records beside the EAs: the attribute word's two forms, the flag
// record, and which EA names they take.
#include "cv/records.h"

#include <cstdio>

namespace cv {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "0x" and 1 to `most` hex digits, exactly.
std::optional<std::uint32_t> hex_word(std::string_view text, std::size_t most) {
    // The size bound comes first, so the index reads stay in range and a bare "0x" is refused.
    // With `most` at 8, as both callers pass, the value fits 32 bits and the shift loses nothing.
    if (text.size() < 3 || text.size() > 2 + most || text[0] != '0' ||
        (text[1] != 'x' && text[1] != 'X'))
        return {};
    std::uint32_t v = 0;
    for (const char c : text.substr(2)) {
        const int d = hex_digit(c);
        if (d < 0) return {};
        v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return v;
}

// Goes from the highest byte down, so bytes 20 01 give 0x0120. It checks no bounds: the caller
// makes sure that at + bytes lies within `v`, with `bytes` at most 4.
std::uint32_t le(std::span<const std::uint8_t> v, std::size_t at, int bytes) {
    std::uint32_t w = 0;
    for (int i = bytes - 1; i >= 0; i--) w = w << 8 | v[at + static_cast<std::size_t>(i)];
    return w;
}

// Samba's binary record, as its marshalling lays it out: each number at an
// offset that is a multiple of its size, counted from the value's start.
constexpr std::uint32_t kDosInfoAttribValid = 0x1;

// Returns nothing when the value is too short, the version is not 3 to 5, or the attribute is not
// marked valid, so that the caller can fall back on the text. After the text "0x20" the NUL is at
// 4, the version at 6, the level at 8, the valid flags at 12 and the attribute at 16, which takes
// a value of at least 20 bytes.
std::optional<std::uint32_t> binary_dosattrib(std::span<const std::uint8_t> v,
                                              std::size_t text_end) {
    std::size_t at = text_end + 1;  // past the text's NUL
    at += at % 2;
    if (v.size() < at + 4) return {};
    const std::uint32_t version = le(v, at, 2), level = le(v, at + 2, 2);
    if (version != level || version < 3 || version > 5) return {};
    at += 4;
    // Two 16-bit numbers may end off a multiple of four: 10 becomes 12, while 8 stays.
    at = (at + 3) / 4 * 4;
    if (v.size() < at + 8) return {};
    if ((le(v, at, 4) & kDosInfoAttribValid) == 0) return {};
    return le(v, at + 4, 4);
}

}  // namespace

std::uint32_t attribute_word(std::optional<std::uint32_t> kept, bool directory,
                             bool no_write_permission) {
    // The directory bit of the kept word is dropped, because `directory` alone decides it.
    std::uint32_t word = kept.value_or(0) & ~FILE_DIRECTORY;
    if (directory) word |= FILE_DIRECTORY;
    // A directory's permissions say nothing of its read-only bit once a
    // record keeps it; a file is read-only when either says so.
    if (no_write_permission && (!directory || !kept)) word |= FILE_READONLY;
    return word;
}

bool is_record_name(std::string_view ea_name) {
    for (const std::string_view record :
         {kDosAttribXattr, kOldAttrXattr, kEaFlagsXattr, kStoredNameXattr})
        if (record.substr(kUserPrefix.size()) == ea_name) return true;
    return false;
}

// 0x20 gives five bytes, "0x20" and its NUL. The longest text, "0x" and eight digits, fits the
// buffer with room to spare.
std::string dosattrib_text(std::uint32_t attr) {
    char text[16];
    const int n = std::snprintf(text, sizeof text, "0x%x", attr);
    return std::string(text, static_cast<std::size_t>(n) + 1);  // the NUL belongs to the value
}

// The binary record wins over the text before it. What dosattrib_text writes ends at its NUL, too
// short for a binary record, so its text is read; a value without a NUL is taken as text whole.
std::optional<std::uint32_t> parse_dosattrib(std::span<const std::uint8_t> value) {
    const std::string_view all(reinterpret_cast<const char*>(value.data()), value.size());
    const std::size_t nul = all.find('\0');
    if (nul != std::string_view::npos)
        if (const auto word = binary_dosattrib(value, nul)) return word;
    return hex_word(all.substr(0, nul), 8);
}

std::optional<std::uint32_t> parse_dosattrib(std::string_view value) {
    return parse_dosattrib(
        std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

// Exactly "0x" and eight digits: "0x20" is refused here, though parse_dosattrib takes it.
std::optional<std::uint32_t> parse_old_attr(std::string_view value) {
    if (value.size() != 10) return {};
    return hex_word(value, 8);
}

std::string eaflags_line(std::string_view name, std::uint8_t flags) {
    // Two digits, the space and the NUL fill this exactly.
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x ", flags);
    std::string line = hex;
    line.append(name);
    line += '\n';
    return line;
}

FlagRecord FlagRecord::parse(std::string_view text) {
    FlagRecord r;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        // The line is taken off before it is judged, so that a skipped one cannot stall the loop.
        // A last line without a line end still counts.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.size() < 4 || line[2] != ' ') continue;
        const int hi = hex_digit(line[0]), lo = hex_digit(line[1]);
        if (hi < 0 || lo < 0) continue;
        const std::string name(line.substr(3));
        // A name may occur on several lines; all their indexes are kept, in order.
        r.where_[name].push_back(r.lines_.size());
        r.lines_.push_back({name, static_cast<std::uint8_t>(hi * 16 + lo), true});
    }
    return r;
}

std::string FlagRecord::format() const {
    std::string text;
    for (const Line& line : lines_)
        if (line.live) text += eaflags_line(line.name, line.flags);
    return text;
}

// Lines are marked dead rather than erased, since `where_` holds indexes into `lines_` that
// erasing would shift.
void FlagRecord::forget(std::string_view name) {
    const auto it = where_.find(std::string(name));
    if (it == where_.end()) return;
    for (const std::size_t i : it->second) lines_[i].live = false;
    where_.erase(it);
}

// Forgetting first removes every earlier line of the name, so the new one, put at the end, is its
// only live line. Zero flags leave no line at all.
void FlagRecord::set(std::string_view name, std::uint8_t flags) {
    forget(name);
    if (flags == 0) return;
    where_[std::string(name)].push_back(lines_.size());
    lines_.push_back({std::string(name), flags, true});
}

// Of duplicate lines the last one counts; a name without a line has flags 0.
std::uint8_t FlagRecord::flags_of(std::string_view name) const {
    const auto it = where_.find(std::string(name));
    return it == where_.end() || it->second.empty() ? 0 : lines_[it->second.back()].flags;
}

}  // namespace cv
