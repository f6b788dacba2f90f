// Files an entry made and has not yet put in place, and how they get there.
//
// A file that replaces another is written under a temporary name in the same
// folder and renamed over the old one only once it is complete: until then
// the old file stands as it was, and if the run fails, is interrupted or
// finds the new file damaged, it stays.  A file made where nothing stood is
// written in place; if it fails it is removed.  Either way every such file is
// listed in a fixed table, so that a signal handler can remove what is not
// yet in place (remove_pending_files).
//
// Both the rename and the removal find the folder again beneath the root, as
// every resolution here does, and act only if the name there still holds our
// file (the device and inode of the descriptor we wrote it through): if
// another process moved the folder away, or took the name over, nothing is
// renamed or removed, and nothing outside the root is ever reached.  The
// table's entries keep the path and the descriptor in fixed storage, and the
// handler works with system calls only.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "disk/disk.h"

namespace cv::disk {

namespace {

constexpr int kSlots = 64;
constexpr std::size_t kMaxFolder = 4096;
constexpr std::size_t kMaxName = 256;

// 0: free; 1: being filled in; 2: names a file to remove.
struct Slot {
    std::atomic<int> state{0};
    int rootfd = -1;
    bool have_openat2 = true;
    char folder[kMaxFolder];
    char name[kMaxName];
    int fd = -1;  // the file's, open while the slot is in use
};
Slot slots[kSlots];

// The table entry for a placement, or -1 when it does not fit (then only a
// signal would leave its file behind).
int take_slot(const Placement& p) {
    if (p.folder.size() >= kMaxFolder || p.name.size() >= kMaxName) return -1;
    for (int i = 0; i < kSlots; i++) {
        int expected = 0;
        if (slots[i].state.compare_exchange_strong(expected, 1)) {
            Slot& s = slots[i];
            s.rootfd = p.root->fd;
            s.have_openat2 = p.root->have_openat2 && !without_openat2();
            std::memcpy(s.folder, p.folder.c_str(), p.folder.size() + 1);
            std::memcpy(s.name, p.name.c_str(), p.name.size() + 1);
            s.fd = p.fd;
            s.state = 2;
            return i;
        }
    }
    return -1;
}

void release_slot(int& slot) {
    if (slot >= 0) slots[slot].state = 0;
    slot = -1;
}

// Whether `name` in the folder `dir` is the file open as `fd`.
bool holds(int dir, const char* name, int fd) {
    struct stat ours, there;
    return fstat(fd, &ours) == 0 && fstatat(dir, name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           ours.st_dev == there.st_dev && ours.st_ino == there.st_ino;
}

// Removes `name` in the folder if it is still the file open as `fd`.
// System calls only: safe in a signal handler.
void remove_ours(int rootfd, bool have_openat2, const char* folder, const char* name, int fd) {
    const int dir = open_folder_beneath(rootfd, have_openat2, folder);
    if (dir < 0) return;
    if (holds(dir, name, fd)) unlinkat(dir, name, 0);
    if (dir != rootfd) close(dir);
}

}  // namespace

RootRef::~RootRef() {
    if (fd >= 0) close(fd);
}

long sys_openat2(int dirfd, const char* path, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

int open_folder_beneath(int rootfd, bool have_openat2, const char* folder) {
    if (folder[0] == '\0') return rootfd;
    if (have_openat2) return static_cast<int>(sys_openat2(rootfd, folder, O_PATH | O_DIRECTORY, 0));
    // One component at a time, following no link at all, in a buffer of our
    // own: no allocation.
    char part[kMaxName];
    int cur = rootfd;
    const char* at = folder;
    while (*at != '\0') {
        std::size_t n = 0;
        while (at[n] != '\0' && at[n] != '/') n++;
        if (n >= sizeof part) {
            if (cur != rootfd) close(cur);
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(part, at, n);
        part[n] = '\0';
        const int next = openat(cur, part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int saved = errno;
        if (cur != rootfd) close(cur);
        errno = saved;
        if (next < 0) return -1;
        cur = next;
        at += n;
        if (*at == '/') at++;
    }
    return cur;
}

int make_temporary_file(int dirfd, std::string& name) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; attempt++) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        char text[64];
        std::snprintf(text, sizeof text, ".cvunpack-%d-%x%lx", static_cast<int>(getpid()),
                      counter.fetch_add(1), static_cast<unsigned long>(now.tv_nsec) & 0xFFFFF);
        const int fd =
            openat(dirfd, text, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            name = text;
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

void Placement::track() {
    slot = take_slot(*this);
}

bool Placement::commit(Error& why) {
    if (name == final_name) {
        release_slot(slot);
        return true;
    }
    const RootRef& r = *root;
    const int dir = open_folder_beneath(r.fd, r.have_openat2 && !without_openat2(), folder.c_str());
    if (dir < 0) {
        why = system_error(errno);
        return false;
    }
    const auto done = [&](bool ok) {
        if (ok) {
            name = final_name;
            release_slot(slot);
        } else if (holds(dir, name.c_str(), fd)) {
            unlinkat(dir, name.c_str(), 0);
            release_slot(slot);
            name.clear();
        }
        if (dir != r.fd) close(dir);
        return ok;
    };
    if (!holds(dir, name.c_str(), fd)) {
        why = refusal(EXDEV, "the file was moved away while it was written");
        return done(false);
    }
    struct stat st;
    if (fstatat(dir, final_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) {
            why = refusal(EISDIR, "a directory of that name exists");
            return done(false);
        }
        for (const auto& [pdev, pino] : r.protect)
            if (st.st_dev == pdev && st.st_ino == pino) {
                why = refusal(EPERM, "that is the packed file being read");
                return done(false);
            }
        if (!r.replace_existing) {
            why = system_error(EEXIST);
            return done(false);
        }
    } else if (errno != ENOENT) {
        why = system_error(errno);
        return done(false);
    }
    // A link or a file with other names at the final name is replaced as a
    // name: nothing is ever written through it.
    if (renameat(dir, name.c_str(), dir, final_name.c_str()) != 0) {
        why = system_error(errno);
        return done(false);
    }
    return done(true);
}

bool Placement::replaces() const {
    if (root == nullptr || name.empty() || name == final_name) return false;
    const int dir =
        open_folder_beneath(root->fd, root->have_openat2 && !without_openat2(), folder.c_str());
    if (dir < 0) return false;
    struct stat st;
    const bool taken =
        fstatat(dir, final_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode);
    if (dir != root->fd) close(dir);
    return taken;
}

void Placement::discard() {
    if (root == nullptr || name.empty()) return;
    remove_ours(root->fd, root->have_openat2 && !without_openat2(), folder.c_str(), name.c_str(),
                fd);
    release_slot(slot);
    name.clear();
}

Placement::~Placement() {
    release_slot(slot);
}

void remove_placed_files() {
    for (Slot& s : slots)
        if (s.state.load() == 2) remove_ours(s.rootfd, s.have_openat2, s.folder, s.name, s.fd);
}

}  // namespace cv::disk
