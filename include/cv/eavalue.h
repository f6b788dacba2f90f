// EA values decoded by their type, for every place that shows them (cvpack's
// listings, the browser page, the Python module): a value becomes a small
// tree, a text, a list of values, an icon, or bytes of a binary type with
// their size; texts in UTF-8 from the code page.
//
// Safety contract: decode_ea_value reads only inside the value it is given,
// whatever it holds, and always returns; lists nested in lists are followed
// only kMaxEaNesting deep.  What it hands back points into the value.
//
// Layout of the types it reads (little-endian words):
//   EAT_ASCII, EAT_EA, EAT_BINARY, EAT_BITMAP, EAT_METAFILE, EAT_ICON:
//     type, length, that many bytes
//   EAT_MVMT: type, code page, count, then count items each of a type word
//     and the value of that type without it
//   EAT_MVST: type, code page, count, the items' one type word, then count
//     values of that type without it
//   EAT_ASN1: type, then an ASN.1 field that says its own length; in a list
//     nothing after one can be found
// Any other type word is read as the type and bytes of its own, and in a
// list as length-preceded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cv/api.h"
#include "cv/fea2list.h"
#include "cv/icon.h"
#include "cv/names.h"

namespace cv {

constexpr int kMaxEaNesting = 8;

// One value, or one item of a list.
struct CV_API EaValue {
    std::uint16_t type = 0;
    bool has_type = false;  // false for a value shorter than its type word
    // The value's bytes after its type word, and after its length word for
    // the length-preceded types (as far as they lie inside the value); a
    // list's items; the bytes of anything else.
    std::span<const std::uint8_t> data;

    // EAT_ASCII and EAT_EA: the text as stored, and in UTF-8 from the code
    // page (a byte that does not decode as \xHH), without NUL bytes at its
    // end.
    bool is_text = false;
    std::string_view stored_text;
    std::string text;

    // EAT_MVMT and EAT_MVST: the list's code page word (0: the system's) and
    // its items.  Texts in it are read in that code page where the system
    // knows it, else in the one the caller gave.
    std::uint16_t codepage = 0;
    std::vector<EaValue> items;

    // EAT_ICON: what decode_icon finds in the data (no pixels decoded): the
    // image it would choose, and how many images there are.
    std::optional<IconImage> icon;
    std::size_t icon_images = 0;

    // What is wrong with this value in words; "" when it is sound.  Its
    // items say their own.
    std::string fault;
};

// "EAT_ASCII", "EAT_MVMT", ... for a known type word; nullptr otherwise.
CV_API const char* ea_type_name(std::uint16_t type);
// The name, or "0xABCD" for another type, or "none" when there is no type
// word.
CV_API std::string ea_type_text(const EaValue& value);

// Decodes a value as stored (type word first).  With no code page, texts
// stay as stored.
CV_API EaValue decode_ea_value(std::span<const std::uint8_t> value, const CodePage* cp);

// The value as one JSON object, for listings and the page:
//   {"type": "EAT_ASCII", "size": 10, "text": "Plain Text"}
//   {"type": "EAT_MVMT", "size": 24, "codepage": 0, "items": [ ... ]}
//   {"type": "EAT_ICON", "size": 4064, "icon": {"kind": "CI", "width": 32,
//        "height": 32, "bits": 4, "images": 3}, "preview": "..."}
//   {"type": "EAT_BINARY", "size": 300, "preview": "0102...", "hex": "..."}
// "size" counts the bytes of data; "preview" is the hex of the first
// `preview` bytes of anything that is not text or a list, "hex" the hex of all
// of them when they are no more than `hex_limit`; "fault" is there when the
// value has one.
CV_API std::string ea_value_json(const EaValue& value, std::size_t preview = 16,
                                 std::size_t hex_limit = 0);

// The value as lines for people to read (cvpack list -v).  The first says
// what the value is, after its type's name:
//   EAT_ASCII "Plain Text"
//   EAT_MVMT, code page 0, 2 items
//   EAT_BINARY, 300 bytes: 0102030405060708090a0b0c0d0e0f10...
//   EAT_ICON, 4064 bytes: 42415c00...; icon CI 32x32, 4 bits, 3 images
// a text in quotes, a list's code page and items, anything else its size
// and the hex of its first `preview` bytes ("..." when there are more), an
// icon's picture after them (the icon's preview is shortened here); a fault
// in parentheses at the end.  Each item of a list follows on lines of its
// own, two spaces further in for each level.
// Texts are escaped for a terminal (escape_for_display): no line holds a
// control character.
CV_API std::vector<std::string> ea_value_lines(const EaValue& value, std::size_t preview = 16);

// The icon of an entry: the data of the last EA named ".ICON" (ASCII case
// ignored) whose value is a sound EAT_ICON, which decode_icon takes.
CV_API std::optional<std::span<const std::uint8_t>> entry_icon(std::span<const Fea2View> eas);

}  // namespace cv
