// What every reader of the format shares: the entry's path and the line each
// kind of damage ended the original program's run with.
#include "cv/archive.h"

namespace cv {

std::string trimmed_name(const PackHeader& h) {
    const char* fname = h.fname.data();
    const void* nul = std::memchr(fname, '\0', FNAME_SIZE);
    std::string path(fname, nul != nullptr ? static_cast<const char*>(nul) - fname : FNAME_SIZE);
    // A line end in either of the last two positions ends the path there; the
    // last but one is judged on the name as it was before the last was cut.
    const auto line_end = [](char c) { return c == '\r' || c == '\n'; };
    const std::size_t n = path.size();
    if (n >= 1 && line_end(path[n - 1])) path.resize(n - 1);
    if (n >= 2 && line_end(path[n - 2])) path.resize(n - 2);
    return path;
}

ArchiveFault fault_of(ArchiveErrorKind kind) {
    switch (kind) {
        case ArchiveErrorKind::not_packed:
            return ArchiveFault::no_packing;
        case ArchiveErrorKind::chunk_frame_truncated:
        case ArchiveErrorKind::chunk_too_large:
        case ArchiveErrorKind::chunk_size_out_of_range:
        case ArchiveErrorKind::chunk_empty:
        case ArchiveErrorKind::chunk_data_truncated:
        case ArchiveErrorKind::chunk_sum_exceeded:
            return ArchiveFault::bad_pack_size;
        case ArchiveErrorKind::read_failed:
            return ArchiveFault::read_error;
        case ArchiveErrorKind::header_truncated:
        case ArchiveErrorKind::bad_signature:
        case ArchiveErrorKind::name_unterminated:
        case ArchiveErrorKind::ea_block_too_large:
        case ArchiveErrorKind::chunk_overflow:
        case ArchiveErrorKind::ea_block_truncated:
            break;
    }
    return ArchiveFault::invalid_packed_file;
}

}  // namespace cv
