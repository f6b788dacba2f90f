// Putting entries of a packed file on disk beneath one folder, and reading
// back from disk what a packer stores.  Every file-system effect of every
// program goes through here.
//
// Safety contract: nothing is created, opened for writing or changed outside
// the folder an ExtractRoot was opened on, also when another process changes
// that folder while we work: every entry's path is resolved beneath the
// folder's own descriptor by the kernel (a symbolic link is followed only
// while it stays inside), the final component is never followed, and
// everything an entry sets (contents, EAs, attribute word, dates) goes through
// the one descriptor the entry was made with, never by finding its path again.
//
// How OS/2's file information is kept on Linux is records.h's.  Only the
// last-write stamp can be set (local time); the access time is left alone
// and Linux has no settable creation time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cv/api.h"
#include "cv/error.h"
#include "cv/fea2list.h"
#include "cv/format.h"
#include "cv/records.h"

namespace cv {

// An OS/2 path taken apart: backslashes (and slashes) separate components, a
// drive letter and leading separators are dropped, "." and empty components
// vanish.  Pure string work; touches no file.
struct CV_API MappedPath {
    std::vector<std::string> parts;  // at least one when accepted
    bool stripped_drive = false;     // "C:" was dropped
    bool stripped_root = false;      // leading separators were dropped
    std::string joined() const;      // the components with '/' between
};
// True when accepted; false with `why` set when the path is refused (a ".."
// component: EXDEV, as for a path that leaves the folder; nothing left:
// EINVAL).  Whatever the input, an accepted path has no component that is
// empty, "." or "..", and none holds a '/' or '\'.
CV_API bool map_os2_path(std::string_view os2path, MappedPath& out, Error& why);

// The path an entry is written under, by every program that writes one (on
// disk, in a zip or a tar): its stored name decoded to UTF-8 by `to_utf8`
// (empty: the bytes as they are), taken apart by map_os2_path.  The stored
// bytes must pass map_os2_path as well, since a code page can decode bytes
// that hold no '.', '/' or '\' into a ".." or a separator (EBCDIC's 0x4B is
// '.', 0x61 '/'), and a zip carries the stored bytes too.  true when both
// are accepted, `out` then the decoded path; otherwise false with why.
CV_API bool map_entry_path(std::string_view stored,
                           const std::function<std::string(std::string_view)>& to_utf8,
                           MappedPath& out, Error& why);

// Where an entry's EAs go on Linux.
enum class EaNamespace {
    user,  // "user.NAME": what Samba serves to its clients as EAs
    os2,   // "os2.NAME": where Linux's JFS keeps native OS/2 EAs, for a
           // volume that OS/2 boots too (other file systems refuse it)
    none,  // not set at all
};

// The extended attribute an EA becomes in `space` (user or os2): its name,
// prefix included, in `xname`.  False with `why` set when no attribute can
// carry it: a name one of our records takes (is_record_name; EPERM), one
// too long for Linux with its prefix (more than XATTR_NAME_MAX bytes;
// ENAMETOOLONG), or flags that a flag-record line cannot hold because the
// name has a line feed (EINVAL).  Unpacking and the mount both ask here.
CV_API bool ea_xattr_name(EaNamespace space, const Fea2View& ea, std::string& xname, Error& why);

struct CV_API ExtractOptions {
    // Directories named in another ASCII case than on disk are the ones on
    // disk, as on OS/2: a component that does not exist as written but
    // matches existing directories ignoring case names the first of them in
    // byte order.  A file's own name is always made as written.
    bool match_case_insensitively = true;
    // Make missing parent directories (as tar and unzip do); otherwise a
    // missing parent fails the entry, as the original unpacker did.
    bool make_parents = false;
    // A file entry replaces whatever non-directory stands at its path (a
    // link there is removed, never followed; a file with other names is not
    // cut: a new one takes its place).  false: the entry fails with EEXIST
    // and what stands there is left as it is.
    bool replace_existing = true;
    // The EAs' namespace.  The flag record and the attribute word stay in
    // "user." whatever this says.
    EaNamespace ea_namespace = EaNamespace::user;
    // Keep the EAs' flag bytes in the flag record.  false: no record is
    // written, and an EA set anew loses its line in a record that stands
    // there already, so that the record never names a flag the EA lacks.
    bool flag_record = true;
};

class EntryHandle;

// The folder entries are unpacked into, opened once.  Not thread-safe: one
// thread at a time per root (roots on different threads are independent).
//
// Work done per entry: one resolution of its path beneath the folder (one
// openat2 call); each folder is listed at most once per run, and only when a
// name in it must be matched ignoring case; nothing grows with the size of a
// folder or the number of entries already made.
class CV_API ExtractRoot {
  public:
    // Opens the folder at `path` (relative to the current folder).  nullptr
    // with `why` set when it cannot be opened.
    static std::unique_ptr<ExtractRoot> open(const std::string& path, ExtractOptions options,
                                             Error& why);
    virtual ~ExtractRoot() = default;

