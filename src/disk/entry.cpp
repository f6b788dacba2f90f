// One entry on disk, through the descriptor it was made with: its contents,
// its EAs, its attribute word and its last-write stamp.  Nothing here takes a
// path; whatever another process renames or links at the entry's name, every
// call reaches the file or directory the entry made.
#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "cv/stamp.h"
#include "disk/disk.h"

namespace cv::disk {

namespace {

std::uint64_t clamp32(std::uint64_t v) {
    return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : v;
}

// Attaches one EA in `space`; false with `why` set when it is refused.
bool set_one_ea(int fd, EaNamespace space, const Fea2View& ea, std::string& xname, Error& why) {
    if (!ea_xattr_name(space, ea, xname, why)) return false;
    const std::string_view prefix = space == EaNamespace::os2 ? kOs2Prefix : kUserPrefix;
    const std::string_view space_name = prefix.substr(0, prefix.size() - 1);
    count_ea_write();
    if (ea.value.empty()) {
        if (fremovexattr(fd, xname.c_str()) == 0 || errno == ENODATA) return true;
        why = refusal(errno, xattr_error_text(errno, space_name));
        return false;
    }
    if (fsetxattr(fd, xname.c_str(), ea.value.data(), ea.value.size(), 0) == 0) return true;
    const int err = errno;
    if (err == ENOSPC || err == E2BIG)
        why = refusal(err, "no room for a value of " + std::to_string(ea.value.size()) +
                               " bytes (" + std::strerror(err) + ")");
    else
        why = refusal(err, xattr_error_text(err, space_name));
    return false;
}

// The process's file-mode mask, read once from /proc (umask() would change
// it for a moment under other threads); 022 where it cannot be read.
mode_t process_umask() {
    static const mode_t mask = [] {
        std::FILE* f = std::fopen("/proc/self/status", "re");
        unsigned m = 022;
        if (f != nullptr) {
            char line[256];
            while (std::fgets(line, sizeof line, f) != nullptr)
                if (std::sscanf(line, "Umask: %o", &m) == 1) break;
            std::fclose(f);
        }
        return static_cast<mode_t>(m);
    }();
    return mask;
}

std::time_t now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);  // no system call: the vDSO answers
    return t.tv_sec;
}

class DiskEntry final : public EntryHandle {
  public:
    DiskEntry(int fd, bool directory, bool xattrs_usable, EaNamespace eas, EntryTraits traits,
              std::unique_ptr<Placement> placement)
        : fd_(fd),
          directory_(directory),
          xattrs_usable_(xattrs_usable),
          eas_(eas),
          fresh_(traits.fresh),
          memory_fs_(traits.memory_fs),
          flag_record_(traits.flag_record),
          placement_(std::move(placement)) {
        if (fresh_ && !directory_) {
            const std::time_t t = now();
            known_ = Known{.born = t, .modified = t, .mode = 0666 & ~process_umask()};
        }
    }
    // A handle dropped unclosed keeps a file it made in place (what was
    // written stays), but never lets a half-made file replace another.
    ~DiskEntry() override {
        if (placement_ && placement_->name != placement_->final_name) placement_->discard();
        placement_.reset();
        if (fd_ >= 0) ::close(fd_);
    }
    DiskEntry(const DiskEntry&) = delete;
    DiskEntry& operator=(const DiskEntry&) = delete;

    bool is_directory() const override { return directory_; }
    int fd() const override { return fd_; }

    dev_t device() const override { return identity().first; }
    ino_t inode() const override { return identity().second; }

    bool replaces() const override { return placement_ && placement_->replaces(); }

    void rename_on_close(std::string name) override {
        if (placement_) placement_->final_name = std::move(name);
    }

    void discard() override {
        if (placement_) placement_->discard();
        placement_.reset();
        Error ignored;
        close(ignored);
    }

