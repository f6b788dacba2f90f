// The mount on FUSE's low-level interface: inode numbers are the tree's
// node ids plus one (FUSE's root is 1), lookups go by folder and name (so
// that a name in another ASCII case reaches the same inode, as on OS/2),
// and nothing ever changes, so the kernel may keep what it learns (names,
// attributes, pages of contents) for as long as the mount lives.
//
// Writes of any kind are refused with EROFS: the mount is made read-only, so
// the kernel refuses them before they reach us, and every operation that
// would change something answers EROFS too should one arrive.
#define FUSE_USE_VERSION 312
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cv/describe.h"
#include "cv/index.h"
#include "cv/packdisk.h"
#include "mount/contents.h"
#include "mount/mount.h"
#include "mount/tree.h"

namespace cvmount {

namespace {

// Nothing in the mount changes while it lives.
constexpr double kForever = 365.0 * 24 * 3600;

struct Served {
    const MountTree& tree;
    Contents& contents;
    uid_t uid;
    gid_t gid;
    std::uint64_t archive_size;
    bool no_open = false, no_opendir = false;  // set at init, before any request
};

Served& served(fuse_req_t req) {
    return *static_cast<Served*>(fuse_req_userdata(req));
}

// The node of an inode number, or null for one we never gave out.
const Node* node_of(const Served& s, fuse_ino_t ino, std::uint32_t* id = nullptr) {
    if (ino < FUSE_ROOT_ID || ino - FUSE_ROOT_ID >= s.tree.size()) return nullptr;
    if (id != nullptr) *id = static_cast<std::uint32_t>(ino - FUSE_ROOT_ID);
    return &s.tree.node(static_cast<std::uint32_t>(ino - FUSE_ROOT_ID));
}

struct stat stat_of(const Served& s, std::uint32_t id) {
    const Node& n = s.tree.node(id);
    struct stat st = {};
    st.st_ino = id + FUSE_ROOT_ID;
    st.st_mode = (n.directory ? S_IFDIR : S_IFREG) | n.mode;
    st.st_nlink = n.directory ? 2 + n.subdirs : 1;
    st.st_uid = s.uid;
    st.st_gid = s.gid;
    st.st_size = static_cast<off_t>(n.size);
    st.st_blksize = 4096;
    st.st_blocks = static_cast<blkcnt_t>((n.size + 511) / 512);
    st.st_atim.tv_sec = st.st_mtim.tv_sec = st.st_ctim.tv_sec = n.mtime;
    return st;
}

fuse_entry_param entry_of(const Served& s, std::uint32_t id) {
    fuse_entry_param e = {};
    e.ino = id + FUSE_ROOT_ID;
    e.attr = stat_of(s, id);
    e.attr_timeout = e.entry_timeout = kForever;
    return e;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    const Served& s = served(req);
    std::uint32_t dir = 0;
    if (node_of(s, parent, &dir) == nullptr) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (const auto id = s.tree.lookup(dir, name)) {
        const fuse_entry_param e = entry_of(s, *id);
        fuse_reply_entry(req, &e);
        return;
    }
    fuse_entry_param none = {};  // ino 0: the kernel keeps the name as absent
    none.entry_timeout = kForever;
    fuse_reply_entry(req, &none);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    const Served& s = served(req);
    std::uint32_t id = 0;
    if (node_of(s, ino, &id) == nullptr) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const struct stat st = stat_of(s, id);
    fuse_reply_attr(req, &st, kForever);
}

// Files and folders are opened by the kernel alone where it can do so
// (FUSE's no-open support): nothing is kept per open, so an open and its
// release would be two round trips per file for nothing, and what the
// kernel then keeps by default (the page cache and listings, across opens)
// is what an archive that never changes wants.  An older kernel asks.
void op_init(void* userdata, fuse_conn_info* conn) {
    auto& s = *static_cast<Served*>(userdata);
    s.no_open = (conn->capable & FUSE_CAP_NO_OPEN_SUPPORT) != 0;
    s.no_opendir = (conn->capable & FUSE_CAP_NO_OPENDIR_SUPPORT) != 0;
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    const Served& s = served(req);
    const Node* n = node_of(s, ino);
    if (s.no_open) {
        fuse_reply_err(req, ENOSYS);  // taken as "open them yourself"
    } else if (n == nullptr) {
        fuse_reply_err(req, ENOENT);
    } else if (n->directory) {
        fuse_reply_err(req, EISDIR);
    } else if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC) != 0) {
        fuse_reply_err(req, EROFS);
    } else {
        fi->keep_cache = 1;
        fi->noflush = 1;
        fuse_reply_open(req, fi);
    }
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    Served& s = served(req);
    const Node* n = node_of(s, ino);
    if (n == nullptr || n->directory || n->entry == nullptr || off < 0) {
        fuse_reply_err(req, n == nullptr ? ENOENT : EINVAL);
        return;
    }
    thread_local std::vector<std::uint8_t> buffer;
    buffer.resize(size);
    // A read that touches a damaged chunk fails whole: through the page
    // cache, a short read would be taken for the file's end.
    const long got = s.contents.read(*n->entry, static_cast<std::uint64_t>(off), buffer);
    if (got < 0)
        fuse_reply_err(req, static_cast<int>(-got));
    else
        fuse_reply_buf(req, reinterpret_cast<const char*>(buffer.data()),
                       static_cast<std::size_t>(got));
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    const Served& s = served(req);
    const Node* n = node_of(s, ino);
    if (s.no_opendir) {
        fuse_reply_err(req, ENOSYS);
    } else if (n == nullptr) {
        fuse_reply_err(req, ENOENT);
    } else if (!n->directory) {
        fuse_reply_err(req, ENOTDIR);
    } else {
        fi->cache_readdir = 1;
        fi->keep_cache = 1;
        fuse_reply_open(req, fi);
    }
}