    // Refuse to replace the file with this device and inode (the packed file
    // being read), as an entry of its name would.
    virtual void protect(dev_t dev, ino_t ino) = 0;

    // A file entry: a new file, open for writing, that takes the path when
    // its handle is closed.  Where nothing stands at the path it is made
    // there at once; where a file stands (and ExtractOptions::replace_existing
    // allows), it is made under a name of our own in the same folder and
    // renamed over the old file on close, so that the old file stays as it
    // was until the new one is complete, and stays for good if the new one
    // is discarded.  With `name_on_close` it is always made so, and its
    // handle's rename_on_close can still choose its name.  A directory at the
    // path fails the entry (at once, or on close).
    virtual std::unique_ptr<EntryHandle> create_file(const MappedPath& path, Error& why,
                                                     bool name_on_close = false) = 0;
    // A directory entry: makes the directory, or takes the one standing there
    // (`existed` then says so), opened beneath its parent without following
    // a link at its own name.  Anything else standing there fails it (EEXIST).
    virtual std::unique_ptr<EntryHandle> make_directory(const MappedPath& path, bool& existed,
                                                        Error& why) = 0;
    // Whatever regular file or directory stands at the path, for its
    // metadata; a link, device or pipe there is not opened.
    virtual std::unique_ptr<EntryHandle> open_existing(const MappedPath& path, Error& why) = 0;
    // The directory standing at the path, in one resolution, without
    // following a link at its own name; anything else there fails it.
    virtual std::unique_ptr<EntryHandle> open_directory(const MappedPath& path, Error& why) = 0;
};

// What a file or directory carries in OS/2 terms, as read back from disk.
// Stamps are FDATE and FTIME words in local time, held to 1980..2107.
struct CV_API Os2Status {
    std::uint16_t fdate_creation = 0, ftime_creation = 0;
    std::uint16_t fdate_access = 0, ftime_access = 0;
    std::uint16_t fdate_write = 0, ftime_write = 0;
    std::uint32_t size = 0, allocated = 0;  // clamped to 32 bits
    // The attribute word kept in user.DOSATTRIB, with its directory bit,
    // and a file's read-only bit, taken from what the file now is (read-only
    // when no write permission is left); without a kept word, just those.
    std::uint32_t attr = 0;
};

// One EA the file system would not keep.
struct CV_API EaRefusal {
    std::size_t index = 0;  // in the list given
    std::string name;
    Error why;
};

struct CV_API EaOutcome {
    std::vector<EaRefusal> refused;  // in list order; every other EA was kept
    // Set (err or reason) for a failure that concerns the list as a whole:
    // the flag bytes could not be recorded, or the entry can take no EA at
    // all (a directory we may not read); `refused` then holds only the EAs
    // refused one by one.
    Error whole;
    bool ok() const { return refused.empty() && whole.err == 0 && whole.reason.empty(); }
};

// One entry on disk, through the descriptor it was made or opened with.  The
// descriptor stays the entry's until close() (or destruction), whatever is
// renamed, linked or replaced at its path meanwhile.
class CV_API EntryHandle {
  public:
    virtual ~EntryHandle() = default;
    virtual bool is_directory() const = 0;
    // The descriptor, for reading what the entry holds (read_metadata).
    virtual int fd() const = 0;

