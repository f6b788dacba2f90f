// Where an OS/2 path from a packed file lands on Linux.  Every decision about
// which file a path names, and every open of a file or directory that the
// unpacker writes to, is made here.
//
// Contract: a path is taken apart into components relative to the current
// folder.  Backslashes are separators, a drive letter and leading separators
// are dropped, "." and empty components vanish; a ".." component or a path
// with nothing left is refused.  On the file system, each component that does
// not exist as written but matches an existing directory ignoring ASCII case
// names that directory.  Intermediate components may be symbolic links only
// where they stay beneath the current folder; the final component is never
// followed.  Nothing is ever created, opened or changed outside the folder.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "os2/os2.h"

namespace cv {

struct MappedPath {
    std::vector<std::string> parts;  // at least one on success
    bool stripped_drive = false;     // "C:" was dropped
    bool stripped_root = false;      // leading separators were dropped
};

// Pure string mapping; touches no file.  Returns nullptr on success, otherwise
// the reason the path is refused.
const char* map_os2_path(std::string_view os2path, MappedPath& out);

// A directory beneath the current folder and the name of one entry in it.
class ResolvedPath {
  public:
    ResolvedPath() = default;
    ResolvedPath(const ResolvedPath&) = delete;
    ResolvedPath& operator=(const ResolvedPath&) = delete;
    ~ResolvedPath();

    int dirfd() const { return dirfd_; }
    const std::string& name() const { return name_; }

  private:
    friend APIRET resolve_os2_path(PCSZ, ResolvedPath&, bool);
    int dirfd_ = -1;
    std::string name_;
};

// Finds the directory that holds the path's final component and that
// component's name on disk (matched ignoring case like the others, unless
// match_final is false).  The final component need not exist.  On failure
// returns an error code and sets os2_last_reason().
APIRET resolve_os2_path(PCSZ os2path, ResolvedPath& out, bool match_final = true);

// Opens an existing regular file or directory at the path for reading
// metadata (EAs, times, mode).  A symbolic link, device or pipe at the path is
// not opened.  Returns the fd, or -1 with rc and os2_last_reason() set.
int open_existing(PCSZ os2path, APIRET& rc);

// Creates the output file of a file entry, replacing whatever non-directory
// stands at the path (a symbolic link there is removed, never followed, and a
// file with other hard links is not cut: a new file takes its place).
// Returns nullptr with os2_last_reason() set on failure.
std::FILE* create_output_file(PCSZ os2path);

// True when a directory stands at the path (matched as resolve_os2_path does).
bool is_existing_directory(PCSZ os2path);

// Records the reason for the last failure of this layer.
APIRET os2_fail(APIRET rc, const char* reason);
// The same, for a failed system call: the reason is errno's text.
APIRET os2_fail_errno(int err);

}  // namespace cv
