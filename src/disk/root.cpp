// Where an entry's path lands beneath the folder, and making it there.
//
// Every path is resolved by the kernel beneath the descriptor of the folder
// (openat2 with RESOLVE_BENEATH), so a symbolic link is followed only while
// it stays inside and ".." cannot occur (map_os2_path refuses it).  The
// final component is never followed: files are created with O_EXCL and
// O_NOFOLLOW, directories opened with O_NOFOLLOW.  Where the kernel has no
// openat2, each component is opened in turn without following any link.
//
// Why no descriptor of a folder inside is kept from one entry to the next:
// a kept descriptor names a directory, not a place.  If another process
// renamed that directory out of the folder, everything later written
// through the descriptor would land outside; a symbolic link swapped in at
// its name would go unnoticed (harmless, but only by luck).  Only the root's
// descriptor is kept (the folder we unpack into is, by definition, wherever
// that directory is), and each entry costs one resolution beneath it, made
// when the entry is made.  What is kept between entries are names: which
// folders exist beneath the root and, for matching case, which directories
// each one holds.  A stale name can only make a lookup fail (then we look
// again once, from the disk) or pick another existing directory inside the
// folder; it never takes a write outside, because the kernel checks every
// resolution against the root as it happens.  What remains is the window
// every program has: between resolving a folder and making a name in it
// (one entry's mkdirat, or the kernel's own walk for a file) another process
// may move that folder; the name is then made in the directory the folder
// was a moment before, never through a link.  Once an entry is made,
// everything it sets goes through its own descriptor, so a link or rename
// at its name afterwards changes nothing.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "disk/disk.h"
#include "disk/folderindex.h"

