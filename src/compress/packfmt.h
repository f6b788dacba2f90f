// The packed file's layout: a flat run of entries, each a 308-byte header,
// then (for files) chunks of 8 bytes of framing and their data, then an
// optional EA block.  All integers are little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace cv {

constexpr int PACKHDR_SIZE = 308;
constexpr int FNAME_SIZE = 260;
constexpr std::uint32_t PACK_MAGIC = 0xA5;
constexpr std::uint32_t FLAG_DIRECTORY = 0x0001;
constexpr std::uint32_t FLAG_NOT_PACKED = 0x8000;
constexpr int CHUNK_FRAME_SIZE = 8;

// Byte offsets of the header fields.
constexpr int OFF_FNAME = 0;
constexpr int OFF_FATTR = 260;
// The six 16-bit fields lie two bytes apart from here and end at 276, where the 32-bit fields
// resume.
constexpr int OFF_FYEAR = 264;
constexpr int OFF_FMONTH = 266;
constexpr int OFF_FDAY = 268;
constexpr int OFF_FHOUR = 270;
constexpr int OFF_FMINUTE = 272;
constexpr int OFF_FTWOSEC = 274;
constexpr int OFF_FEASIZE = 276;
constexpr int OFF_FSIZE = 280;
constexpr int OFF_FMAGIC = 284;
constexpr int OFF_FFLAGS = 288;
// The last field: its 16 bytes end at 292 + 16 = 308, which is PACKHDR_SIZE.
constexpr int OFF_FRESERVED = 292;

// Reads byte by byte, so neither the host's byte order nor p's alignment matters: 78 56 34 12
// gives 0x12345678. Each byte is widened to unsigned before its shift, as a high top byte shifted
// by 24 would not fit a signed int.
inline std::uint32_t get_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}
inline std::uint16_t get_le16(const std::uint8_t* p) {
    // The bytes promote to int, and their combination is at most 0xFFFF, so the cast loses
    // nothing.
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline void put_le32(std::uint8_t* p, std::uint32_t v) {
    // The cast keeps the low eight bits of each shifted value, lowest byte first, mirroring
    // get_le32.
    for (int i = 0; i < 4; i++) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// The header's fields as numbers.  fname stays raw bytes: it need not hold a
// NUL, and nothing after the first NUL means anything.
struct PackHeader {
    std::array<char, FNAME_SIZE> fname{};
    std::uint32_t fattr = 0;
    // Month and day start at 1 because a calendar date has no month or day 0.
    std::int16_t fyear = 0, fmonth = 1, fday = 1;
    std::int16_t fhour = 0, fminute = 0, ftwosec = 0;
    std::int32_t feasize = 0;
    std::int32_t fsize = 0;
    std::uint32_t fmagic = PACK_MAGIC;
    std::uint32_t fflags = 0;
    std::array<std::uint8_t, 16> freserved{};
};

// Needs PACKHDR_SIZE readable bytes at h and judges none of them: a wrong magic or a negative size
// comes back as it stands, for the caller to test.
inline PackHeader parse_header(const std::uint8_t* h) {
    PackHeader r;
    std::memcpy(r.fname.data(), h + OFF_FNAME, FNAME_SIZE);
    r.fattr = get_le32(h + OFF_FATTR);
    r.fyear = static_cast<std::int16_t>(get_le16(h + OFF_FYEAR));
    r.fmonth = static_cast<std::int16_t>(get_le16(h + OFF_FMONTH));
    r.fday = static_cast<std::int16_t>(get_le16(h + OFF_FDAY));
    r.fhour = static_cast<std::int16_t>(get_le16(h + OFF_FHOUR));
    r.fminute = static_cast<std::int16_t>(get_le16(h + OFF_FMINUTE));
    r.ftwosec = static_cast<std::int16_t>(get_le16(h + OFF_FTWOSEC));
    // Stored sizes of 0x80000000 and up turn negative here (0xFFFFFFFF reads as -1), so test the
    // sign before using one as a length.
    r.feasize = static_cast<std::int32_t>(get_le32(h + OFF_FEASIZE));
    r.fsize = static_cast<std::int32_t>(get_le32(h + OFF_FSIZE));
    r.fmagic = get_le32(h + OFF_FMAGIC);
    r.fflags = get_le32(h + OFF_FFLAGS);
    std::memcpy(r.freserved.data(), h + OFF_FRESERVED, 16);
    return r;
}

// The inverse of parse_header. The fields cover all 308 bytes without a gap, so parsing a header
// and encoding it again gives the same bytes, including whatever follows the NUL in fname.
inline std::array<std::uint8_t, PACKHDR_SIZE> encode_header(const PackHeader& r) {
    std::array<std::uint8_t, PACKHDR_SIZE> h{};
    std::memcpy(h.data() + OFF_FNAME, r.fname.data(), FNAME_SIZE);
    put_le32(h.data() + OFF_FATTR, r.fattr);
    put_le16(h.data() + OFF_FYEAR, static_cast<std::uint16_t>(r.fyear));
    put_le16(h.data() + OFF_FMONTH, static_cast<std::uint16_t>(r.fmonth));
    put_le16(h.data() + OFF_FDAY, static_cast<std::uint16_t>(r.fday));
    put_le16(h.data() + OFF_FHOUR, static_cast<std::uint16_t>(r.fhour));
    put_le16(h.data() + OFF_FMINUTE, static_cast<std::uint16_t>(r.fminute));
    put_le16(h.data() + OFF_FTWOSEC, static_cast<std::uint16_t>(r.ftwosec));
    put_le32(h.data() + OFF_FEASIZE, static_cast<std::uint32_t>(r.feasize));
    put_le32(h.data() + OFF_FSIZE, static_cast<std::uint32_t>(r.fsize));
    put_le32(h.data() + OFF_FMAGIC, r.fmagic);
    put_le32(h.data() + OFF_FFLAGS, r.fflags);
    std::memcpy(h.data() + OFF_FRESERVED, r.freserved.data(), 16);
    return h;
}

}  // namespace cv
