/*
 * Builds the Error values that report failures, from an errno value with either the system's text
 * or a given reason, and maps each archive error kind to a fixed string code.
 */
#include "cv/error.h"

#include <cstring>
#include <utility>

#include "cv/archive.h"

namespace cv {

// The errno value comes in as an argument, so a caller has to read errno before another call can
// change it.
Error system_error(int err) {
    return {err, std::strerror(err)};
}

Error refusal(int err, std::string reason) {
    return {err, std::move(reason)};
}

const char* error_code(ArchiveErrorKind kind) {
    // With no default label, a compiler that warns about unhandled enumerators can point out a
    // kind added without a code.
    switch (kind) {
        case ArchiveErrorKind::header_truncated:
            return "header_truncated";
        case ArchiveErrorKind::bad_signature:
            return "bad_signature";
        case ArchiveErrorKind::not_packed:
            return "not_packed";
        case ArchiveErrorKind::name_unterminated:
            return "name_unterminated";
        case ArchiveErrorKind::ea_block_too_large:
            return "ea_block_too_large";
        case ArchiveErrorKind::chunk_frame_truncated:
            return "chunk_frame_truncated";
        case ArchiveErrorKind::chunk_too_large:
            return "chunk_too_large";
        case ArchiveErrorKind::chunk_size_out_of_range:
            return "chunk_size_out_of_range";
        case ArchiveErrorKind::chunk_empty:
            return "chunk_empty";
        case ArchiveErrorKind::chunk_data_truncated:
            return "chunk_data_truncated";
        case ArchiveErrorKind::chunk_overflow:
            return "chunk_overflow";
        case ArchiveErrorKind::chunk_sum_exceeded:
            return "chunk_sum_exceeded";
        case ArchiveErrorKind::ea_block_truncated:
            return "ea_block_truncated";
        case ArchiveErrorKind::read_failed:
            return "read_failed";
    }
    // Reached only for a value that matches none of the cases.
    return "damaged";
}

}  // namespace cv