// A listing: ".", "..", then the folder's contents in byte order; an entry's
// offset is its place in that list, so a listing goes on where it stopped.
void list_folder(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, bool plus) {
    const Served& s = served(req);
    std::uint32_t id = 0;
    const Node* n = node_of(s, ino, &id);
    if (n == nullptr || !n->directory) {
        fuse_reply_err(req, n == nullptr ? ENOENT : ENOTDIR);
        return;
    }
    std::vector<char> buf(size);
    std::size_t used = 0;
    const std::size_t count = n->children.size() + 2;
    for (std::size_t i = static_cast<std::size_t>(std::max<off_t>(off, 0)); i < count; i++) {
        const std::uint32_t child = i == 0 ? id : i == 1 ? n->parent : n->children[i - 2];
        const char* name = i == 0 ? "." : i == 1 ? ".." : s.tree.node(child).name.c_str();
        std::size_t need;
        if (plus) {
            fuse_entry_param e = entry_of(s, child);
            if (i < 2) e.ino = 0;  // the kernel keeps no entry for these
            need = fuse_add_direntry_plus(req, buf.data() + used, size - used, name, &e,
                                          static_cast<off_t>(i + 1));
        } else {
            const struct stat st = stat_of(s, child);
            need = fuse_add_direntry(req, buf.data() + used, size - used, name, &st,
                                     static_cast<off_t>(i + 1));
        }
        if (need > size - used) break;
        used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    list_folder(req, ino, size, off, false);
}

void op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    list_folder(req, ino, size, off, true);
}

// The getxattr and listxattr answer: the size when asked for none, ERANGE
// when the room given is too small, else the bytes.
void reply_sized(fuse_req_t req, std::size_t size, const char* bytes, std::size_t n) {
    if (size == 0)
        fuse_reply_xattr(req, n);
    else if (size < n)
        fuse_reply_err(req, ERANGE);
    else
        fuse_reply_buf(req, bytes, n);
}

void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    const Served& s = served(req);
    std::uint32_t id = 0;
    if (node_of(s, ino, &id) == nullptr) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    std::string value;
    if (!s.tree.xattr(id, name, value)) {
        fuse_reply_err(req, ENODATA);
        return;
    }
    reply_sized(req, size, value.data(), value.size());
}

