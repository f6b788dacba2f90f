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

inline constexpr std::string_view kUserPrefix = "user.";

inline constexpr std::uint32_t kReadOnly = 0x0001;   // FILE_READONLY
inline constexpr std::uint32_t kDirectory = 0x0010;  // FILE_DIRECTORY

inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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
                bool memory_fs, DiskError& why);
// Whether the folder's file system keeps its files in memory (tmpfs).
bool in_memory_fs(int fd);

// A DiskError from errno's value, in errno's words.
DiskError system_error(int err);
DiskError refusal(int err, std::string reason);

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
// The same from a word already known to be kept (or known to be absent).
std::uint32_t known_attribute_word(mode_t mode, bool kept, std::uint32_t word);

// The flag bytes of a file's EAs as user.cvunpack.eaflags keeps them.  Every
// operation is constant time (amortised) whatever the record holds, so that
// a list of many EAs costs time linear in its length.
class FlagRecord {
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

}  // namespace cv::disk