    bool write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes, Error& why) override {
        if (!usable(why)) return false;
        while (!bytes.empty()) {
            const ssize_t n = pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
            if (n < 0) {
                if (errno == EINTR) continue;
                why = system_error(errno);
                return false;
            }
            offset += static_cast<std::uint64_t>(n);
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        wrote_up_to(offset);
        return true;
    }

    bool copy_from(std::uint64_t offset, int from, std::uint64_t position, std::uint64_t size,
                   Error& why) override {
        if (!usable(why) || !copy_range(fd_, offset, from, position, size, memory_fs_, why))
            return false;
        wrote_up_to(offset + size);
        return true;
    }

    bool set_size(std::uint64_t size, Error& why) override {
        if (!usable(why)) return false;
        if (ftruncate(fd_, static_cast<off_t>(size)) == 0) {
            if (known_) known_->size = size, known_->modified = now();
            return true;
        }
        why = system_error(errno);
        return false;
    }

    EaOutcome set_eas(std::span<const Fea2View> eas) override {
        EaOutcome out;
        count_eas_offered(eas.size());
        if (eas.empty() || eas_ == EaNamespace::none) return out;
        if (!xattrs_usable_) {
            out.whole = system_error(EACCES);
            return out;
        }
        // An entry we made holds no record but one we wrote: nothing to read back.
        std::string text;
        FlagRecord record;
        if (fresh_)
            record = FlagRecord::parse(written_record_);
        else if (read_xattr(fd_, kEaFlagsXattr, text))
            record = FlagRecord::parse(text);
        const std::string before = record.format();

        std::string xname;
        for (std::size_t i = 0; i < eas.size(); i++) {
            const Fea2View& ea = eas[i];
            Error why;
            if (!set_one_ea(fd_, eas_, ea, xname, why)) {
                // A refused EA keeps whatever flags an earlier one recorded.
                out.refused.push_back({i, std::string(ea.name), std::move(why)});
                continue;
            }
            record.set(ea.name, ea.value.empty() || !flag_record_ ? 0 : ea.flags);
        }

        const std::string after = record.format();
        if (after != before) {
            count_ea_write();
            const bool ok = after.empty()
                                ? fremovexattr(fd_, kEaFlagsXattr) == 0 || errno == ENODATA
                                : fsetxattr(fd_, kEaFlagsXattr, after.data(), after.size(), 0) == 0;
            if (ok)
                written_record_ = after;
            else
                out.whole =
                    refusal(errno, "the EAs' flag bytes were not kept: " + xattr_error_text(errno));
        }
        return out;
    }

    bool set_attributes(std::uint32_t attr, Error& why) override {
        const std::string word = dosattrib_text(attr);
        bool ok = true;
        if (xattrs_usable_ && fsetxattr(fd_, kDosAttribXattr, word.data(), word.size(), 0) == 0) {
            kept_ = true;
            kept_word_ = attr;
        } else {
            const int err = xattrs_usable_ ? errno : EACCES;
            // Without user attributes, a word the mode shows in full loses nothing.
            const bool lost = (attr & ~(FILE_READONLY | FILE_DIRECTORY)) != 0;
            if (!unsupported(err) || lost) {
                why = refusal(err, "the attribute word " + word.substr(0, word.size() - 1) +
                                       " was not kept: " + xattr_error_text(err));
                ok = false;
            }
        }
        if (directory_ || (attr & FILE_READONLY) == 0) return ok;
        struct stat st;
        if (fstat(fd_, &st) != 0) {
            if (ok) why = system_error(errno);
            return false;
        }
        if (S_ISREG(st.st_mode) && (st.st_mode & 0222) != 0 &&
            fchmod(fd_, st.st_mode & 07555) != 0) {
            if (ok) why = system_error(errno);
            return false;
        }
        if (known_) known_->mode = st.st_mode & 07555;
        return ok;
    }

    bool set_desktop_attribute(std::string_view name, std::string_view value, Error& why) override {
        const std::string xname(name);
        if (xname.rfind(kUserPrefix, 0) != 0 ||
            is_record_name(std::string_view(xname).substr(kUserPrefix.size()))) {
            why = refusal(EINVAL, "not a desktop attribute: " + xname);
            return false;
        }
        return set_xattr(xname.c_str(), value, why);
    }

    bool set_stored_name(std::string_view stored, Error& why) override {
        return set_xattr(kStoredNameXattr, stored, why);
    }

    bool set_last_write(std::uint16_t fdate, std::uint16_t ftime, Error& why) override {
        const StampFields stamp = stamp_fields(fdate, ftime);
        const std::optional<std::time_t> when = local_moment(stamp);
        if (!when) {
            why = refusal(EINVAL,
                          "the last-write stamp " + stamp_text(stamp) + " names no real moment");
            return false;
        }
        const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                   {.tv_sec = *when, .tv_nsec = 0}};
        if (futimens(fd_, times) == 0) {
            if (known_) known_->modified = *when;
            return true;
        }
        // EINVAL is kept for a stamp we refuse; futimens gives it only for
        // values we never pass.
        why = system_error(errno == EINVAL ? EIO : errno);
        return false;
    }

    bool query(Os2Status& status, Error& why) override {
        // A file we made is known without reading it back: we saw every
        // byte and stamp it got (its creation and access are when we made
        // it, what it takes on disk is its size in 4 KB blocks).  Only
        // another process writing to our new file by its name could make
        // that stale, and then only in what this reports.
        if (known_) {
            os2_stamp(known_->born, status.fdate_creation, status.ftime_creation);
            os2_stamp(known_->born, status.fdate_access, status.ftime_access);
            os2_stamp(known_->modified, status.fdate_write, status.ftime_write);
            status.size = static_cast<std::uint32_t>(clamp32(known_->size));
            status.allocated =
                static_cast<std::uint32_t>(clamp32((known_->size + 4095) / 4096 * 4096));
            status.attr = cv::attribute_word(kept_ ? std::optional(kept_word_) : std::nullopt,
                                             false, (known_->mode & 0222) == 0);
            return true;
        }
        struct statx stx;
        if (statx(fd_, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
            why = system_error(errno);
            return false;
        }
        const statx_timestamp& born = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_ctime;
        os2_stamp(static_cast<std::time_t>(born.tv_sec), status.fdate_creation,
                  status.ftime_creation);
        os2_stamp(static_cast<std::time_t>(stx.stx_atime.tv_sec), status.fdate_access,
                  status.ftime_access);
        os2_stamp(static_cast<std::time_t>(stx.stx_mtime.tv_sec), status.fdate_write,
                  status.ftime_write);
        status.size = static_cast<std::uint32_t>(clamp32(stx.stx_size));
        status.allocated = static_cast<std::uint32_t>(clamp32(stx.stx_blocks * 512));
        // An entry we made holds no attribute word but the one we set (no
        // EA can take its name), so for one the word need not be read back.
        // Only another process setting the attribute on our new file by its
        // name could make that stale, and then it only shows in what query
        // reports, never in where anything is written.
        status.attr = fresh_ ? cv::attribute_word(kept_ ? std::optional(kept_word_) : std::nullopt,
                                                  S_ISDIR(stx.stx_mode), (stx.stx_mode & 0222) == 0)
                             : attribute_word(fd_, stx.stx_mode, xattrs_usable_);
        return true;
    }

    bool close(Error& why) override {
        if (fd_ < 0) return true;
        bool ok = true;
        if (placement_) {
            ok = placement_->commit(why);
            placement_.reset();
        }
        const int rc = ::close(fd_);
        fd_ = -1;
        if (rc == 0 || errno == EINTR || !ok) return ok;  // after EINTR the descriptor is gone
        why = system_error(errno);
        return false;
    }

  private:
    bool set_xattr(const char* xname, std::string_view value, Error& why) {
        if (!xattrs_usable_) {
            why = system_error(EACCES);
            return false;
        }
        count_ea_write();
        if (fsetxattr(fd_, xname, value.data(), value.size(), 0) == 0) return true;
        why = refusal(errno, xattr_error_text(errno));
        return false;
    }

    bool usable(Error& why) const {
        if (directory_) {
            why = system_error(EISDIR);
            return false;
        }
        if (fd_ < 0) {
            why = system_error(EBADF);
            return false;
        }
        return true;
    }

    int fd_;
    bool directory_;
    bool xattrs_usable_;
    EaNamespace eas_;
    bool fresh_;
    bool memory_fs_;
    bool flag_record_;
    std::unique_ptr<Placement> placement_;  // a new file, until it is in place
    struct Known {
        std::time_t born = 0, modified = 0;
        std::uint64_t size = 0;
        mode_t mode = 0;
    };
    std::optional<Known> known_;  // a new regular file: what it holds, as we made it

    void wrote_up_to(std::uint64_t end) {
        if (!known_) return;
        known_->size = std::max(known_->size, end);
        known_->modified = now();
    }
    bool kept_ = false;  // set_attributes kept kept_word_ in user.DOSATTRIB
    std::uint32_t kept_word_ = 0;
    std::string written_record_;  // the flag record set_eas wrote last

    // Asked once: the descriptor names the same entry for the handle's life.
    std::pair<dev_t, ino_t> identity() const {
        if (!identity_ && fd_ >= 0) {
            struct stat st;
            if (fstat(fd_, &st) == 0) identity_ = {st.st_dev, st.st_ino};
        }
        return identity_.value_or(std::pair<dev_t, ino_t>{0, 0});
    }
    mutable std::optional<std::pair<dev_t, ino_t>> identity_;
};

}  // namespace

