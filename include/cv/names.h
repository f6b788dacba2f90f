// Entry names for people to read.  A name in a packed file is bytes from
// outside: shown raw, a CR, an escape sequence or a stray byte could rewrite
// what a terminal shows.
#pragma once

#include <string>
#include <string_view>

namespace cv {

// The text with every byte that could act on a terminal written out instead:
// C0 controls and DEL as \r, \n, \t or \xHH, and every byte that is not part
// of a valid UTF-8 sequence, or that encodes a C1 control (U+0080 to U+009F),
// as \xHH.  Valid UTF-8 and every other byte stay as they are.
std::string escape_for_display(std::string_view text);

}  // namespace cv
