// cvpack mount: the options onto the mount (src/mount); cvpack unmount:
// fusermount3 on a mount of ours, detaching it when a file in it is still
// open.
#include "cvpack/mount.h"

#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cv/names.h"
#include "cvpack/common.h"
#include "cvpack/cvpack.h"
#ifdef CV_HAVE_FUSE
#include "mount/mount.h"
#endif

// Handed to posix_spawnp below, so that fusermount3 runs with this process's environment.
extern char** environ;

namespace cvpack {

namespace {

constexpr int kCannotMount = 5;  // the mount could not be made or ended

// "N", "NK", "NM", "NG" (1024s) as a number of bytes.
std::string parse_size(const std::string& text, std::size_t& out) {
    // Counts the leading digits; what follows must be one unit letter or nothing, so "32MB", "-1"
    // and an empty text are refused. "32M" gives two digits and a shift of 20: 32 << 20 =
    // 33554432. `out` is written only on success, and an empty return means success.
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') digits++;
    const std::string unit = text.substr(digits);
    int shift = -1;
    if (unit.empty()) shift = 0;
    if (unit == "K" || unit == "k") shift = 10;
    if (unit == "M" || unit == "m") shift = 20;
    if (unit == "G" || unit == "g") shift = 30;
    // With at least one digit and at most 12, stoull below has a number to read and cannot throw.
    if (digits == 0 || shift < 0 || digits > 12)
        return "--cache-size takes bytes, or a number with K, M or G, not '" + text + "'";
    out = static_cast<std::size_t>(std::stoull(text.substr(0, digits))) << shift;
    return {};
}

// A mount point as /proc/self/mountinfo writes it: space, tab, line feed and
// backslash as three octal digits.
std::string unescape_mountinfo(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); i++) {
        // "\040" becomes 0 * 64 + 4 * 8 + 0 = 32, a space. A backslash with fewer than three
        // characters after it is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            // Together with the loop's own step this passes all four characters of the escape.
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The absolute path of a mount point, found without looking at the mount
// point itself (whose server may have gone, or hang): its folder resolved,
// its own name added.
std::string mount_point_path(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // These have no name of their own to add back, so the whole path is resolved instead; this is
    // also the way "/" takes.
    if (name == "." || name == ".." || name.empty()) {
        folder = path;
        name.clear();
    }
    char* real = realpath(folder.c_str(), nullptr);
    // An empty result tells run_unmount that the folder could not be resolved; an empty argument
    // ends here too.
    if (real == nullptr) return {};
    std::string out = real;
    std::free(real);
    // The root already ends in a slash; adding another would give "//a", which matches no line of
    // mountinfo.
    if (!name.empty()) out += (out == "/" ? "" : "/") + name;
    return out;
}

// Compares text only and never touches the mount point, so `path` must be absolute and resolved,
// as mount_point_path returns it.
bool is_our_mount(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point, f;
        fields >> id >> parent >> dev >> root >> point;
        // The mount options and a varying number of optional fields come before a lone "-"; the
        // file system type is the first field after it, so it cannot be found by a fixed position.
        while (fields >> f && f != "-") {
        }
        std::string type;
        fields >> type;
        if (type == "fuse.cvpack" && unescape_mountinfo(point) == path) return true;
    }
    return false;
}

// fusermount3 with these arguments: 1 when it ended with status 0, 0 when
// it failed, -1 when it cannot be run.
int fusermount(const std::vector<std::string>& args) {
    std::vector<std::string> text = {"fusermount3"};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `text`, which therefore must not grow or change from
    // here until the spawn.
    for (std::string& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "fusermount3", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    // A signal can interrupt the wait; without the retry the child would be left unreaped and its
    // status unread.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

int run_unmount(const std::string& given) {
    const std::string shown = cv::escape_for_display(given);
    const std::string path = mount_point_path(given);
    // Checked before any unmount is tried, so that a mount of another type is left alone even when
    // root names it.
    if (path.empty() || !is_our_mount(path)) {
        warn(shown + ": not a mount of cvpack's");
        return kCannotMount;
    }
    int done = fusermount({"-u", "-q", path});
    // Only when the helper cannot be run does root unmount directly. The comparison turns the
    // result into 1 or 0, so a refusal here goes on to the detaching below just as a failed
    // fusermount3 does.
    if (done < 0 && geteuid() == 0) done = umount2(path.c_str(), 0) == 0;
    if (done > 0) return kDone;
    // A file in it is open: the mount leaves the tree now, and its server
    // ends once the last such file is closed.
    done = fusermount({"-u", "-q", "-z", path});
    // MNT_DETACH is the system call's counterpart of -z above.
    if (done < 0 && geteuid() == 0) done = umount2(path.c_str(), MNT_DETACH) == 0;
    if (done > 0) {
        warn(shown + ": busy, so detached: it ends once the last file open in it is closed");
        return kDone;
    }
    warn(shown + ": cannot unmount" +
         (done < 0 ? std::string(": fusermount3 cannot be run (package fuse3)") : ""));
    return kCannotMount;
}

// Both subcommands and the variables their options fill. CLI11 keeps references to these members
// and the object keeps pointers into the app, so this object must live until parsing is over, and
// the app until run has been called.
class Commands final : public MountCommands {
  public:
    explicit Commands(CLI::App& app) {
        mount_ = app.add_subcommand("mount", "show a packed file as a read-only folder (FUSE)");
        mount_->add_option("ARCHIVE", archive_, "the packed file")->required();
        mount_->add_option("MOUNTPOINT", mountpoint_, "the folder to show it on")->required();
        mount_->add_flag("-f,--foreground", foreground_,
                         "serve in the foreground until unmounted (default: return once the "
                         "mount is ready, serving it in the background)");
        mount_
            ->add_option("-O,--codepage", codepage_,
                         "code page of the stored names: 437, 850, 852, ... or raw (default 850)")
            ->type_name("CP");
        mount_
            ->add_option("--ea", ea_,
                         "EAs as user.NAME (the default) or os2.NAME extended attributes")
            ->type_name("SPACE")
            ->check(CLI::IsMember({"user", "os2"}));
        mount_
            ->add_option("--cache-size", cache_,
                         "decoded chunks kept for reads, in bytes or with K, M or G (default "
                         "32M)")
            ->type_name("N");
        mount_->add_flag("--allow-other", allow_other_,
                         "let other users read it too (needs user_allow_other in "
                         "/etc/fuse.conf unless run by root)");
        mount_->footer(
            "Exit status: 0 mounted, 1 usage error, 2 the archive cannot be opened, 3 it is no "
            "packed file, 5 the mount cannot be made. End it with 'cvpack unmount MOUNTPOINT'.");
        unmount_ = app.add_subcommand("unmount", "end a mount made by cvpack mount");
        unmount_->add_option("MOUNTPOINT", unmount_at_, "where it is mounted")->required();
        unmount_->footer(
            "A mount with a file open in it is detached at once and ends when the last such "
            "file is closed. Exit status: 0 unmounted or detached, 1 usage error, 5 not a mount "
            "of cvpack's, or it cannot be unmounted.");
    }

    bool parsed() const override { return mount_->parsed() || unmount_->parsed(); }

    // Anything but a parsed unmount is taken as a mount, so call this only when parsed() is true.
    // The size and the code page are checked before the mount is tried, so a bad one is a usage
    // error even in a build without FUSE.
    int run() override {
        if (unmount_->parsed()) return run_unmount(unmount_at_);
        // 33554432 bytes, kept when --cache-size is not given.
        std::size_t cache_bytes = 32u << 20;
        if (!cache_.empty()) {
            if (const std::string bad = parse_size(cache_, cache_bytes); !bad.empty()) {
                warn(bad);
                return kUsage;
            }
        }
        cv::Error why;
        const auto cp = cv::CodePage::open(codepage_, why);
        if (!cp) {
            warn(why.reason);
            return kUsage;
        }
#ifdef CV_HAVE_FUSE
        // `cp` stays owned here and lends only a pointer, valid until mount returns. IsMember has
        // already limited `ea_` to two values, so whatever is not "os2" is "user".
        return cvmount::mount({.archive = archive_,
                               .mountpoint = mountpoint_,
                               .foreground = foreground_,
                               .codepage = cp.get(),
                               .eas = ea_ == "os2" ? cv::EaNamespace::os2 : cv::EaNamespace::user,
                               .cache_bytes = cache_bytes,
                               .allow_other = allow_other_},
                              warn);
#else
        warn("this cvpack was built without FUSE (libfuse3-dev): it cannot mount");
        return kCannotMount;
#endif
    }

  private:
    CLI::App* mount_ = nullptr;
    CLI::App* unmount_ = nullptr;
    // The values set here are the defaults for options not given; an empty `cache_` leaves the
    // size to run.
    std::string archive_, mountpoint_, codepage_ = "850", ea_ = "user", cache_, unmount_at_;
    bool foreground_ = false, allow_other_ = false;
};

}  // namespace

std::unique_ptr<MountCommands> add_mount_commands(CLI::App& app) {
    return std::make_unique<Commands>(app);
}

}  // namespace cvpack