void op_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    const Served& s = served(req);
    std::uint32_t id = 0;
    if (node_of(s, ino, &id) == nullptr) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const std::string names = s.tree.xattr_names(id);
    reply_sized(req, size, names.data(), names.size());
}

void op_statfs(fuse_req_t req, fuse_ino_t) {
    const Served& s = served(req);
    struct statvfs st = {};
    st.f_bsize = st.f_frsize = 4096;
    st.f_blocks = (s.archive_size + 4095) / 4096;
    st.f_files = s.tree.size();
    st.f_namemax = NAME_MAX;
    st.f_flag = ST_RDONLY;
    fuse_reply_statfs(req, &st);
}

// Everything that would change the tree.
void refuse(fuse_req_t req) {
    fuse_reply_err(req, EROFS);
}

fuse_lowlevel_ops operations() {
    fuse_lowlevel_ops ops = {};
    ops.init = op_init;
    ops.lookup = op_lookup;
    ops.getattr = op_getattr;
    ops.open = op_open;
    ops.read = op_read;
    ops.opendir = op_opendir;
    ops.readdir = op_readdir;
    ops.readdirplus = op_readdirplus;
    ops.getxattr = op_getxattr;
    ops.listxattr = op_listxattr;
    ops.statfs = op_statfs;
    ops.setattr = [](fuse_req_t req, fuse_ino_t, struct stat*, int, fuse_file_info*) {
        refuse(req);
    };
    ops.mknod = [](fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { refuse(req); };
    ops.mkdir = [](fuse_req_t req, fuse_ino_t, const char*, mode_t) { refuse(req); };
    ops.unlink = [](fuse_req_t req, fuse_ino_t, const char*) { refuse(req); };
    ops.rmdir = [](fuse_req_t req, fuse_ino_t, const char*) { refuse(req); };
    ops.symlink = [](fuse_req_t req, const char*, fuse_ino_t, const char*) { refuse(req); };
    ops.rename = [](fuse_req_t req, fuse_ino_t, const char*, fuse_ino_t, const char*,
                    unsigned int) { refuse(req); };
    ops.link = [](fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { refuse(req); };
    ops.write = [](fuse_req_t req, fuse_ino_t, const char*, size_t, off_t, fuse_file_info*) {
        refuse(req);
    };
    ops.create = [](fuse_req_t req, fuse_ino_t, const char*, mode_t, fuse_file_info*) {
        refuse(req);
    };
    ops.setxattr = [](fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) {
        refuse(req);
    };
    ops.removexattr = [](fuse_req_t req, fuse_ino_t, const char*) { refuse(req); };
    ops.fallocate = [](fuse_req_t req, fuse_ino_t, int, off_t, off_t, fuse_file_info*) {
        refuse(req);
    };
    return ops;
}

// A mount option's value, with the commas and backslashes FUSE's option
// parser would take as its own escaped.
std::string option_value(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == ',' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The process that serves the mount from now on: this one carries on in a
// child of its own, in a session of its own, and the caller's process ends
// as soon as the mount is there (it already is: FUSE holds what reaches it
// until we read it).
bool go_to_background(const std::function<void(const std::string&)>& warn) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        warn(std::string("cannot serve the mount in the background: ") + std::strerror(errno));
        return false;
    }
    if (pid > 0) _exit(kMounted);
    setsid();
    // Out of the way of an unmount of the folder it was started in; nothing
    // of ours is found by a relative path from here on.
    if (chdir("/") != 0)
        warn(std::string("cannot leave the current folder: ") + std::strerror(errno));
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    struct stat st;
    const bool keep_errors = isatty(2) || (fstat(2, &st) == 0 && S_ISREG(st.st_mode));
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        if (!keep_errors) dup2(null, 2);
        close(null);
    }
    return true;
}

}  // namespace

