// Entry names: for people to read, in OS/2 code pages, and matched as OS/2
// matches them.  A name in a packed file is bytes from outside: shown raw, a
// CR, an escape sequence or a stray byte could rewrite what a terminal shows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cv/api.h"
#include "cv/error.h"

namespace cv {

// The text with every byte that could act on a terminal written out instead:
// C0 controls and DEL as \r, \n, \t or \xHH, and every byte that does not
// belong to a valid UTF-8 sequence, or that encodes a C1 control (U+0080 to U+009F),
// as \xHH.  Valid UTF-8 and every other byte stay as they are.
CV_API std::string escape_for_display(std::string_view text);

// The UTF-8 sequence at the start of `text` (which is not empty): its length
// in bytes, 1 to 4, with its code point in `cp`; 0 when it is not valid UTF-8
// (a stray byte, an overlong form, a surrogate, past U+10FFFF); -1 when the
// text ends inside a sequence that is sound as far as it goes.
CV_API int utf8_sequence(std::string_view text, std::uint32_t& cp);

// --- code pages --------------------------------------------------------------

// An OS/2 code page, converting names between its bytes and UTF-8 (through
// iconv), or "raw", which keeps the stored bytes as they are both ways.
class CV_API CodePage {
  public:
    // "850", "cp850", "IBM850" (any case) or "raw".  nullptr with `why` set
    // when the system has no such conversion.
    static std::unique_ptr<CodePage> open(std::string_view name, Error& why);
    virtual ~CodePage() = default;

    // The name as given to open, normalised: "850", "932", "raw".
    virtual const std::string& name() const = 0;
    bool raw() const { return name() == "raw"; }

    // Stored bytes as UTF-8.  A byte (or a byte sequence) that does not decode
    // is never dropped: it is kept as the byte itself (`escape` false, for a
    // name on disk) or written out as \xHH (`escape` true, for display).  Raw
    // keeps every byte.
    virtual std::string decode(std::string_view bytes, bool escape) const = 0;
    // UTF-8 as stored bytes.  false with `why` naming the character when the
    // text is not valid UTF-8 or holds a character the code page cannot hold.
    // Raw keeps every byte.
    virtual bool encode(std::string_view utf8, std::string& out, Error& why) const = 0;
};

// A name (shown to people) for a stored name: decoded, then escaped for the
// terminal.  With no code page, the bytes are escaped as they are.
CV_API std::string display_name(std::string_view stored, const CodePage* cp);

// Whether a stored name can go into a packed file; false with `why` set when
// it is empty, longer than 259 bytes, holds a NUL, or has a CR or LF in
// either of its last two places (a reader would cut it there).
CV_API bool storable_name(std::string_view stored, Error& why);

// One component of a name (UTF-8) as the bytes a packed file stores for it in
// the code page.  false with `why` set when it holds a `\` (a separator on
// OS/2) or a `:` (in no OS/2 name), a character the code page cannot hold,
// or when its bytes hold a `\` or `/`, which readers would take as
// separators (a double-byte code page; raw keeps the bytes as they are).
CV_API bool stored_component(std::string_view part, const CodePage& cp, std::string& out,
                             Error& why);

// --- matching names as OS/2 does -------------------------------------------

// A shell pattern over entry names (UTF-8), matched as OS/2 compares names:
// ASCII letters in either case match, `\` and `/` are one separator.  `*`
// matches any run of characters (separators too), `?` one character, `[...]`
// one of a set (`[!...]` or `[^...]` none of it; ranges `a-z`); a `\` is a
// separator, never an escape.  A pattern without wildcards names a member:
// it matches that name and, when it names a directory, everything in it.
class CV_API NamePattern {
  public:
    // false with `why` set when the pattern is not valid (an unclosed `[`, an
    // empty pattern, text that is not UTF-8).
    bool compile(std::string_view pattern, Error& why);
    // Whether the name (UTF-8, either separator) matches; leading separators
    // and a drive letter are ignored on both sides.
    bool matches(std::string_view name) const;
    // The same for the name or any tail of it that starts after a
    // separator: the pattern unanchored, as tar takes an --exclude ("*.o"
    // and "build" then match "src/build/a.o" too).
    bool matches_tail(std::string_view name) const;
    const std::string& text() const { return text_; }

  private:
    bool matches_points(const std::vector<std::uint32_t>& name) const;
    std::string text_;
    std::vector<std::uint32_t> pattern_;  // code points, separators as '/'
    bool wild_ = false;
};

// Members chosen by patterns, as the listing and the tester take them (unzip
// -l A PAT, bsdtar -tf A PAT): every entry when there are none, else those
// matching any of them (NamePattern::matches); it keeps which pattern
// matched nothing, for a run to say so.
class CV_API MemberPatterns {
  public:
    // false with the text that is not valid in `bad` and why in `why`.
    bool compile(const std::vector<std::string>& patterns, std::string& bad, Error& why);
    // Whether the entry (its name in UTF-8) is taken.
    bool take(std::string_view name);
    // The patterns that no name given to take() matched, in the order given.
    std::vector<std::string> unmatched() const;

  private:
    std::vector<NamePattern> patterns_;
    std::vector<bool> matched_;
};

// Two names equal as OS/2 compares them (ASCII case ignored, `\` and `/` the
// same).
CV_API bool os2_names_equal(std::string_view a, std::string_view b);

// The text with ASCII capitals made small, as OS/2 compares names; every
// other byte stays as it is.
CV_API std::string ascii_folded(std::string_view text);

}  // namespace cv
