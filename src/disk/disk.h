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

// The root a handle was made beneath, shared by the handles that must find
// their folder again there (to put a file in place, or remove it).
struct RootRef {
    int fd = -1;  // O_PATH, owned
    bool have_openat2 = true;
    bool replace_existing = true;
    std::vector<std::pair<dev_t, ino_t>> protect;  // files no entry may replace
    RootRef() = default;
    RootRef(const RootRef&) = delete;
    RootRef& operator=(const RootRef&) = delete;
    ~RootRef();
};

// A file a handle made and has not yet put in place (placement.cpp says how):
// it lies in `folder` beneath the root as `name`, open as `fd` (the
// handle's), and is to be called `final_name` (the same when it was made in
// place).  Every call needs fd still open.
struct Placement {
    std::shared_ptr<RootRef> root;
    std::string folder;  // beneath the root, names joined by '/'; "" for the root
    std::string name, final_name;
    int fd = -1;
    int slot = -1;

    Placement() = default;
    Placement(const Placement&) = delete;
    Placement& operator=(const Placement&) = delete;
    ~Placement();
    // Lists the file for remove_placed_files.
    void track();
    // Renames the file into place (if it is not there already), replacing a
    // non-directory there as the root allows; on failure the file is removed.
    bool commit(Error& why);
    // Removes the file if it is still ours; what stands at final_name is left.
    void discard();
    // Whether a file (not a directory) stands at final_name now, which a
    // file made beside it would replace.
    bool replaces() const;
};

// Removes every file of every Placement not yet committed.  Signal-safe.
void remove_placed_files();

long sys_openat2(int dirfd, const char* path, int flags, mode_t mode);
// The folder at `folder` beneath the root (the root's own descriptor for ""),
// O_PATH; a link is followed only where the kernel checks that it stays
// inside (openat2), else not at all.  -1 with errno set.  Signal-safe.
int open_folder_beneath(int rootfd, bool have_openat2, const char* folder);
// A new empty file of a name of our own in the folder, open for writing;
// -1 with errno set.
int make_temporary_file(int dirfd, std::string& name);

// The handle on an entry opened as `fd` (owned from now on).  `xattrs_usable`
// is false for a directory opened only as a path (it could not be read):
// its EAs then fail as the open did, with EACCES.
// EAs go into `eas`' namespace.
struct EntryTraits {
    bool fresh = false;       // we made the entry just now: no attribute word but what we set
    bool memory_fs = false;   // it lies on a file system kept in memory (see copy_range)
    bool flag_record = true;  // ExtractOptions::flag_record
};
// `placement`: a new file not yet in place (see Placement); null for what
// stands on disk already, or a directory.
std::unique_ptr<EntryHandle> make_entry_handle(int fd, bool directory, bool xattrs_usable = true,
                                               EaNamespace eas = EaNamespace::user,
                                               EntryTraits traits = {},
                                               std::unique_ptr<Placement> placement = nullptr);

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
