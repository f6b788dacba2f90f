/*
 * Turns an OS/2 path into a directory fd plus a final name, then opens, tests or creates the entry
 * through that pair. map_os2_path splits the string without touching the disk; resolve_os2_path
 * walks the components before the last, with match_component choosing the name on disk and
 * open_beneath opening it. The functions that open, test or create start from the resulting
 * ResolvedPath, which owns the fd and closes it when it goes out of scope. Failure text is kept
 * per thread by os2_fail and stays until the next failure replaces it; success does not clear it.
 */
#include "os2/pathmap.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cv {

namespace {

thread_local std::string last_reason = "no error";

bool is_ascii_alpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Folds A-Z only, so bytes above 0x7F must be identical to match.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
        if (x != y) return false;
    }
    return true;
}

bool is_directory_at(int dirfd, const char* name) {
    struct stat st;
    return fstatat(dirfd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// The name on disk for one component: itself if anything stands there under
// that exact name, else the first existing directory (in byte order, so the
// choice does not depend on the order the directory lists) that matches it
// ignoring ASCII case, else itself.
std::string match_component(int dirfd, const std::string& part) {
    struct stat st;
    // A dangling link counts as standing here, because the link itself is examined. On an error
    // other than ENOENT the name goes back unchanged, and the caller's own use of it meets the
    // error.
    if (fstatat(dirfd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return part;
    // dirfd may be an O_PATH descriptor, which cannot be listed, so the directory is opened again
    // for reading. closedir() below closes this new fd and leaves the caller's alone.
    int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return part;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return part;
    }
    std::string best;
    while (const dirent* e = readdir(dir)) {
        std::string_view name = e->d_name;
        if (!equal_ignoring_ascii_case(name, part)) continue;
        // Keeps the smallest name in byte order: for "docs", with directories "Docs" and "DOCS"
        // present, "DOCS" wins because 'O' sorts before 'o'.
        if (!best.empty() && name >= best) continue;
        // Some file systems report no type, and a link's type says nothing of its target, so both
        // cases need a stat that follows links. This only picks a name; open_beneath decides
        // whether the link may be followed.
        if (e->d_type == DT_DIR ||
            ((e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) && is_directory_at(dirfd, e->d_name)))
            best = name;
    }
    closedir(dir);
    return best.empty() ? part : best;
}

// Opens a directory named relative to the folder, following symbolic links
// only while they stay beneath it.  Where the kernel cannot check that, no
// symbolic link is followed at all.
int open_beneath(int rootfd, int parentfd, const std::string& prefix, const std::string& part) {
    // The whole prefix is resolved from rootfd, not just part from parentfd: a link a/b pointing
    // to ../c stays beneath the folder, but would count as an escape if a were the root.
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, rootfd, prefix.c_str(), &how, sizeof how);
    // Only ENOSYS leads to the fallback. Any other error is final, so a link the kernel refused is
    // not tried again by other means.
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    return openat(parentfd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

APIRET os2_fail(APIRET rc, const char* reason) {
    last_reason = reason;
    return rc;
}

APIRET os2_fail_errno(int err) {
    APIRET rc = ERROR_ACCESS_DENIED;
    switch (err) {
        case ENOENT:
            rc = ERROR_PATH_NOT_FOUND;
            break;
        case EEXIST:
            rc = ERROR_ALREADY_EXISTS;
            break;
        case ENAMETOOLONG:
            rc = ERROR_FILENAME_EXCED_RANGE;
            break;
        case ENOMEM:
            rc = ERROR_NOT_ENOUGH_MEMORY;
            break;
        case ENOSPC:
        case EIO:
        case EDQUOT:
            rc = ERROR_WRITE_FAULT;
            break;
        case ENOTSUP:
            rc = ERROR_EAS_NOT_SUPPORTED;
            break;
        case EINVAL:
            rc = ERROR_INVALID_PARAMETER;
            break;
        default:
            break;
    }
    return os2_fail(rc, std::strerror(err));
}

// The pointer is into this thread's string, so it holds only until the next failure recorded on
// the same thread.
const char* os2_last_reason() {
    return last_reason.c_str();
}

// For example, "C:\DOCS\.\A.TXT" sets both flags and gives the parts "DOCS" and "A.TXT". The parts
// are copies, so they outlive the local string that rest views.
const char* map_os2_path(std::string_view os2path, MappedPath& out) {
    out = MappedPath{};
    std::string path(os2path);
    std::replace(path.begin(), path.end(), '\\', '/');
    std::string_view rest = path;
    if (rest.size() >= 2 && is_ascii_alpha(rest[0]) && rest[1] == ':') {
        out.stripped_drive = true;
        rest.remove_prefix(2);
    }
    if (!rest.empty() && rest[0] == '/') {
        out.stripped_root = true;
        rest.remove_prefix(rest.find_first_not_of('/') == std::string_view::npos
                               ? rest.size()
                               : rest.find_first_not_of('/'));
    }
    while (!rest.empty()) {
        size_t end = rest.find('/');
        std::string_view part = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") return "path has a '..' component";
        out.parts.emplace_back(part);
    }
    if (out.parts.empty()) return "path names no file";
    return nullptr;
}

ResolvedPath::~ResolvedPath() {
    if (dirfd_ >= 0) close(dirfd_);
}

// out should be freshly constructed: its dirfd_ is overwritten without closing an earlier one.
APIRET resolve_os2_path(PCSZ os2path, ResolvedPath& out, bool match_final) {
    MappedPath mapped;
    if (const char* why = map_os2_path(os2path, mapped)) return os2_fail(ERROR_ACCESS_DENIED, why);

    int rootfd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootfd < 0) return os2_fail_errno(errno);
    int cur = rootfd;
    std::string prefix;
    for (size_t i = 0; i + 1 < mapped.parts.size(); i++) {
        std::string part = match_component(cur, mapped.parts[i]);
        prefix += part;
        int next = open_beneath(rootfd, cur, prefix, part);
        // Saved at once, since the close() calls below may change errno.
        int err = errno;
        if (cur != rootfd) close(cur);
        if (next < 0) {
            close(rootfd);
            // EXDEV is the kernel's answer to leaving the folder. ELOOP and ENOTDIR can also come
            // from a refused link, but ENOTDIR comes from a plain file in mid-path too, so the
            // entry itself is checked before a link is blamed.
            if (err == EXDEV || err == ELOOP || err == ENOTDIR) {
                struct stat st;
                bool is_link = fstatat(AT_FDCWD, prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                               S_ISLNK(st.st_mode);
                if (err == EXDEV || is_link)
                    return os2_fail(ERROR_ACCESS_DENIED,
                                    "path leaves the folder through a symbolic link");
            }
            return os2_fail_errno(err);
        }
        cur = next;
        prefix += '/';
    }
    // With a single component cur is still rootfd, and that fd itself passes to out.
    if (cur != rootfd) close(rootfd);
    out.dirfd_ = cur;
    out.name_ = match_final ? match_component(cur, mapped.parts.back()) : mapped.parts.back();
    return NO_ERROR;
}

int open_existing(PCSZ os2path, APIRET& rc) {
    ResolvedPath where;
    rc = resolve_os2_path(os2path, where);
    if (rc != NO_ERROR) return -1;
    struct stat st;
    if (fstatat(where.dirfd(), where.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        rc = os2_fail_errno(errno);
        return -1;
    }
    // Checked before opening, because merely opening a device can have effects. O_NONBLOCK keeps
    // the open from waiting on a pipe that took the entry's place after the check.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        rc = os2_fail(ERROR_ACCESS_DENIED, "not a regular file or directory");
        return -1;
    }
    int fd = openat(where.dirfd(), where.name().c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) rc = os2_fail_errno(errno);
    return fd;
}

bool is_existing_directory(PCSZ os2path) {
    ResolvedPath where;
    if (resolve_os2_path(os2path, where) != NO_ERROR) return false;
    struct stat st;
    return fstatat(where.dirfd(), where.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(st.st_mode);
}

std::FILE* create_output_file(PCSZ os2path) {
    // A file's own name is made as written: only directories are matched
    // ignoring case, and a new name need not be looked for in its folder.
    ResolvedPath where;
    if (resolve_os2_path(os2path, where, false) != NO_ERROR) return nullptr;
    const int dirfd = where.dirfd();
    const char* name = where.name().c_str();
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) {
            os2_fail(ERROR_ACCESS_DENIED, "a directory of that name exists");
            return nullptr;
        }
        // Replace, never write through: a link's target or a file's other
        // names keep what they hold.
        if (unlinkat(dirfd, name, 0) != 0) {
            os2_fail_errno(errno);
            return nullptr;
        }
    }
    // O_EXCL makes the open fail if something has appeared under the name since the unlink,
    // instead of writing into it. The umask still reduces the 0666.
    int fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        os2_fail_errno(errno);
        return nullptr;
    }
    std::FILE* f = fdopen(fd, "wb");
    if (f == nullptr) {
        // The reason is recorded before close() can alter errno. On success the stream owns fd,
        // and fclose() releases it.
        os2_fail_errno(errno);
        close(fd);
    }
    return f;
}

}  // namespace cv
