/*
 * Gives each run a throwaway folder, runs the unpacker there inside this process, and judges
 * afterwards whether something other than work/ was altered. The Sandbox constructor stores text
 * snapshots of the top folder and of outside/, and outside_changes takes new ones to compare with
 * them. run_in_process writes the packed file, redirects descriptors 1 and 2, changes folder,
 * calls the program, puts all of that back and only then looks for a fault. The current folder and
 * the standard descriptors belong to the whole process, so two such runs must not overlap.
 */
#include "sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "cvunpack/run.h"

namespace fs = std::filesystem;

namespace cvtest {

namespace {

// Serves as both the name and the contents of the file in outside/.
constexpr char kSentinel[] = "sentinel";

// What read_xattrs does, over a listing and a reading call: names and values
// asked for their size first, and asked again when they grew in between.
template <class List, class Get>
bool read_xattrs_with(List list, Get get, Xattrs& out, std::string_view prefix) {
    std::string names;
    for (;;) {
        const ssize_t n = list(nullptr, 0);
        if (n < 0) return false;
        names.resize(static_cast<std::size_t>(n));
        const ssize_t got = list(names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            break;
        }
        // ERANGE means the list grew after its size was asked, so both calls are made again;
        // another error returns with `out` untouched.
        if (errno != ERANGE) return false;
    }
    out.clear();
    // The list is names back to back, each ended by a zero byte: in "user.a\0user.b\0" the second
    // name starts at 0 + 6 + 1 = 7.
    for (std::size_t at = 0; at < names.size();) {
        const std::string name = names.c_str() + at;
        at += name.size() + 1;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        std::string value;
        for (;;) {
            const ssize_t n = get(name.c_str(), nullptr, 0);
            if (n < 0) break;  // gone since it was listed
            value.resize(static_cast<std::size_t>(n));
            const ssize_t got = get(name.c_str(), value.data(), value.size());
            if (got >= 0) {
                // The value may have shrunk since its size was asked, so only the bytes really
                // read are kept.
                value.resize(static_cast<std::size_t>(got));
                out[name] = value;
                break;
            }
            if (errno != ERANGE) break;
        }
    }
    return true;
}

// Removes everything inside the open directory.  Links are removed, never
// followed; directories are opened up first, since entries may have made
// them read-only.
void empty_dir(int dirfd) {
    // closedir closes the descriptor given to fdopendir, so a duplicate goes in and the caller's
    // stays usable. The two share one read position, so `dirfd` must be freshly opened or entries
    // would be skipped.
    const int listfd = dup(dirfd);
    DIR* d = fdopendir(listfd);
    if (d == nullptr) {
        close(listfd);
        return;
    }
    // Names are collected before the first removal, since readdir does not promise what it returns
    // once entries disappear under it.
    std::vector<std::string> names;
    while (const dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(d);
    for (const auto& name : names) {
        struct stat st;
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const int sub =
                openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                // Entries cannot be unlinked from a folder without write and search permission.
                fchmod(sub, 0700);
                empty_dir(sub);
                close(sub);
            }
            // AT_REMOVEDIR works only on an empty folder, so it has to come after the recursion.
            unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
        } else {
            unlinkat(dirfd, name.c_str(), 0);
        }
    }
}

void empty_and_remove(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        fchmod(fd, 0700);
        empty_dir(fd);
        close(fd);
        rmdir(path.c_str());
    } else {
        // With O_DIRECTORY and O_NOFOLLOW the open fails on a plain file or a link, which is then
        // unlinked itself.
        unlink(path.c_str());
    }
}

// Every entry of the folder with its type, inode, mode, size, modification
// time and extended attributes, sorted.  Of work/ only its type and inode
// count (a run may do as it likes inside it), and input.cvp is left out.
std::vector<std::string> snapshot(const std::string& dir) {
    std::vector<std::string> lines;
    DIR* d = opendir(dir.c_str());
    // The failure becomes a line of its own, so it differs from a snapshot that could be taken.
    if (d == nullptr) return {"<cannot list " + dir + ">"};
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == "input.cvp") continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // The name comes first and ends at a space, which outside_changes relies on to pick it
        // out. For work/ the line stops after the type and inode, as in "work 16384 812", because
        // unpacking into it alters its times.
        std::string line =
            name + " " + std::to_string(st.st_mode & S_IFMT) + " " + std::to_string(st.st_ino);
        if (name != "work") {
            Xattrs xattrs;
            std::string attrs = read_xattrs(dir + "/" + name, xattrs) ? "" : "<unlisted>";
            for (const auto& [n, v] : xattrs) attrs += n + "=" + v + ";";
            line += " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                    std::to_string(st.st_nlink) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec) + " [" + attrs + "]";
        }
        lines.push_back(line);
    }
    closedir(d);
    // readdir gives no fixed order, and the snapshots are compared line by line.
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the six X's, so it needs a writable string, which then
    // holds the real path.
    std::string tmpl = (fs::temp_directory_path() / "cvtest-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    empty_and_remove(path_);
}

