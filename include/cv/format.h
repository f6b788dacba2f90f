// The packed-file format: its layout, the little-endian words it is made of,
// and the one value that describes an entry (EntryMeta), with the codec
// between that value and the 308 bytes of a header.
//
// A packed file is a flat run of entries with nothing around them.  Each
// entry is a 308-byte header; a file entry goes on with its chunks (8 bytes of
// framing, `osize` and `csize`, then `csize` bytes: stored as they are when
// csize == osize, otherwise one compressed stream that expands to osize
// bytes) until their osize values add up to the header's fsize; an entry of
// either kind ends with an EA block of feasize bytes (an FEA2LIST, see
// fea2list.h) when feasize > 0.  All integers are little-endian.
//
// Header layout (offset, size, field):
//     0  260  fname     the path, NUL-terminated (at most 259 bytes before it)
//   260    4  fattr     the OS/2 attribute word (records.h names its bits)
//   264    2  fyear     last-write date: years since 1980 (signed 16 bits each)
//   266    2  fmonth    1 to 12
//   268    2  fday      1 to 31
//   270    2  fhour     last-write time: 0 to 23
//   272    2  fminute   0 to 59
//   274    2  ftwosec   seconds / 2, 0 to 29
//   276    4  feasize   the EA block's size; 0 or less: none (signed)
//   280    4  fsize     a file's size, the sum of its chunks' osize (signed)
//   284    4  fmagic    0xA5, always
//   288    4  fflags    bit 0: a directory; bit 15: written without packing
//   292   16  reserved  not interpreted
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cv/api.h"
#include "cv/fea2list.h"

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
constexpr int OFF_FRESERVED = 292;

// What a reader holds at most: one chunk's stored bytes, its decoded bytes,
// and the EA block (in the stored bytes' buffer).  A chunk larger than this,
// or an EA block, is a damaged packed file.
constexpr std::int32_t MAX_CHUNK_SIZE = 1000000;
constexpr std::int32_t MAX_EA_BLOCK_SIZE = 1000000;
// A chunk may store more bytes than its file holds (the original reader only
// noticed past this many); beyond it, the file's chunk sizes do not add up.
constexpr std::int32_t STORED_SIZE_TOLERANCE = 100000;

inline std::uint32_t get_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}
inline std::uint16_t get_le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// One entry of a packed file: what the readers hand out, the writer takes,
// the disk layer reads from and puts on disk, the converters map and the
// tests build.  The fields hold the header's values as they stand (a stamp
// field may hold any 16-bit value; records.h and stamp.h say what they mean).
struct CV_API EntryMeta {
    // fname as stored, up to its NUL: the readers refuse a header without
    // one, the writer a name that is empty or longer than 259 bytes.  Every
    // reader uses it trimmed of a line end (trimmed_name).
    std::string name;
    bool is_directory = false;
    std::int32_t fsize = 0;                        // a file's size (a directory's is not read)
    std::int32_t feasize = 0;                      // the EA block's size as the header gives it
    std::uint32_t fattr = 0;                       // the attribute word
    std::int16_t fyear = 0, fmonth = 1, fday = 1;  // years since 1980
    std::int16_t fhour = 0, fminute = 0, ftwosec = 0;
    // The EAs with their flags, in list order.  A reader fills them in when
    // the EA block has been read (as far as the block is sound); the writer
    // stores them as one FEA2LIST and sets feasize from it.
    std::vector<Fea2Item> eas;

    bool directory() const { return is_directory; }
    // The last-write stamp as the system's FDATE and FTIME words, each field
    // cut to its width (year 7 bits, month 4, day 5; hours 5, minutes 6,
    // two-second units 5), as a bit-field assignment does.
    std::uint16_t fdate_word() const {
        return static_cast<std::uint16_t>((fday & 0x1F) | (fmonth & 0x0F) << 5 |
                                          (fyear & 0x7F) << 9);
    }
    std::uint16_t ftime_word() const {
        return static_cast<std::uint16_t>((ftwosec & 0x1F) | (fminute & 0x3F) << 5 |
                                          (fhour & 0x1F) << 11);
    }
    // The stamp from those two words.
    void set_stamp_words(std::uint16_t fdate, std::uint16_t ftime) {
        fday = static_cast<std::int16_t>(fdate & 0x1F);
        fmonth = static_cast<std::int16_t>(fdate >> 5 & 0x0F);
        fyear = static_cast<std::int16_t>(fdate >> 9);
        ftwosec = static_cast<std::int16_t>(ftime & 0x1F);
        fminute = static_cast<std::int16_t>(ftime >> 5 & 0x3F);
        fhour = static_cast<std::int16_t>(ftime >> 11);
    }
};

// The header's fields (eas left empty).  The name is fname up to its first
// NUL, or all 260 bytes when it holds none (has_name_end says which).
CV_API EntryMeta decode_header(const std::uint8_t* header);
CV_API bool has_name_end(const std::uint8_t* header);
// A header for the entry: fmagic 0xA5, fflags from is_directory, reserved
// bytes zero, the name's bytes and then zeros in fname (a name of 260 bytes
// or more is cut to 259).
CV_API std::array<std::uint8_t, PACKHDR_SIZE> encode_header(const EntryMeta& meta);

// The entry's path as every reader uses it: the name, then a CR or LF in
// either of the last two positions cut off there (a line end in the last but
// one position cuts the text at it).
CV_API std::string trimmed_name(std::string_view name);

}  // namespace cv