    // File contents.  Bytes go at the given offset; ranges never written stay
    // holes (reading as zeros, taking no room).  set_size gives the file its
    // final length, so a hole at the end counts.
    virtual bool write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes,
                          Error& why) = 0;
    // Copies `size` bytes of the descriptor `from`, starting at `position`
    // (its own offset is not used or moved; it must be able to pread), to
    // the given offset: in the kernel (copy_file_range) where it can, else
    // read into a buffer and written in one write per megabyte (where the
    // kernel refuses: across file systems, or a kernel without it).  A
    // source that ends before `size` bytes fails with EIO, keeping what was
    // copied.
    virtual bool copy_from(std::uint64_t offset, int from, std::uint64_t position,
                           std::uint64_t size, Error& why) = 0;
    virtual bool set_size(std::uint64_t size, Error& why) = 0;

    // Sets each EA in one pass, in list order (an empty value removes the EA),
    // keeps their flag bytes, and says which were refused; the others are
    // kept.  Work is linear in the list, whatever is refused.
    virtual EaOutcome set_eas(std::span<const Fea2View> eas) = 0;
    // The whole 32-bit attribute word; the read-only bit also takes the write
    // permissions off a regular file.  Without user extended attributes, a
    // word the mode shows in full (read-only, directory) is no failure.
    virtual bool set_attributes(std::uint32_t attr, Error& why) = 0;
    // The last-write stamp (FDATE, FTIME words, local time).  A stamp that
    // names no real moment sets nothing and fails with err EINVAL and a
    // reason naming the stamp.
    virtual bool set_last_write(std::uint16_t fdate, std::uint16_t ftime, Error& why) = 0;
    virtual bool query(Os2Status& status, Error& why) = 0;

    // Extended attributes of the desktop's own ("user.xdg.comment", ...; see
    // eameta.h), each NAME beginning "user." and none of our records.
    virtual bool set_desktop_attribute(std::string_view name, std::string_view value,
                                       Error& why) = 0;
    // The name the entry has in the packed file (its last component as
    // stored), for an entry unpacked under another name: kept in
    // "user.cvunpack.name" for a packer to store it as it was.
    virtual bool set_stored_name(std::string_view stored, Error& why) = 0;

    // The entry's device and inode, as made or opened.
    virtual dev_t device() const = 0;
    virtual ino_t inode() const = 0;

    // For a new file: it will replace a file that stood at its path.
    virtual bool replaces() const = 0;
    // For a new file made with name_on_close: the last component it takes on
    // close, in place of its path's.
    virtual void rename_on_close(std::string name) = 0;
    // Finishes the entry; a new file is put in place (see create_file).  A
    // write error that shows only now is reported here; a new file that
    // cannot be put in place is removed, and what stood there stays.
    virtual bool close(Error& why) = 0;
    // Gives up a new file: it is removed, and what stood at its path before
    // stays as it was.  For anything else, the same as close.
    virtual void discard() = 0;
};

// Removes every new file of an EntryHandle not yet closed or discarded (and
// every PendingFile of packdisk.h not committed), for a program ending by a
// signal.  Safe to call from a signal handler.
CV_API void remove_pending_files();
// For a program's main: from now on SIGINT, SIGTERM, SIGHUP and SIGPIPE
// remove every pending file (remove_pending_files) before the program ends
// by them.
CV_API void remove_pending_files_on_signals();

// The other direction, for a packer: what a file or directory on disk carries
// as an OS/2 entry.  read_metadata sets the entry's kind, its EAs (user.*
// attributes other than our records and the desktop's own, sorted by name)
// with their flag bytes, the attribute word (as Os2Status::attr) and the
// modification time as a local stamp, held to 1980..2107; the name and size
// are the caller's.
struct CV_API MetadataNotes {
    std::vector<std::string> skipped;  // user.* names no EA can carry (name or value too long)
    bool time_clamped = false;         // the time lay outside 1980..2107
    // The last component's name as a packed file stored it, for a file
    // unpacked under another name (set_stored_name); empty otherwise.
    std::string stored_name;
};
CV_API bool read_metadata(int fd, EntryMeta& meta, MetadataNotes& notes, Error& why);

// For a program about to set many stamps: when TZ is unset, sets it to the
// zone file the C library would read anyway (/etc/localtime), so that every
// conversion of a local time does not look at that file again (with TZ
// unset, glibc's mktime stats it on every call).  Changes the process's
// environment: for a program's main, not for a library.
CV_API void settle_local_time_zone();

}  // namespace cv
