// The metadata an entry carries, in both directions: the attribute word, the
// EAs' flag record, and reading all of it back, stamp included, from a file
// for a packer.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "cv/eameta.h"
#include "cv/stamp.h"
#include "disk/disk.h"
#include "disk/testing.h"

namespace cv {

namespace disk {

namespace {

std::atomic<std::uint64_t> folder_reads, names_read, resolutions, eas_offered, ea_writes;
std::atomic<bool> no_openat2;

bool parse_attr_word(const std::string& text, std::uint32_t& word) {
    if (text.size() != 10 || text[0] != '0' || text[1] != 'x') return false;
    std::uint32_t w = 0;
    for (std::size_t i = 2; i < text.size(); i++) {
        const int digit = hex_digit(text[i]);
        if (digit < 0) return false;
        w = w << 4 | static_cast<std::uint32_t>(digit);
    }
    word = w;
    return true;
}

}  // namespace

void count_folder_read(std::uint64_t names) {
    folder_reads.fetch_add(1, std::memory_order_relaxed);
    names_read.fetch_add(names, std::memory_order_relaxed);
}
void count_resolution() {
    resolutions.fetch_add(1, std::memory_order_relaxed);
}
void count_eas_offered(std::uint64_t n) {
    eas_offered.fetch_add(n, std::memory_order_relaxed);
}
void count_ea_write() {
    ea_writes.fetch_add(1, std::memory_order_relaxed);
}
bool without_openat2() {
    return no_openat2.load(std::memory_order_relaxed);
}

DiskError system_error(int err) {
    return {err, std::strerror(err)};
}

DiskError refusal(int err, std::string reason) {
    return {err, std::move(reason)};
}

// --- extended attributes -------------------------------------------------------

bool read_xattr(int fd, const char* name, std::string& out) {
    for (;;) {
        const ssize_t n = fgetxattr(fd, name, nullptr, 0);
        if (n < 0) return false;
        out.resize(static_cast<std::size_t>(n));
        const ssize_t got = fgetxattr(fd, name, out.data(), out.size());
        if (got >= 0) {
            out.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;  // grew in between: ask again
    }
}

bool unsupported(int err) {
    return err == ENOTSUP;
}

std::string xattr_error_text(int err, std::string_view space) {
    if (unsupported(err))
        return "the file system keeps no " + std::string(space) + " extended attributes (" +
               std::strerror(err) + ")";
    return std::strerror(err);
}

std::uint32_t attribute_word(int fd, mode_t mode, bool xattrs_usable) {
    std::string text;
    std::uint32_t word = 0;
    const bool kept =
        xattrs_usable && ((read_xattr(fd, kDosAttribXattr, text) && parse_dosattrib(text, word)) ||
                          (read_xattr(fd, kOldAttrXattr, text) && parse_attr_word(text, word)));
    return known_attribute_word(mode, kept, word);
}

std::uint32_t known_attribute_word(mode_t mode, bool kept, std::uint32_t word) {
    const bool is_dir = S_ISDIR(mode);
    const bool no_write = (mode & 0222) == 0;
    // The directory bit, and a file's read-only bit, say what the file is now.
    word &= ~kDirectory;
    if (is_dir) word |= kDirectory;
    if (!is_dir || !kept) word = no_write ? word | kReadOnly : word & ~kReadOnly;
    return word;
}

// --- the flag record -----------------------------------------------------------

FlagRecord FlagRecord::parse(std::string_view text) {
    FlagRecord r;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.size() < 4 || line[2] != ' ') continue;
        const int hi = hex_digit(line[0]), lo = hex_digit(line[1]);
        if (hi < 0 || lo < 0) continue;
        const std::string name(line.substr(3));
        r.where_[name].push_back(r.lines_.size());
        r.lines_.push_back({name, static_cast<std::uint8_t>(hi * 16 + lo), true});
    }
    return r;
}

std::string FlagRecord::format() const {
    std::string text;
    for (const Line& line : lines_)
        if (line.live) text += eaflags_line(line.name, line.flags);
    return text;
}

void FlagRecord::forget(std::string_view name) {
    const auto it = where_.find(std::string(name));
    if (it == where_.end()) return;
    for (const std::size_t i : it->second) lines_[i].live = false;
    where_.erase(it);
}

void FlagRecord::set(std::string_view name, std::uint8_t flags) {
    forget(name);
    if (flags == 0) return;
    where_[std::string(name)].push_back(lines_.size());
    lines_.push_back({std::string(name), flags, true});
}

std::uint8_t FlagRecord::flags_of(std::string_view name) const {
    const auto it = where_.find(std::string(name));
    return it == where_.end() || it->second.empty() ? 0 : lines_[it->second.back()].flags;
}

}  // namespace disk

namespace disk_testing {

Counts counts() {
    return {disk::folder_reads.load(), disk::names_read.load(), disk::resolutions.load(),
            disk::eas_offered.load(), disk::ea_writes.load()};
}

void reset_counts() {
    disk::folder_reads = 0;
    disk::names_read = 0;
    disk::resolutions = 0;
    disk::eas_offered = 0;
    disk::ea_writes = 0;
}

void set_without_openat2(bool on) {
    disk::no_openat2 = on;
}

}  // namespace disk_testing

// --- the packer's direction ------------------------------------------------------

bool read_metadata(int fd, DiskMetadata& out, DiskError& why) {
    out = DiskMetadata{};
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why = disk::system_error(errno);
        return false;
    }
    out.attr = disk::attribute_word(fd, st.st_mode, true);
    os2_stamp(st.st_mtime, out.fdate, out.ftime, &out.time_clamped);

    std::string names;
    for (;;) {
        const ssize_t n = flistxattr(fd, nullptr, 0);
        if (n < 0) {
            if (disk::unsupported(errno)) return true;  // no EAs can be there
            why = disk::system_error(errno);
            return false;
        }
        names.resize(static_cast<std::size_t>(n));
        const ssize_t got = flistxattr(fd, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) {
            why = disk::system_error(errno);
            return false;
        }
    }
    std::string text;
    const disk::FlagRecord record = disk::read_xattr(fd, kEaFlagsXattr, text)
                                        ? disk::FlagRecord::parse(text)
                                        : disk::FlagRecord{};
    for (std::size_t at = 0; at < names.size();) {
        const std::string xname = names.c_str() + at;
        at += xname.size() + 1;
        if (xname == kStoredNameXattr) {
            if (!disk::read_xattr(fd, xname.c_str(), out.stored_name)) out.stored_name.clear();
            continue;
        }
        if (xname.rfind(disk::kUserPrefix, 0) != 0 || xname == kDosAttribXattr ||
            xname == kOldAttrXattr || xname == kEaFlagsXattr || cv::is_desktop_attribute(xname))
            continue;
        const std::string name = xname.substr(disk::kUserPrefix.size());
        std::string value;
        if (!disk::read_xattr(fd, xname.c_str(), value)) {
            if (errno == ENODATA) continue;  // removed since it was listed
            why = disk::refusal(errno, "EA " + name + ": " + std::strerror(errno));
            return false;
        }
        if (name.empty() || name.size() > 0xFF || value.size() > 0xFFFF) {
            out.skipped.push_back(name);
            continue;
        }
        out.eas.push_back({.flags = record.flags_of(name),
                           .name = name,
                           .value = std::vector<std::uint8_t>(value.begin(), value.end())});
    }
    std::sort(out.eas.begin(), out.eas.end(),
              [](const Fea2Item& a, const Fea2Item& b) { return a.name < b.name; });
    return true;
}

}  // namespace cv
