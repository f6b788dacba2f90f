// libarchive's calls, through the library loaded when a conversion to tar
// first needs it rather than linked.  Linked, it brings ten libraries more
// (ICU's 30 MB of data among them), and loading them cost every program on
// libcvpack about 2 ms at start, though only tar conversion calls them.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

namespace cv::convert {

#define CV_ARCHIVE_CALLS(X)                  \
    X(archive_entry_free)                    \
    X(archive_entry_new)                     \
    X(archive_entry_set_filetype)            \
    X(archive_entry_set_mtime)               \
    X(archive_entry_set_perm)                \
    X(archive_entry_set_size)                \
    X(archive_entry_update_pathname_utf8)    \
    X(archive_entry_xattr_add_entry)         \
    X(archive_error_string)                  \
    X(archive_set_error)                     \
    X(archive_write_add_filter_by_name)      \
    X(archive_write_close)                   \
    X(archive_write_data)                    \
    X(archive_write_finish_entry)            \
    X(archive_write_free)                    \
    X(archive_write_header)                  \
    X(archive_write_new)                     \
    X(archive_write_open)                    \
    X(archive_write_set_bytes_in_last_block) \
    X(archive_write_set_format_option)       \
    X(archive_write_set_format_pax)

// One member per call, named as the call, of its type in <archive.h>.
struct ArchiveCalls {
#define CV_ARCHIVE_CALL(name) decltype(&::name) name = nullptr;
    CV_ARCHIVE_CALLS(CV_ARCHIVE_CALL)
#undef CV_ARCHIVE_CALL
};

// The calls, loaded once for the process and kept; null when the library
// or one of its calls cannot be found, with why saying which.
const ArchiveCalls* archive_calls(std::string& why);

}  // namespace cv::convert
