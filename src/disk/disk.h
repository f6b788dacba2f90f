// What the files of the disk layer share: the handle on one entry, the
// attribute word and the EAs' flag record (stamps are cv/stamp.h's).
// Private to src/disk.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cv/extract.h"

namespace cv::disk {

// The handle on an entry opened as `fd` (owned from now on).  `xattrs_usable`
// is false for a directory opened only as a path (it could not be read):
// its EAs then fail as the open did, with EACCES.
// EAs go into `eas`' namespace.
struct EntryTraits {
    bool fresh = false;      // we made the entry just now: no attribute word but what we set
    bool memory_fs = false;  // it lies on a file system kept in memory (see copy_range)
};
std::unique_ptr<EntryHandle> make_entry_handle(int fd, bool directory, bool xattrs_usable = true,
                                               EaNamespace eas = EaNamespace::user,
                                               EntryTraits traits = {});

// Copies `size` bytes of `from` at `position` to `to` at `offset`, as
// EntryHandle::copy_from describes; `memory_fs`: `to` is on a file system
// kept in memory (tmpfs), where the kernel's copy always pays.
bool copy_range(int to, std::uint64_t offset, int from, std::uint64_t position, std::uint64_t size,
                bool memory_fs, Error& why);
// Whether the folder's file system keeps its files in memory (tmpfs).
bool in_memory_fs(int fd);

// The counters of testing.h.
void count_folder_read(std::uint64_t names);
void count_resolution();
void count_eas_offered(std::uint64_t n);
void count_ea_write();
bool without_openat2();

// --- extended attributes -------------------------------------------------------

// The whole value of one extended attribute; false with errno set if there is
// none or it cannot be read.
bool read_xattr(int fd, const char* name, std::string& out);
bool unsupported(int err);
// errno's text, saying so where the file system keeps no attributes of the
// namespace ("user", "os2").
std::string xattr_error_text(int err, std::string_view space = "user");

// The attribute word as Os2Status::attr gives it, for a file of this mode.
std::uint32_t attribute_word(int fd, mode_t mode, bool xattrs_usable);

}  // namespace cv::disk