Sandbox::Sandbox() {
    fs::create_directory(work);
    fs::create_directory(outside);
    // sizeof counts the closing zero byte, so 9 - 1 = 8 bytes are written.
    write_file(outside + "/" + kSentinel, Bytes(kSentinel, kSentinel + sizeof kSentinel - 1));
    // Snapshots come last: creating the folders or the sentinel after them would show up as a
    // change.
    before_top_ = snapshot(top.path());
    before_outside_ = snapshot(outside);
}

void Sandbox::fresh_work() const {
    // The folder is emptied rather than made anew, because its inode is part of the stored
    // snapshot and a new one would count as a change.
    const int fd = open(work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("work/ is gone");
    fchmod(fd, 0755);
    empty_dir(fd);
    close(fd);
}

std::string Sandbox::outside_changes(const std::vector<std::string>& also) const {
    std::vector<std::string> now = snapshot(top.path());
    // Names in `also` are dropped from the new snapshot only, so they must be absent when the
    // Sandbox is built; one that was already there would then seem to have vanished. The name is
    // cut at the first space, so names holding a space cannot be matched.
    std::erase_if(now, [&](const std::string& line) {
        const std::string name = line.substr(0, line.find(' '));
        return std::find(also.begin(), also.end(), name) != also.end();
    });
    if (now != before_top_) return "something appeared or changed beside the folder";
    if (snapshot(outside) != before_outside_) return "something outside the folder changed";
    // Compares the contents too, which the snapshots do not record.
    if (read_text(outside + "/" + kSentinel) != kSentinel)
        return "the sentinel outside the folder changed";
    return "";
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final line feed adds no empty line: "a\n" gives one line, "a\n\nb" gives three.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> RunResult::out_lines() const {
    return lines_of(out);
}

std::vector<std::string> RunResult::err_lines() const {
    return lines_of(err);
}

RunResult run_in_process(const Sandbox& box, const std::uint8_t* data, std::size_t n, bool capture,
                         const std::function<void()>& just_before) {
    write_file(box.input, Bytes(data, data + n));
    TempDir logs;
    const std::string outpath = logs / "out", errpath = logs / "err";
    // Held as a descriptor so that fchdir can return without depending on a path.
    const int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home < 0) throw std::runtime_error("cannot open the current folder");
    // Text still buffered from before the run must go to the old output, not into the captured
    // files.
    std::fflush(nullptr);
    const int saved_out = dup(1), saved_err = dup(2);
    const int out = open(capture ? outpath.c_str() : "/dev/null",
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(capture ? errpath.c_str() : "/dev/null",
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    RunResult r;
    struct stat before {};
    // If the folder cannot be entered, the program is not run, the status stays -1 and `before`
    // stays zero, so the folder check below reports a fault.
    if (chdir(box.work.c_str()) == 0 && stat(".", &before) == 0) {
        std::string argv0 = "cvunpack", argv1 = box.input;
        char* argv[] = {argv0.data(), argv1.data(), nullptr};
        if (just_before) just_before();
        r.status = cv::run_unpacker(2, argv);
    }
    // Flushed while 1 and 2 still point at the run's files, or its last output would land in the
    // caller's.
    std::fflush(nullptr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    for (int fd : {saved_out, saved_err, out, err}) close(fd);
    struct stat here {};
    // Device and inode together identify the folder, whatever path leads to it.
    if (stat(".", &here) != 0 || here.st_ino != before.st_ino || here.st_dev != before.st_dev)
        r.fault = "the run left its folder";
    if (fchdir(home) != 0) throw std::runtime_error("cannot go back to the folder");
    close(home);
    if (capture) {
        r.out = read_text(outpath);
        r.err = read_text(errpath);
    }
    if (r.fault.empty() && r.status != cv::STATUS_OK && r.status != cv::STATUS_DAMAGED &&
        r.status != cv::STATUS_ENTRY_FAILED)
        r.fault = "exit status " + std::to_string(r.status);
    // The first fault found is kept, so later checks run only while it is empty.
    if (r.fault.empty()) r.fault = box.outside_changes();
    // snapshot leaves input.cvp out, so its bytes are compared here.
    if (r.fault.empty() && read_file(box.input) != Bytes(data, data + n))
        r.fault = "the packed file changed";
    return r;
}

void write_file(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

void write_text(const std::string& path, std::string_view text) {
    write_file(path, Bytes(text.begin(), text.end()));
}

Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string& path) {
    const Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat looks at the link itself, so a dangling link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_tree(const std::string& root) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = e.path().lexically_relative(root).string();
        // is_directory follows links, so without the second test a link to a folder would get a
        // '/' too.
        if (e.is_directory() && !e.is_symlink()) rel += '/';
        names.push_back(rel);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool read_xattrs(const std::string& path, Xattrs& out, std::string_view prefix) {
    // The l calls act on a final link itself, not on its target.
    return read_xattrs_with(
        [&](char* list, std::size_t size) { return llistxattr(path.c_str(), list, size); },
        [&](const char* name, void* value, std::size_t size) {
            return lgetxattr(path.c_str(), name, value, size);
        },
        out, prefix);
}

bool read_xattrs(int fd, Xattrs& out, std::string_view prefix) {
    return read_xattrs_with(
        [&](char* list, std::size_t size) { return flistxattr(fd, list, size); },
        [&](const char* name, void* value, std::size_t size) {
            return fgetxattr(fd, name, value, size);
        },
        out, prefix);
}

}  // namespace cvtest