int mount(const MountOptions& o, const std::function<void(const std::string&)>& warn) {
    const std::string archive_shown = cv::escape_for_display(o.archive);
    cv::Error why;
    const int fd = cv::open_archive(o.archive, why);
    if (fd < 0) {
        warn(archive_shown + ": cannot open: " + why.reason);
        return kCannotOpen;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { close(fd); }
    } closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        warn(archive_shown + ": cannot mount: not a regular file (the mount reads it anywhere)");
        return kCannotOpen;
    }
    cv::ArchiveIndex index;
    if (!index.build(fd, why)) {
        warn(archive_shown + ": cannot read: " + why.reason);
        return kCannotOpen;
    }
    if (const auto& damage = index.damage()) {
        if (cv::is_not_packed_file(*damage, index.entries().size())) {
            warn(archive_shown + ": " + damage->text + "; not a packed file, nothing mounted");
            return kNotPacked;
        }
        warn(archive_shown + ": " + damage->text + "; the mount shows what comes before it");
    }

    const mode_t mask = umask(0);
    umask(mask);
    const MountTree tree = MountTree::build(
        index, {.codepage = o.codepage, .eas = o.eas, .umask = mask, .fallback_time = st.st_mtime},
        [&](const std::string& name, const std::string& text) { warn(name + ": " + text); });
    Contents contents(index, fd, o.cache_bytes,
                      [&](const cv::IndexedEntry& entry, const std::string& text) {
                          warn(archive_shown + ": " + cv::display_name(entry.path, o.codepage) +
                               ": " + text + "; reading its bytes fails");
                      });

    const std::string mount_shown = cv::escape_for_display(o.mountpoint);
    char* real = realpath(o.mountpoint.c_str(), nullptr);
    struct stat mst;
    const char* unfit = real == nullptr || stat(real, &mst) != 0 ? std::strerror(errno)
                        : !S_ISDIR(mst.st_mode)                  ? "not a folder"
                                                                 : nullptr;
    if (unfit != nullptr) {
        warn(mount_shown + ": cannot mount there: " + unfit);
        std::free(real);
        return kCannotMount;
    }
    const std::string mountpoint = real;
    std::free(real);
    char* real_archive = realpath(o.archive.c_str(), nullptr);
    const std::string fsname = real_archive ? real_archive : o.archive;
    std::free(real_archive);

    // The mount writes no files: the signals that remove half-made ones are
    // FUSE's to handle again (it installs its handlers only over the defaults).
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);

    std::string options = "ro,default_permissions,subtype=cvpack,fsname=" + option_value(fsname);
    if (o.allow_other) options += ",allow_other";
    std::vector<std::string> arg_text = {"cvpack", "-o", options};
    std::vector<char*> argv;
    for (std::string& a : arg_text) argv.push_back(a.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    Served state{tree, contents, getuid(), getgid(), static_cast<std::uint64_t>(st.st_size)};
    const fuse_lowlevel_ops ops = operations();
    fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, &state);
    fuse_opt_free_args(&args);
    if (se == nullptr) {
        warn(mount_shown + ": cannot mount: FUSE refused the mount's options");
        return kCannotMount;
    }
    // Handlers first: an interrupt that comes as soon as the mount is seen
    // must still end the loop and unmount, not kill us with the mount left.
    fuse_set_signal_handlers(se);
    if (fuse_session_mount(se, mountpoint.c_str()) != 0) {
        warn(mount_shown + ": cannot mount: " +
             (access("/dev/fuse", R_OK | W_OK) != 0
                  ? std::string("/dev/fuse cannot be opened (") + std::strerror(errno) +
                        "); a mount needs it, and root or fusermount3 (package fuse3)"
                  : std::string("see FUSE's message above")));
        fuse_remove_signal_handlers(se);
        fuse_session_destroy(se);
        return kCannotMount;
    }
    if (!o.foreground && !go_to_background(warn)) {
        fuse_remove_signal_handlers(se);
        fuse_session_unmount(se);
        fuse_session_destroy(se);
        return kCannotMount;
    }
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, 16);
    fuse_session_loop_mt(se, config);
    fuse_loop_cfg_destroy(config);
    fuse_remove_signal_handlers(se);
    fuse_session_unmount(se);
    fuse_session_destroy(se);
    return kMounted;
}

}  // namespace cvmount