namespace cv {

namespace disk {

namespace {

void close_keeping_errno(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

bool path_may_have_changed(int err) {
    return err == ENOENT || err == ENOTDIR || err == ELOOP || err == EXDEV;
}

std::shared_ptr<RootRef> root_ref(int fd, bool have_openat2, bool replace_existing) {
    auto r = std::make_shared<RootRef>();
    r->fd = fd;
    r->have_openat2 = have_openat2;
    r->replace_existing = replace_existing;
    return r;
}

class DiskRoot final : public ExtractRoot {
  public:
    DiskRoot(int rootfd, ExtractOptions options, bool have_openat2)
        : ref_(root_ref(rootfd, have_openat2, options.replace_existing)),
          rootfd_(rootfd),
          options_(options),
          have_openat2_(have_openat2),
          memory_fs_(in_memory_fs(rootfd)) {}
    ~DiskRoot() override { forget_folder_fd(); }
    DiskRoot(const DiskRoot&) = delete;
    DiskRoot& operator=(const DiskRoot&) = delete;

    void protect(dev_t dev, ino_t ino) override { ref_->protect.emplace_back(dev, ino); }

    std::unique_ptr<EntryHandle> create_file(const MappedPath& path, Error& why,
                                             bool name_on_close) override {
        // A file's own name is made as written: only directories are matched.
        return with_one_retry(path, false, why, [&](Place& at, bool& stale) {
            return create_at(at, why, stale, name_on_close);
        });
    }

    std::unique_ptr<EntryHandle> make_directory(const MappedPath& path, bool& existed,
                                                Error& why) override {
        return with_one_retry(path, true, why, [&](Place& at, bool& stale) {
            return mkdir_at(at, existed, why, stale);
        });
    }

    std::unique_ptr<EntryHandle> open_existing(const MappedPath& path, Error& why) override {
        return with_one_retry(path, true, why,
                              [&](Place& at, bool& stale) { return open_at(at, why, stale); });
    }

    std::unique_ptr<EntryHandle> open_directory(const MappedPath& path, Error& why) override {
        return with_one_retry(path, true, why, [&](Place& at, bool& stale) {
            const int fd = open_beneath(at.folder->child_path(at.name),
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                stale = path_may_have_changed(errno);
                why = system_error(errno);
                return std::unique_ptr<EntryHandle>();
            }
            return make_entry_handle(fd, true, true, options_.ea_namespace,
                                     {.flag_record = options_.flag_record});
        });
    }

  private:
    // The folder that holds an entry, and the entry's name in it.
    struct Place {
        Folder* folder = nullptr;
        std::string name;
        std::string top;         // the first folder's name on disk; empty for the root
        bool top_known = false;  // and we had been through it before
    };

    // Runs `act` on where the path lands.  When what we knew of its folders
    // turns out stale (a folder renamed or removed by another process), that
    // knowledge is dropped and the path looked at once more from the disk,
    // so that the message says what is there now.
    template <typename Act>
    std::unique_ptr<EntryHandle> with_one_retry(const MappedPath& path, bool match_final,
                                                Error& why, Act act) {
        if (path.parts.empty()) {
            why = refusal(EINVAL, "path names no file");
            return nullptr;
        }
        for (int attempt = 0;; attempt++) {
            Place at;
            bool stale = false;
            std::unique_ptr<EntryHandle> made;
            if (locate(path, match_final, at, why))
                made = act(at, stale);
            else
                stale = path_may_have_changed(why.err);
            forget_folder_fd();
            if (made || !stale || attempt > 0 || !at.top_known) return made;
            top_.forget(at.top);
        }
    }

    // A descriptor of a path beneath the root, opened with `flags`.
    int open_beneath(const std::string& rel, int flags, mode_t mode = 0) {
        count_resolution();
        if (have_openat2_ && !without_openat2())
            return static_cast<int>(sys_openat2(rootfd_, rel.c_str(), flags, mode));
        // One component at a time, following no link at all: without the
        // kernel's check we cannot tell a link that stays inside.
        int cur = rootfd_;
        std::size_t from = 0;
        for (;;) {
            const std::size_t slash = rel.find('/', from);
            const std::string part = rel.substr(from, slash - from);
            const bool last = slash == std::string::npos;
            const int next =
                last ? openat(cur, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)
                     : openat(cur, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (cur != rootfd_) close_keeping_errno(cur);
            if (next < 0 || last) return next;
            cur = next;
            from = slash + 1;
        }
    }

    // A descriptor of a folder for the call in progress.  The last one
    // opened is kept until the call ends, so that matching a name, making
    // it and explaining a failure share one resolution; it is never kept
    // from one call to the next.
    // -1 with errno set when the folder cannot be opened.
    int folder_fd(const Folder& f) {
        if (f.path.empty()) return rootfd_;
        if (call_fd_ < 0 || f.path != call_path_) {
            forget_folder_fd();
            call_fd_ = open_beneath(f.path, O_PATH | O_DIRECTORY);
            call_path_ = f.path;
        }
        return call_fd_;
    }

    void forget_folder_fd() {
        if (call_fd_ >= 0) close_keeping_errno(call_fd_);
        call_fd_ = -1;
    }

    // Finds the folder holding the path's final component and that
    // component's name.  Folders met for the first time are opened to see
    // that they are directories beneath the root (and made, with
    // make_parents); folders met before cost nothing here: the entry's own
    // open resolves the whole path again.
    bool locate(const MappedPath& path, bool match_final, Place& out, Error& why) {
        Folder* f = &top_;
        for (std::size_t i = 0; i + 1 < path.parts.size(); i++) {
            const std::string name = choose(*f, path.parts[i]);
            Folder* next = f->find(name);
            if (i == 0) {
                out.top = name;
                out.top_known = next != nullptr;
            }
            if (next == nullptr) {
                const std::string rel = f->child_path(name);
                int fd = open_beneath(rel, O_PATH | O_DIRECTORY);
                bool made = false;
                if (fd < 0 && errno == ENOENT && options_.make_parents) {
                    const int parent = folder_fd(*f);
                    if (parent >= 0 && mkdirat(parent, name.c_str(), 0777) == 0)
                        made = true;
                    else if (parent < 0 || errno != EEXIST) {
                        why = system_error(errno);
                        return false;
                    }
                    fd = open_beneath(rel, O_PATH | O_DIRECTORY);
                }
                if (fd < 0) {
                    why = describe(*f, name, errno);
                    return false;
                }
                forget_folder_fd();  // the next step, or the entry, may need it
                call_fd_ = fd;
                call_path_ = rel;
                if (made && f->indexed) f->index.add(name, FolderIndex::Kind::directory);
                next = f->add(name);
                if (made) next->indexed = true;
            }
            f = next;
        }
        out.folder = f;
        out.name = match_final ? choose(*f, path.parts.back()) : path.parts.back();
        return true;
    }

    // The name on disk for one component written `written`: itself if
    // anything stands there under that exact name, else the first existing
    // directory (in byte order, so the choice does not depend on the order
    // the folder lists) that matches it ignoring ASCII case, else itself.
    std::string choose(Folder& f, const std::string& written) {
        if (!options_.match_case_insensitively || f.find(written) != nullptr) return written;
        if (!f.indexed) fill_index(f);
        const FolderIndex::Names* names = f.index.matches(written);
        if (names == nullptr || names->count(written) != 0) return written;
        const int dir = folder_fd(f);
        if (dir < 0) return written;
        struct stat st;
        if (fstatat(dir, written.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
            return written;  // a file, say, which the index does not hold
        for (const auto& [name, kind] : *names)
            if (kind == FolderIndex::Kind::directory ||
                (fstatat(dir, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)))
                return name;
        return written;
    }

    // One readdir pass over the folder; from then on we keep the index up
    // to date with what we make.  A folder that cannot be listed is taken
    // as holding nothing to match, once.
    void fill_index(Folder& f) {
        f.indexed = true;
        const int fd = f.path.empty() ? openat(rootfd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                      : open_beneath(f.path, O_RDONLY | O_DIRECTORY);
        if (fd < 0) return;
        DIR* dir = fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            return;
        }
        std::uint64_t n = 0;
        while (const dirent* e = readdir(dir)) {
            n++;
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            if (e->d_type == DT_DIR)
                f.index.add(name, FolderIndex::Kind::directory);
            else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN)
                f.index.add(name, FolderIndex::Kind::maybe_directory);
        }
        closedir(dir);
        count_folder_read(n);
    }

    // Why opening `name` in `f` as a folder failed.
    Error describe(const Folder& f, const std::string& name, int err) {
        if (err == EXDEV || err == ELOOP || err == ENOTDIR) {
            const int dir = folder_fd(f);
            struct stat st;
            const bool is_link = dir >= 0 &&
                                 fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                 S_ISLNK(st.st_mode);
            if (err == EXDEV || is_link)
                return refusal(EXDEV, have_openat2_ && !without_openat2()
                                          ? "path leaves the folder through a symbolic link"
                                          : "path goes through a symbolic link, which this "
                                            "system cannot check stays inside the folder");
        }
        return system_error(err);
    }

    bool is_protected(const struct stat& st) const {
        for (const auto& [dev, ino] : ref_->protect)
            if (st.st_dev == dev && st.st_ino == ino) return true;
        return false;
    }

    // A new file for the path: made there when nothing stands there (one
    // resolution, the common case), else under a name of our own beside it,
    // to be renamed over what stands there once it is complete (see
    // placement.cpp).  Replacing, never writing through: a link's target or
    // a file's other names keep what they hold.
    std::unique_ptr<EntryHandle> create_at(Place& at, Error& why, bool& stale, bool name_on_close) {
        auto placement = std::make_unique<Placement>();
        placement->root = ref_;
        placement->folder = at.folder->path;
        placement->final_name = at.name;
        int fd = -1;
        if (!name_on_close) {
            fd = open_beneath(at.folder->child_path(at.name),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
            if (fd < 0 && errno != EEXIST) {
                stale = path_may_have_changed(errno);
                why = system_error(errno);
                return nullptr;
            }
        }
        if (fd >= 0) {
            placement->name = at.name;
        } else {
            const int dir = folder_fd(*at.folder);
            struct stat st;
            if (dir < 0) {
                stale = path_may_have_changed(errno);
                why = system_error(errno);
                return nullptr;
            }
            // What stands there is looked at again when the file takes its
            // name; a file named on close is judged only then.
            if (!name_on_close && fstatat(dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISDIR(st.st_mode)) {
                    why = refusal(EISDIR, "a directory of that name exists");
                    return nullptr;
                }
                if (is_protected(st)) {
                    why = refusal(EPERM, "that is the packed file being read");
                    return nullptr;
                }
                if (!options_.replace_existing) {
                    why = system_error(EEXIST);
                    return nullptr;
                }
            } else if (!name_on_close && errno != ENOENT) {
                why = system_error(errno);
                return nullptr;
            }
            fd = make_temporary_file(dir, placement->name);
            if (fd < 0) {
                why = system_error(errno);
                return nullptr;
            }
        }
        placement->fd = fd;
        placement->track();
        return make_entry_handle(
            fd, false, true, options_.ea_namespace,
            {.fresh = true, .memory_fs = memory_fs_, .flag_record = options_.flag_record},
            std::move(placement));
    }

    std::unique_ptr<EntryHandle> mkdir_at(Place& at, bool& existed, Error& why, bool& stale) {
        const int dir = folder_fd(*at.folder);
        if (dir < 0) {
            stale = path_may_have_changed(errno);
            why = system_error(errno);
            return nullptr;
        }
        existed = false;
        const char* name = at.name.c_str();
        if (mkdirat(dir, name, 0777) != 0) {
            if (errno != EEXIST) {
                why = system_error(errno);
                return nullptr;
            }
            existed = true;
        }
        int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        bool xattrs_usable = true;
        if (fd < 0 && errno == EACCES) {
            // A folder we may not list can still be the entry's.
            fd = openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            xattrs_usable = false;
        }
        if (fd < 0) {
            // Something else stands at the name (a file, a link): the
            // directory exists no more than it did.
            why = system_error(existed && (errno == ENOTDIR || errno == ELOOP) ? EEXIST : errno);
            return nullptr;
        }
        if (!existed) {
            at.folder->forget(at.name);
            if (at.folder->indexed) at.folder->index.add(at.name, FolderIndex::Kind::directory);
            at.folder->add(at.name)->indexed = true;  // new, so empty
        } else {
            at.folder->add(at.name);
        }
        return make_entry_handle(
            fd, true, xattrs_usable, options_.ea_namespace,
            {.fresh = !existed, .memory_fs = memory_fs_, .flag_record = options_.flag_record});
    }

    std::unique_ptr<EntryHandle> open_at(Place& at, Error& why, bool& stale) {
        const int dir = folder_fd(*at.folder);
        struct stat before, st;
        if (dir < 0 || fstatat(dir, at.name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
            stale = path_may_have_changed(errno);
            why = system_error(errno);
            return nullptr;
        }
        const auto kind_ok = [](mode_t m) { return S_ISREG(m) || S_ISDIR(m); };
        if (!kind_ok(before.st_mode)) {
            why = refusal(EPERM, "not a regular file or directory");
            return nullptr;
        }
        const int fd =
            openat(dir, at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            why = system_error(errno);
            return nullptr;
        }
        if (fstat(fd, &st) != 0 || !kind_ok(st.st_mode)) {
            why = refusal(EPERM, "not a regular file or directory");
            ::close(fd);
            return nullptr;
        }
        return make_entry_handle(fd, S_ISDIR(st.st_mode), true, options_.ea_namespace,
                                 {.flag_record = options_.flag_record});
    }

    std::shared_ptr<RootRef> ref_;  // owns the root's descriptor
    int rootfd_;
    ExtractOptions options_;
    bool have_openat2_;
    // Taken for every entry beneath: a file system mounted inside the folder
    // only makes a copy the slower of two ways, never a wrong one.
    bool memory_fs_;
    Folder top_;
    std::string call_path_;  // see folder_fd
    int call_fd_ = -1;
};

}  // namespace

}  // namespace disk

std::unique_ptr<ExtractRoot> ExtractRoot::open(const std::string& path, ExtractOptions options,
                                               Error& why) {
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        why = cv::system_error(errno);
        return nullptr;
    }
    // Some kernels lack openat2, and some sandboxes refuse it (EPERM).
    const long probe = disk::sys_openat2(fd, ".", O_PATH | O_DIRECTORY, 0);
    const bool have_openat2 = probe >= 0;
    if (probe >= 0) ::close(static_cast<int>(probe));
    return std::make_unique<disk::DiskRoot>(fd, options, have_openat2);
}

}  // namespace cv
