// The disk layer's side for a packer: files and trees opened to be read, one
// descriptor each, and a new file written beside its final name and put there
// only when complete.  With read_metadata (extract.h) this is everything a
// packer touches on disk.
//
// Safety contract: a source is opened without following a symbolic link at
// its own name unless asked to (components before it are the caller's to
// choose), and nothing but regular files and directories is ever opened: a
// device, FIFO or socket is only looked at (lstat), never opened, so reading
// a tree cannot block on a pipe or act on a device.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cv/api.h"
#include "cv/extract.h"

namespace cv {

enum class SourceKind { file, directory, symlink, other };

// A file or directory to pack, or what stands at a name that is neither.
class CV_API Source {
  public:
    // The path as given: absolute, or relative to the directory `from` (the
    // current folder when null).
    static std::unique_ptr<Source> open(const std::string& path, bool follow_links, Error& why,
                                        const Source* from = nullptr);
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // A name inside this directory, opened beneath its descriptor.
    std::unique_ptr<Source> open_child(const std::string& name, bool follow_links,
                                       Error& why) const;
    // The names in this directory, sorted bytewise, without "." and "..".
    bool list(std::vector<std::string>& names, Error& why) const;
    // Reads up to bytes.size() bytes from the current position; 0 at the end.
    // -1 on an error.
    long read(std::span<std::uint8_t> bytes, Error& why) const;

    SourceKind kind() const { return kind_; }
    const struct stat& status() const { return st_; }
    // Open for reading (files and directories); -1 for the other kinds.
    int fd() const { return fd_; }

  private:
    Source() = default;
    static std::unique_ptr<Source> open_at(int dirfd, const std::string& name, bool follow,
                                           Error& why);
    SourceKind kind_ = SourceKind::other;
    struct stat st_ {};
    int fd_ = -1;
};

// A file's contents for an entry whose header promised `size` bytes: read
// from the source's position and handed to `write` in pieces, exactly `size`
// bytes in all.  A source that ends sooner (or cannot be read on) is padded
// with zeros to that size, one that goes on is cut there, and `problem` then
// says so in words (empty when the source held exactly `size` bytes).
// `progress`, when given, is told the bytes of each piece read.  false only
// when `write` returns false.
CV_API bool copy_contents(const Source& s, std::uint64_t size,
                          const std::function<bool(std::span<const std::uint8_t>)>& write,
                          std::string& problem,
                          const std::function<void(std::uint64_t)>& progress = {});

// A new file that appears under its final name only when complete: written
// to a temporary file beside it, renamed over it by commit(), removed if the
// object goes without a commit (and by remove_pending_files()).
class CV_API PendingFile {
  public:
    static std::unique_ptr<PendingFile> create(const std::string& final_path, Error& why);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    int fd() const { return fd_; }
    const struct stat& status() const { return st_; }
    // Tells the file that `bytes` more were written to its descriptor, in
    // order from its start.  Every few megabytes the kernel is asked to
    // start writing out what came so far, so that commit() waits for the
    // last of the file only, not for all of it.
    void wrote(std::uint64_t bytes);
    // Flushes, closes and renames into place.
    bool commit(Error& why);

  private:
    PendingFile() = default;
    std::string final_, temp_;
    int fd_ = -1;
    struct stat st_ {};
    std::uint64_t written_ = 0, handed_ = 0;  // bytes written, and given to the kernel to write out
    bool done_ = false;
};

// A file without a name for data that waits to be written elsewhere, in
// $TMPDIR (else /tmp): open for reading and writing, gone once closed, so
// nothing is left behind whatever ends the program.  -1 with `why` set when
// none can be made.
CV_API int open_scratch_file(Error& why);

// The lines of a text file ("-": standard input), without their line ends
// (LF, or CR LF); empty lines are left out.
CV_API bool read_lines(const std::string& path, std::vector<std::string>& lines, Error& why);

// Opens a packed file to read ("-": a duplicate of standard input).  A
// directory is refused (EISDIR).  The caller closes the descriptor.
CV_API int open_archive(const std::string& path, Error& why);

// Makes the one folder at `path` if it is missing (its parent must exist);
// an existing directory there is fine, anything else is not.
CV_API bool make_folder(const std::string& path, Error& why);
// Makes every missing folder of the path, as mkdir -p does.
CV_API bool make_folders(const std::string& path, Error& why);

}  // namespace cv
