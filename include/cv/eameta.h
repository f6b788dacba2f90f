// What some OS/2 EAs mean, for the places files go next: the texts of text
// EAs, the desktop attributes made from them, a file's long name, and the
// sidecar file that keeps the EAs a file system refused.  Pure computation:
// nothing here touches a file.
//
// Safety contract: every function that takes an EA value reads only inside
// it, whatever it holds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cv/api.h"
#include "cv/fea2list.h"

namespace cv {

// Text from a code page to UTF-8.
using ToUtf8 = std::function<std::string(std::string_view)>;

// The texts an EA value holds, as stored: an EAT_ASCII value's text, or each
// EAT_ASCII text of an EAT_MVMT or EAT_MVST value and of the lists in it, in
// order (values of other types are passed over), as decode_ea_value reads
// them.  NUL bytes at the end of a text are dropped.  Empty for a value of
// any other type, and a damaged value gives the sound texts before the
// damage.
CV_API std::vector<std::string> ea_texts(std::span<const std::uint8_t> value);

// The desktop's own extended attributes for an entry's EAs, for file managers
// that show them: .COMMENTS as "user.xdg.comment" (its texts joined by line
// feeds), .KEYPHRASES as "user.xdg.tags" (comma-separated) and .SUBJECT as
// "user.dublincore.subject", each UTF-8.  An EA that holds no text gives
// none; for an EA named twice the later counts.
CV_API std::vector<std::pair<std::string, std::string>> desktop_attributes(
    std::span<const Fea2View> eas, const ToUtf8& to_utf8);

// True for the three names desktop_attributes makes: a packer leaves them
// out, since the EAs they come from travel anyway.
CV_API bool is_desktop_attribute(std::string_view xname);

// The entry's .LONGNAME as one Linux name component in UTF-8: its text up to
// any line end or NUL, each '/' made '_', cut to 255 bytes without splitting
// a character.  Nothing when there is no such EA, or what is left is empty,
// "." or "..".
CV_API std::optional<std::string> long_name(std::span<const Fea2View> eas, const ToUtf8& to_utf8);

// `name` if `taken` says it is free, otherwise the first of "STEM (2).EXT",
// "STEM (3).EXT", ... that is (the extension is what follows the last dot,
// unless the dot starts the name).
CV_API std::string unused_name(const std::string& name,
                               const std::function<bool(const std::string&)>& taken);
// The same, trying numbers from `next` (2 at first) on and leaving `next`
// past the one it took: a caller that keeps `next` for each name finds a
// free one in constant time however many share the name.
CV_API std::string unused_name(const std::string& name,
                               const std::function<bool(const std::string&)>& taken,
                               std::size_t& next);

// --- sidecars ----------------------------------------------------------------

// The sidecar of an entry named NAME is NAME + kSidecarSuffix beside it.  A
// colon is no character of an OS/2 file name (there it only follows a drive
// letter), so no entry of a packed file can be named so.
inline constexpr std::string_view kSidecarSuffix = ":EAS";
CV_API std::string sidecar_name(std::string_view name);
// The name of the entry whose sidecar `name` is, or nothing for a name that
// is no sidecar's.
CV_API std::optional<std::string> sidecar_owner(std::string_view name);

// The sidecar's contents: the EAs at `refused` (indexes into `eas`, in list
// order) as one FEA2LIST, each with its flags, name and value as stored.
CV_API std::vector<std::uint8_t> sidecar_list(std::span<const Fea2View> eas,
                                              std::span<const std::size_t> refused);

// An entry's EAs for a packer: those read from the file (`kept`), and those
// of its sidecar, which take their places in list order after them.  An EA
// named in both is taken from the sidecar.  An EA of the sidecar named as one
// of our records (is_record_name) is left out, its name added to `left_out`:
// no reader could set it.  False with `fault` set when the sidecar is no
// sound list (kept is then left as it was).
CV_API bool add_sidecar(std::vector<Fea2Item>& kept, std::span<const std::uint8_t> sidecar,
                        Error& fault, std::vector<std::string>& left_out);

}  // namespace cv
