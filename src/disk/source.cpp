// Reading a tree for a packer, and writing its archive beside the final name.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "cv/packdisk.h"
#include "disk/disk.h"

namespace cv {

namespace {

// Only the type bits count, so FIFOs, sockets and devices all become other. open_at applies this
// to the name and again to the opened descriptor, and compares the two answers.
SourceKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return SourceKind::file;
    if (S_ISDIR(mode)) return SourceKind::directory;
    if (S_ISLNK(mode)) return SourceKind::symlink;
    return SourceKind::other;
}

// Temporary names of uncommitted files, for a signal handler to remove.  A
// fixed table: a handler may not allocate.
constexpr int kMaxPending = 8;
// The size includes the terminating zero, so the longest path recorded is 4095 bytes.
constexpr std::size_t kMaxPendingPath = 4096;
char pending_paths[kMaxPending][kMaxPendingPath];
std::atomic<bool> pending_used[kMaxPending];

// The compare-exchange claims a free slot, so two threads cannot take the same one. With a longer
// path, or all slots taken, nothing is recorded, and removal is left to the PendingFile
// destructor.
void remember_pending(const std::string& path) {
    if (path.size() >= kMaxPendingPath) return;
    for (int i = 0; i < kMaxPending; i++) {
        bool expected = false;
        if (pending_used[i].compare_exchange_strong(expected, true)) {
            std::memcpy(pending_paths[i], path.c_str(), path.size() + 1);
            return;
        }
    }
}

// Called after the temporary name has been unlinked or renamed, so a signal in between finds an
// entry whose unlink just fails. The flag alone is cleared; the old text stays until the slot is
// claimed again.
void forget_pending(const std::string& path) {
    for (int i = 0; i < kMaxPending; i++)
        if (pending_used[i] && path == pending_paths[i]) pending_used[i] = false;
}

}  // namespace

void remove_pending_files() {
    for (int i = 0; i < kMaxPending; i++)
        if (pending_used[i]) unlink(pending_paths[i]);
    disk::remove_placed_files();
}