std::unique_ptr<EntryHandle> make_entry_handle(int fd, bool directory, bool xattrs_usable,
                                               EaNamespace eas, EntryTraits traits,
                                               std::unique_ptr<Placement> placement) {
    return std::make_unique<DiskEntry>(fd, directory, xattrs_usable, eas, traits,
                                       std::move(placement));
}

}  // namespace cv::disk

namespace cv {

bool ea_xattr_name(EaNamespace space, const Fea2View& ea, std::string& xname, Error& why) {
    const std::string_view prefix = space == EaNamespace::os2 ? kOs2Prefix : kUserPrefix;
    xname.assign(prefix);
    xname += ea.name;
    if (is_record_name(ea.name)) {
        why = refusal(EPERM, "the name is taken by cvunpack's own records");
        return false;
    }
    if (xname.size() > XATTR_NAME_MAX) {
        why = refusal(ENAMETOOLONG, "the name is too long for Linux (" +
                                        std::to_string(xname.size()) + " bytes with \"" +
                                        std::string(prefix) + "\", at most " +
                                        std::to_string(XATTR_NAME_MAX) + ")");
        return false;
    }
    if (ea.flags != 0 && ea.name.find('\n') != std::string_view::npos) {
        why = refusal(EINVAL, "its flag byte cannot be recorded: the name holds a line feed");
        return false;
    }
    return true;
}

}  // namespace cv
