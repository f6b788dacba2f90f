// FEA2LIST blocks: the form in which OS/2 takes a set of extended attributes,
// and in which a packed file stores them.
//
// Layout (all integers little-endian):
//   cbList            4 bytes   size of the whole list, this word included
//   entries, the first at offset 4, each:
//     oNextEntryOffset 4 bytes  distance from this entry to the next; 0 in the last
//     fEA              1 byte   flags (0x80: critical EA)
//     cbName           1 byte   name length, NUL not counted
//     cbValue          2 bytes  value length
//     name             cbName bytes, then one NUL
//     value            cbValue bytes, kept as they are (an EA's value starts
//                      with its type word: 0xFFFD text, 0xFFFE binary, ...)
// OS/2 starts each entry on a 4-byte boundary.
//
// Safety contract of parse_fea2list: it never reads outside the `size` bytes
// it is given, whatever they hold, and never fails to return.  The entries it
// hands back point into that block and lie wholly inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cv/api.h"
#include "cv/error.h"

namespace cv {

constexpr std::uint8_t FEA_NEEDEA = 0x80;  // the critical-EA flag

// EA value type words.  A value starts with one; for the length-preceded
// types (binary, ASCII, bitmap, metafile, icon, EA name) a length word and
// that many bytes follow.
constexpr std::uint16_t EAT_BINARY = 0xFFFE;
constexpr std::uint16_t EAT_ASCII = 0xFFFD;
constexpr std::uint16_t EAT_BITMAP = 0xFFFB;    // a bitmap file
constexpr std::uint16_t EAT_METAFILE = 0xFFFA;  // a metafile
constexpr std::uint16_t EAT_ICON = 0xFFF9;      // an icon file
constexpr std::uint16_t EAT_EA = 0xFFEE;        // the name of an EA that holds the value
constexpr std::uint16_t EAT_MVMT = 0xFFDF;      // multi-valued, multi-typed
constexpr std::uint16_t EAT_MVST = 0xFFDE;      // multi-valued, single-typed
constexpr std::uint16_t EAT_ASN1 = 0xFFDD;      // an ASN.1 field, no length word

// One EA as found in a list.
struct CV_API Fea2View {
    std::size_t offset = 0;  // of its entry, from the start of the list
    std::uint8_t flags = 0;
    std::string_view name;                // cbName bytes, no NUL inside
    std::span<const std::uint8_t> value;  // cbValue bytes
};

struct CV_API Fea2Parse {
    // The sound entries, in list order, up to the first fault that makes
    // the rest unreadable.
    std::vector<Fea2View> eas;
    // Empty when the whole block is a sound list; otherwise what is wrong,
    // in words, naming byte offsets.
    std::string fault;
    std::size_t fault_offset = 0;  // the entry at fault; 0 for the list as a whole
    bool sound() const { return fault.empty(); }
};

// Takes apart a list held in `size` bytes.  The list's own cbList is trusted
// only as far as the block reaches.  Tolerated, since nothing in them stops
// the EAs being read: bytes after the end of the list, entries not 4-byte
// aligned, and an empty list (cbList 4).  Faults: a block or cbList too small for the length word,
// a cbList past the block, an entry whose header, name or value runs past the list, an empty name,
// a name with a NUL in it or without its closing NUL, and a next-entry offset that does not move
// past the entry.  After a fault in one entry nothing further is taken.
CV_API Fea2Parse parse_fea2list(const std::uint8_t* block, std::size_t size);

// One EA to put in a list.
struct CV_API Fea2Item {
    std::uint8_t flags = 0;
    std::string name;                 // 1 to 255 bytes, no NUL
    std::vector<std::uint8_t> value;  // at most 65,535 bytes, stored as given
    bool operator==(const Fea2Item&) const = default;
};

// Whether an item can go in a list: a name of 1 to 255 bytes without a NUL,
// a value of at most 65,535 bytes.  False with `why` set (EINVAL or
// ENAMETOOLONG / E2BIG) otherwise.
CV_API bool fea2_item_fits(const Fea2Item& item, Error& why);

// Builds a list as OS/2 lays it out in memory: entries 4-byte aligned, each
// oNextEntryOffset pointing at the next (0 in the last), cbList the exact
// length up to the end of the last entry's value.  No items give an empty
// list (cbList 4).  An item that does not fit (fea2_item_fits) is left out:
// a caller that must not lose one checks them first.
CV_API std::vector<std::uint8_t> build_fea2list(const std::vector<Fea2Item>& items);

// The EAs of a parsed list as items of their own, and items seen as EAs of a
// list (pointing into the items; offsets 0).
CV_API std::vector<Fea2Item> fea2_items(std::span<const Fea2View> eas);
CV_API std::vector<Fea2View> fea2_views(std::span<const Fea2Item> items);

// A value with its type word and length word: EAT_ASCII with the text, or
// EAT_BINARY with the bytes, cut to the 65,531 bytes a value has room for.
CV_API std::vector<std::uint8_t> ea_ascii_value(std::string_view text);
CV_API std::vector<std::uint8_t> ea_binary_value(std::span<const std::uint8_t> bytes);

}  // namespace cv