namespace {

extern "C" void remove_and_end(int sig) {
    remove_pending_files();
    // Restoring the default action and raising the signal again ends the process by that signal,
    // which its parent can see in the wait status.
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void remove_pending_files_on_signals() {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, remove_and_end);
}

Source::~Source() {
    if (fd_ >= 0) close(fd_);
}

std::unique_ptr<Source> Source::open(const std::string& path, bool follow_links, Error& why,
                                     const Source* from) {
    // Checked before fd_ is used, because a Source that is a link or of kind other has no
    // descriptor to resolve against.
    if (from != nullptr && from->kind_ != SourceKind::directory) {
        why = system_error(ENOTDIR);
        return nullptr;
    }
    return open_at(from != nullptr ? from->fd_ : AT_FDCWD, path, follow_links, why);
}

std::unique_ptr<Source> Source::open_child(const std::string& name, bool follow_links,
                                           Error& why) const {
    // Exactly one path component is accepted: "a/b" could pass through a link in the middle, and
    // ".." would leave the folder.
    if (kind_ != SourceKind::directory || name.empty() || name.find('/') != std::string::npos ||
        name == "." || name == "..") {
        why = {EINVAL, "not a name in this folder"};
        return nullptr;
    }
    return open_at(fd_, name, follow_links, why);
}

// Looks at the name, opens it, then looks at the descriptor, so that st_ describes what was really
// opened. Null means a system call failed; links and other kinds come back as a Source without a
// descriptor.
std::unique_ptr<Source> Source::open_at(int dirfd, const std::string& name, bool follow,
                                        Error& why) {
    std::unique_ptr<Source> s(new Source);
    if (fstatat(dirfd, name.c_str(), &s->st_, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        why = system_error(errno);
        return nullptr;
    }
    s->kind_ = kind_of(s->st_.st_mode);
    if (s->kind_ == SourceKind::symlink || s->kind_ == SourceKind::other) return s;
    // O_NONBLOCK: if a FIFO took the name's place since the look, the open
    // does not wait for a writer; the check below then leaves it unread.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW) |
                      (s->kind_ == SourceKind::directory ? O_DIRECTORY : 0);
    const int fd = openat(dirfd, name.c_str(), flags);
    if (fd < 0) {
        // A link replaced a regular file after the look: O_NOFOLLOW makes the open fail with
        // ELOOP, and the entry is reported as a link instead of an error.
        if (errno == ELOOP && !follow) {
            s->kind_ = SourceKind::symlink;
            return s;
        }
        why = system_error(errno);
        return nullptr;
    }
    struct stat now;
    if (fstat(fd, &now) != 0) {
        why = system_error(errno);
        close(fd);
        return nullptr;
    }
    if (kind_of(now.st_mode) != s->kind_) {
        // Something else took the name meanwhile: looked at, never read.
        close(fd);
        s->st_ = now;
        s->kind_ = SourceKind::other;
        return s;
    }
    // The flag was wanted for the open alone; later reads use ordinary blocking mode.
    if (s->kind_ == SourceKind::file) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    s->st_ = now;
    s->fd_ = fd;
    return s;
}

bool Source::list(std::vector<std::string>& names, Error& why) const {
    names.clear();
    if (kind_ != SourceKind::directory) {
        why = system_error(ENOTDIR);
        return false;
    }
    // A fresh descriptor, since closedir closes the one it is given and a duplicate would share
    // its read position. fd_ thus stays usable for open_child and for another listing.
    const int listfd = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = listfd >= 0 ? fdopendir(listfd) : nullptr;
    if (d == nullptr) {
        why = system_error(errno);
        if (listfd >= 0) close(listfd);
        return false;
    }
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared again before each call because storing a name may change it.
    errno = 0;
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
        errno = 0;
    }
    const int err = errno;
    closedir(d);
    if (err != 0) {
        why = system_error(err);
        return false;
    }
    // Byte order makes the result independent of the order in which the file system returns names.
    std::sort(names.begin(), names.end());
    return true;
}

// May return fewer bytes than asked for; 0 means end of file when the span is not empty.
long Source::read(std::span<std::uint8_t> bytes, Error& why) const {
    for (;;) {
        const ssize_t n = ::read(fd_, bytes.data(), bytes.size());
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        why = system_error(errno);
        return -1;
    }
}

int open_scratch_file(Error& why) {
    const char* env = std::getenv("TMPDIR");
    const std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = dir + "/cvpack.XXXXXX";
    // Tried whatever error the unnamed open gave, and only this call's error is reported. mkostemp
    // replaces the X's in place, so name then holds the real path to unlink.
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        why = system_error(errno);
        return -1;
    }
    unlink(name.c_str());
    return fd;
}

// Appends to lines without clearing it, and adds nothing if reading fails. Empty lines are dropped
// and one trailing carriage return is removed: "a\r\n\r\nb" gives "a" and "b", the last needing no
// newline.
bool read_lines(const std::string& path, std::vector<std::string>& lines, Error& why) {
    const int fd = path == "-" ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        why = system_error(errno);
        return false;
    }
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    const int err = n < 0 ? errno : 0;
    if (fd != 0) close(fd);
    if (err != 0) {
        why = system_error(err);
        return false;
    }
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(std::move(line));
        start = end + 1;
    }
    return true;
}

int open_archive(const std::string& path, Error& why) {
    // A duplicate lets the caller close the result without closing standard input; the minimum of
    // 3 keeps it off the standard stream numbers.
    const int fd = path == "-" ? fcntl(0, F_DUPFD_CLOEXEC, 3)
                               : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        why = system_error(errno);
        return -1;
    }
    struct stat st;
    // Opening a folder read-only succeeds, so it has to be refused here rather than at the first
    // read.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        why = system_error(EISDIR);
        return -1;
    }
    return fd;
}

