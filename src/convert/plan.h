// What the zip and tar converters share: where an entry goes in the output,
// what metadata it carries there, and how its calls and data are passed on
// in order.  No I/O of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cv/archive.h"
#include "cv/convert.h"

namespace cv::convert {

std::string cp850_to_utf8(std::string_view bytes);

struct EntryPlan {
    bool skip = false;  // the path is refused; `why` says why
    std::string why;
    bool directory = false;
    std::string name;        // code-page bytes, '/' between components; a directory ends in '/'
    std::string utf8_name;   // the same decoded to UTF-8
    bool plain = true;       // name is plain ASCII and reads the same in UTF-8
    bool utf8_valid = true;  // utf8_name is valid UTF-8 (a raw code page need not give it)
};

// The text with each byte that belongs to no valid UTF-8 sequence made
// U+FFFD; `changed` says whether there was one.
std::string valid_utf8(std::string_view text, bool& changed);

// Maps entries' OS/2 paths to archive names in feed order.  Like unpacking,
// a directory component that matches an earlier one ignoring ASCII case is
// spelled as that one was, so "dir\FILE" lands in "DIR/" made before it.
class NamePlanner {
  public:
    explicit NamePlanner(std::function<std::string(std::string_view)> to_utf8);
    EntryPlan plan(const EntryInfo& entry);

  private:
    static std::string spell(const std::vector<std::string>& parts, bool directory,
                             std::map<std::string, std::string>& dirs);
    std::function<std::string(std::string_view)> to_utf8_;
    // Lower-cased path -> the path as first met, as stored and decoded.
    std::map<std::string, std::string> stored_dirs_, utf8_dirs_;
};

// The extended attributes an entry's EAs become on Linux, as unpacking sets
// them: "user." + name with the value as stored, later EAs of a name
// replacing earlier ones, an empty value removing one; flag bytes other than
// 0 in "user.cvunpack.eaflags"; and for a file the attribute word in
// "user.DOSATTRIB".
struct XattrPlan {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> attrs;
    std::vector<std::string> notes;  // EAs left out, a damaged block
};
XattrPlan plan_xattrs(std::span<const std::uint8_t> eas, bool directory, std::uint32_t attr);

// The first note the converter's callers see for an entry.
ConvertNote note_for(const EntryInfo& entry, std::string text);

// Why a conversion stops rather than write `zeros` bytes of zeros for
// damaged chunks (Converter::limit_fill).
std::string zeros_out_of_proportion(std::uint64_t zeros);

// What both converters do alike: the calls kept in their order, the first
// failure kept, notes about the entry in hand, and a file's data as an
// archive that takes it in order wants it: the reader's bytes at their
// offsets, gaps (chunks that decoded short) filled with zeros, nothing past
// the size the header gave, and zeros up to that size at the end, with a
// note.
class InOrderConverter : public Converter {
  public:
    bool write(std::uint64_t file_offset, std::span<const std::uint8_t> bytes) final;
    bool end_entry() final;

  protected:
    // `format` starts every message: "zip", "tar".
    explicit InOrderConverter(const char* format) : format_(format) {}
    // The steps of begin_entry and finish before the format's own: false when
    // the call is out of order or the converter failed already.
    bool open_entry(const EntryInfo& entry);
    bool may_finish();
    void note(std::string text);  // about the entry in hand
    bool fail(std::string why);

    bool skipping_ = false;  // the entry in hand is left out
    std::uint64_t size_ = 0;

  private:
    // The format's own: takes all of the piece (at most a megabyte) or fails.
    virtual bool put_data(std::span<const std::uint8_t> piece) = 0;
    // Ends the entry in the output once all of its data is out.
    virtual bool close_entry() = 0;
    bool pass_on(std::span<const std::uint8_t> bytes);
    bool fill_to(std::uint64_t offset);

    const char* format_;
    ConvertNote note_;
    bool in_entry_ = false;
    std::uint64_t written_ = 0;
};

}  // namespace cv::convert
