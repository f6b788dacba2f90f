// Putting entries of a packed file on disk beneath one folder, and reading
// back from disk what a packer stores.  Every file-system effect of every
// program goes through here.
//
// Safety contract: nothing is created, opened for writing or changed outside
// the folder an ExtractRoot was opened on, also when another process changes
// that folder while we work: components are resolved beneath it without
// following a link that leaves it, the final component is never followed, and
// everything an entry sets (contents, EAs, attribute word, dates) goes through
// the one descriptor the entry was made with.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cv/fea2list.h"

namespace cv {

// Why something on disk did not happen: errno (0 when the refusal is ours) and
// a reason in words ("path leaves the folder through a symbolic link", ...).
struct DiskError {
    int err = 0;
    std::string reason;
};

// An OS/2 path taken apart: backslashes (and slashes) separate components, a
// drive letter and leading separators are dropped, "." and empty components
// vanish.  Pure string work; touches no file.
struct MappedPath {
    std::vector<std::string> parts;  // at least one when accepted
    bool stripped_drive = false;     // "C:" was dropped
    bool stripped_root = false;      // leading separators were dropped
    std::string joined() const;      // the parts with '/' between
};
// nullptr when accepted, otherwise why the path is refused (a ".." component,
// nothing left).
const char* map_os2_path(std::string_view os2path, MappedPath& out);

struct ExtractOptions {
    // Directories named in another ASCII case than on disk are the ones on
    // disk, as on OS/2.
    bool match_case_insensitively = true;
    // Make missing parent directories (as tar and unzip do); otherwise a
    // missing parent fails the entry, as the original unpacker did.
    bool make_parents = false;
};

class EntryHandle;

// The folder entries are unpacked into, opened once.
class ExtractRoot {
  public:
    // Opens the folder at `path` (relative to the current folder).  nullptr
    // with `why` set when it cannot be opened.
    static std::unique_ptr<ExtractRoot> open(const std::string& path, ExtractOptions options,
                                             DiskError& why);
    virtual ~ExtractRoot() = default;

    // Refuse to replace the file with this device and inode (the packed file
    // being read), as an entry of its name would.
    virtual void protect(dev_t dev, ino_t ino) = 0;

    // A file entry: creates the file, replacing whatever non-directory stands
    // at the path (a link there is removed, never followed; a file with other
    // names is not cut: a new one takes its place).  Open for writing.
    virtual std::unique_ptr<EntryHandle> create_file(const MappedPath& path, DiskError& why) = 0;
    // A directory entry: makes the directory, or takes the one standing there
    // (`existed` then says so), opened without following links.
    virtual std::unique_ptr<EntryHandle> make_directory(const MappedPath& path, bool& existed,
                                                        DiskError& why) = 0;
    // Whatever regular file or directory stands at the path, for its metadata.
    virtual std::unique_ptr<EntryHandle> open_existing(const MappedPath& path, DiskError& why) = 0;
};

// What a file or directory carries in OS/2 terms, as read back from disk.
struct Os2Status {
    std::uint16_t fdate_creation = 0, ftime_creation = 0;
    std::uint16_t fdate_access = 0, ftime_access = 0;
    std::uint16_t fdate_write = 0, ftime_write = 0;
    std::uint32_t size = 0, allocated = 0;  // clamped to 32 bits
    std::uint32_t attr = 0;                 // the attribute word
};

// One EA the file system would not keep.
struct EaRefusal {
    std::size_t index = 0;  // in the list given
    std::string name;
    DiskError why;
};

// One entry on disk, through the descriptor it was made or opened with.
class EntryHandle {
  public:
    virtual ~EntryHandle() = default;
    virtual bool is_directory() const = 0;

    // File contents.  Bytes go at the given offset; ranges never written stay
    // holes (reading as zeros, taking no room).  set_size gives the file its
    // final length, so a hole at the end counts.
    virtual bool write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes,
                          DiskError& why) = 0;
    virtual bool set_size(std::uint64_t size, DiskError& why) = 0;

    // Sets each EA in one pass, in list order (an empty value removes the EA)
    // and returns those refused; the others are kept.
    virtual std::vector<EaRefusal> set_eas(std::span<const Fea2View> eas) = 0;
    // The whole 32-bit attribute word; the read-only bit also takes the write
    // permissions off a file.
    virtual bool set_attributes(std::uint32_t attr, DiskError& why) = 0;
    // The last-write stamp (FDATE, FTIME words, local time).  A stamp that
    // names no real moment sets nothing and fails with err EINVAL.
    virtual bool set_last_write(std::uint16_t fdate, std::uint16_t ftime, DiskError& why) = 0;
    virtual bool query(Os2Status& status, DiskError& why) = 0;

    // Finishes the entry; a write error that shows only now is reported here.
    virtual bool close(DiskError& why) = 0;
};

// The other direction, for a packer: what a file or directory on disk carries
// as an OS/2 entry (its EAs with their flag bytes, the attribute word, the
// modification time as a local FDATE/FTIME, clamped to 1980..2107).
struct DiskMetadata {
    std::vector<Fea2Item> eas;
    std::uint32_t attr = 0;
    std::uint16_t fdate = 0, ftime = 0;
    bool time_clamped = false;
};
bool read_metadata(int fd, DiskMetadata& out, DiskError& why);

}  // namespace cv