bool make_folder(const std::string& path, Error& why) {
    if (mkdir(path.c_str(), 0777) == 0) return true;
    const int err = errno;
    struct stat st;
    // Trying mkdir first means a folder that another process makes meanwhile is no error. stat
    // follows links, so a link to a folder is accepted too.
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    why = system_error(err == EEXIST ? ENOTDIR : err);
    return false;
}

bool make_folders(const std::string& path, Error& why) {
    // Each folder of the path in turn, as mkdir -p makes them; the path is
    // the user's own, so links in it are followed.
    for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        // For "a/b/c" the heads are "a", "a/b" and "a/b/c". The search starts at index 1, so a
        // leading slash is not taken as a folder of its own.
        const std::string head = path.substr(0, at);
        if (!head.empty() && !make_folder(head, why)) return false;
        if (at == std::string::npos) return true;
    }
}

std::unique_ptr<PendingFile> PendingFile::create(const std::string& final_path, Error& why) {
    struct stat st;
    // Refused early, because the rename would otherwise fail only after the whole archive was
    // written.
    if (stat(final_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        why = system_error(EISDIR);
        return nullptr;
    }
    const std::size_t slash = final_path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : final_path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? final_path : final_path.substr(slash + 1);
    std::unique_ptr<PendingFile> p(new PendingFile);
    p->final_ = final_path;
    // The temporary file shares the final folder because rename cannot cross file systems:
    // "out/a.cv" is written as "out/.a.cv." plus six chosen characters.
    p->temp_ = dir + "." + base + ".XXXXXX";
    p->fd_ = mkostemp(p->temp_.data(), O_CLOEXEC);
    if (p->fd_ < 0) {
        why = system_error(errno);
        return nullptr;
    }
    remember_pending(p->temp_);
    // mkstemp makes the file 0600; an archive gets the mode a new file would.
    const mode_t mask = umask(0);
    // umask can only be read by setting it, so the old value is put back at once. With a mask of
    // 022 the file gets 0644.
    umask(mask);
    fchmod(p->fd_, 0666 & ~mask);
    fstat(p->fd_, &p->st_);
    return p;
}

PendingFile::~PendingFile() {
    if (fd_ >= 0) close(fd_);
    if (!done_) {
        unlink(temp_.c_str());
        forget_pending(temp_);
    }
}

// Expects bytes written in order from offset 0, since the range is computed from the totals. After
// reports of 5 and 4 MiB, the second passes the 8 MiB threshold and hands over all 9.
void PendingFile::wrote(std::uint64_t bytes) {
    constexpr std::uint64_t kWriteOutEvery = std::uint64_t{8} << 20;
    written_ += bytes;
    if (written_ - handed_ < kWriteOutEvery) return;
    // Only a start, which does not wait for the disk; where the file system
    // has no such call, commit's fsync does it all.
    sync_file_range(fd_, static_cast<off_t>(handed_), static_cast<off_t>(written_ - handed_),
                    SYNC_FILE_RANGE_WRITE);
    handed_ = written_;
}

// Data is synced before the rename, so the final name does not appear ahead of its contents. On
// failure done_ stays false: the destructor removes the temporary file, and any older file at the
// final name is untouched.
bool PendingFile::commit(Error& why) {
    // fsync fails with EINVAL where the file cannot be synced (a pipe's
    // place, some file systems); that is no reason to lose the archive.
    if (fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
        why = system_error(errno);
        return false;
    }
    const int fd = fd_;
    // Cleared before the close so that the destructor cannot close the same number again, even
    // when close reports an error.
    fd_ = -1;
    if (close(fd) != 0) {
        why = system_error(errno);
        return false;
    }
    if (rename(temp_.c_str(), final_.c_str()) != 0) {
        why = system_error(errno);
        return false;
    }
    done_ = true;
    forget_pending(temp_);
    return true;
}

}  // namespace cv
