// The OS/2 vocabulary on Linux, in one place: the bits of the attribute
// word, and the records our programs keep in extended attributes beside the
// EAs they unpack.  Every program, converter and listing asks here; nothing
// else spells these names or bits.  Pure computation: nothing here touches a
// file.
//
// How OS/2's file information is kept on Linux (README.md describes it for
// users):
// - An EA named N becomes the extended attribute "user." + N (or "os2." + N),
//   holding the EA's value bytes as stored (its type word and length word
//   included).
// - The EAs' flag bytes go in "user.cvunpack.eaflags", the flag record: one
//   line per EA of the file whose flag byte is not 0, "<two lower-case hex
//   digits> <name>\n", in the order the EAs were set.  It is absent when no
//   EA has flags.
// - The 32-bit attribute word goes in "user.DOSATTRIB" in Samba's text form
//   (dosattrib_text).  Samba itself, when a client sets attributes on a
//   share, writes its binary record there instead; both are read back, and
//   so is "user.cvunpack.attr" ("0x" and eight hex digits), where earlier
//   versions kept the word.
// - An entry unpacked under another name than it has in the packed file
//   keeps the stored one in "user.cvunpack.name", the stored-name record.
// No EA may take the name of one of these records (is_record_name).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cv/api.h"

namespace cv {

// --- the attribute word --------------------------------------------------------

inline constexpr std::uint32_t FILE_READONLY = 0x0001;
inline constexpr std::uint32_t FILE_HIDDEN = 0x0002;
inline constexpr std::uint32_t FILE_SYSTEM = 0x0004;
inline constexpr std::uint32_t FILE_DIRECTORY = 0x0010;
inline constexpr std::uint32_t FILE_ARCHIVED = 0x0020;

// The word a file or directory on disk carries: the one its record keeps
// (none: 0), its directory bit set from what it is, and read-only when the
// record says so or, for a file, when no write permission is left.
CV_API std::uint32_t attribute_word(std::optional<std::uint32_t> kept, bool directory,
                                    bool no_write_permission);

// --- the records' names ---------------------------------------------------------

inline constexpr std::string_view kUserPrefix = "user.";
inline constexpr std::string_view kOs2Prefix = "os2.";

inline constexpr char kDosAttribXattr[] = "user.DOSATTRIB";
inline constexpr char kOldAttrXattr[] = "user.cvunpack.attr";  // earlier versions' word
inline constexpr char kEaFlagsXattr[] = "user.cvunpack.eaflags";
inline constexpr char kStoredNameXattr[] = "user.cvunpack.name";  // a renamed entry's stored name

// True for an EA whose "user." attribute would be one of the records above:
// unpacking refuses it, the tester says so, converters and packers leave it
// out, whatever namespace the EAs go to.
CV_API bool is_record_name(std::string_view ea_name);

// --- user.DOSATTRIB ---------------------------------------------------------------

// Samba's text form of an attribute word: "0x", lower-case hex digits, one
// NUL byte.
CV_API std::string dosattrib_text(std::uint32_t attr);
// The word a user.DOSATTRIB value holds, in either form Samba writes:
// - the text form, "0x" and 1 to 8 hex digits up to a NUL or the end;
// - the binary record Samba writes when a client sets attributes, whose
//   layout Samba versions by number: a NUL-terminated text (empty in
//   versions from 3 on), then, each aligned to its size from the value's
//   start, a 16-bit version, the same number again, and for versions 3, 4
//   and 5 a 32-bit word of which fields are valid (bit 0: the attributes)
//   followed by the 32-bit attributes.  A record of another version, or
//   whose attributes are not marked valid, falls back to its text.
// Nothing for anything else.  Reads only inside `value`.
CV_API std::optional<std::uint32_t> parse_dosattrib(std::span<const std::uint8_t> value);
CV_API std::optional<std::uint32_t> parse_dosattrib(std::string_view value);
// The word kept in user.cvunpack.attr by earlier versions.
CV_API std::optional<std::uint32_t> parse_old_attr(std::string_view value);

// --- user.cvunpack.eaflags ---------------------------------------------------------

// One line of the flag record: the flag byte as two lower-case hex digits, a
// space, the EA's name, a line feed.
CV_API std::string eaflags_line(std::string_view name, std::uint8_t flags);

// The flag record of one file.  Every operation is constant time (amortised)
// whatever the record holds, so that a list of many EAs costs time linear
// in its length.
class CV_API FlagRecord {
  public:
    // Lines that do not read as "hh name" are dropped: the record is ours,
    // and a damaged line can only lose a flag, never invent an EA.
    static FlagRecord parse(std::string_view text);
    std::string format() const;
    // The EA is set anew: its old lines go, and a line with its flags (if
    // not 0) comes last.
    void set(std::string_view name, std::uint8_t flags);
    void forget(std::string_view name);
    // The flag byte the record holds for a name (its last line), or 0.
    std::uint8_t flags_of(std::string_view name) const;

  private:
    struct Line {
        std::string name;
        std::uint8_t flags;
        bool live;
    };
    std::vector<Line> lines_;
    std::unordered_map<std::string, std::vector<std::size_t>> where_;  // live lines of a name
};

}  // namespace cv
