// What the subcommands share: stamps and attributes shown, the code page and
// the archive opened with a message on failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cv/archive.h"
#include "cv/names.h"

namespace cvpack {

// "1995-06-01 12:30:04" from the header's fields as they stand (out of
// range values shown as they are).
std::string stamp_text(const cv::PackHeader& h);
// ISO 8601 local time with its offset, or "" when the stamp names no moment.
std::string stamp_iso(const cv::PackHeader& h);
// "RHSAD" with '-' for each bit that is not set.
std::string attr_letters(std::uint32_t attr, bool directory);
std::string hex_of(std::string_view bytes);

// Opens the code page already checked by the command line.
std::unique_ptr<cv::CodePage> open_codepage(const std::string& name);

}  // namespace cvpack
