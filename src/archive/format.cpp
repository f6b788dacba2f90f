// The header codec and the entry's path as every reader takes it.
#include "cv/format.h"

#include <cstring>

namespace cv {

// The search stays within the name field, so the header must hold at least that much.
bool has_name_end(const std::uint8_t* header) {
    return std::memchr(header + OFF_FNAME, '\0', FNAME_SIZE) != nullptr;
}

// Checks no signature. A name without a NUL is taken at the field's full size; has_name_end tells
// the two cases apart.
EntryMeta decode_header(const std::uint8_t* h) {
    EntryMeta m;
    const char* fname = reinterpret_cast<const char*>(h + OFF_FNAME);
    const void* nul = std::memchr(fname, '\0', FNAME_SIZE);
    m.name.assign(fname, nul != nullptr ? static_cast<const char*>(nul) - fname : FNAME_SIZE);
    m.is_directory = (get_le32(h + OFF_FFLAGS) & FLAG_DIRECTORY) != 0;
    m.fattr = get_le32(h + OFF_FATTR);
    // Going through int16_t keeps the sign: FFFF decodes to -1, not 65535.
    m.fyear = static_cast<std::int16_t>(get_le16(h + OFF_FYEAR));
    m.fmonth = static_cast<std::int16_t>(get_le16(h + OFF_FMONTH));
    m.fday = static_cast<std::int16_t>(get_le16(h + OFF_FDAY));
    m.fhour = static_cast<std::int16_t>(get_le16(h + OFF_FHOUR));
    m.fminute = static_cast<std::int16_t>(get_le16(h + OFF_FMINUTE));
    m.ftwosec = static_cast<std::int16_t>(get_le16(h + OFF_FTWOSEC));
    m.feasize = static_cast<std::int32_t>(get_le32(h + OFF_FEASIZE));
    m.fsize = static_cast<std::int32_t>(get_le32(h + OFF_FSIZE));
    return m;
}

// The array starts zeroed and at most FNAME_SIZE - 1 name bytes are copied, so the name always
// ends in a NUL; a longer one is cut.
std::array<std::uint8_t, PACKHDR_SIZE> encode_header(const EntryMeta& m) {
    std::array<std::uint8_t, PACKHDR_SIZE> h{};
    std::memcpy(h.data() + OFF_FNAME, m.name.data(),
                std::min<std::size_t>(m.name.size(), FNAME_SIZE - 1));
    put_le32(h.data() + OFF_FATTR, m.fattr);
    put_le16(h.data() + OFF_FYEAR, static_cast<std::uint16_t>(m.fyear));
    put_le16(h.data() + OFF_FMONTH, static_cast<std::uint16_t>(m.fmonth));
    put_le16(h.data() + OFF_FDAY, static_cast<std::uint16_t>(m.fday));
    put_le16(h.data() + OFF_FHOUR, static_cast<std::uint16_t>(m.fhour));
    put_le16(h.data() + OFF_FMINUTE, static_cast<std::uint16_t>(m.fminute));
    put_le16(h.data() + OFF_FTWOSEC, static_cast<std::uint16_t>(m.ftwosec));
    put_le32(h.data() + OFF_FEASIZE, static_cast<std::uint32_t>(m.feasize));
    put_le32(h.data() + OFF_FSIZE, static_cast<std::uint32_t>(m.fsize));
    put_le32(h.data() + OFF_FMAGIC, PACK_MAGIC);
    // Only the directory flag survives a decode and encode, since EntryMeta gets no other bit of
    // this word.
    put_le32(h.data() + OFF_FFLAGS, m.is_directory ? FLAG_DIRECTORY : 0);
    return h;
}

std::string trimmed_name(std::string_view name) {
    std::string path(name);
    // A line end in either of the last two positions ends the path there; the
    // last but one is judged on the name as it was before the last was cut.
    const auto line_end = [](char c) { return c == '\r' || c == '\n'; };
    // Fixed before any cut, so both tests use the original positions: "ab\r\n" gives "ab", and
    // "ab\nc" also gives "ab", losing the c. Line ends further forward stay.
    const std::size_t n = path.size();
    if (n >= 1 && line_end(path[n - 1])) path.resize(n - 1);
    if (n >= 2 && line_end(path[n - 2])) path.resize(n - 2);
    return path;
}

}  // namespace cv
