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

// Shared by the whole process. Each counter stands alone and orders no other data, so relaxed
// operations are enough.
std::atomic<std::uint64_t> folder_reads, names_read, resolutions, eas_offered, ea_writes;
std::atomic<bool> no_openat2;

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

// --- extended attributes -------------------------------------------------------

bool read_xattr(int fd, const char* name, std::string& out) {
    // The first call only asks for the size. A value that shrank before the second is trimmed to
    // what was read; ERANGE starts over with a fresh size. On failure errno is still the one from
    // fgetxattr, which read_metadata relies on, and `out` may hold a resized buffer.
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
    std::optional<std::uint32_t> kept;
    if (xattrs_usable && read_xattr(fd, kDosAttribXattr, text)) kept = parse_dosattrib(text);
    // Consulted only when the first attribute is absent, unreadable or does not parse, so a valid
    // first one wins.
    if (!kept && xattrs_usable && read_xattr(fd, kOldAttrXattr, text)) kept = parse_old_attr(text);
    // The last argument is true only when nobody has write permission: mode 0444 gives true, 0644
    // gives false.
    return cv::attribute_word(kept, S_ISDIR(mode), (mode & 0222) == 0);
}

}  // namespace disk

namespace disk_testing {

Counts counts() {
    // Five separate loads, not one snapshot: counts made by other threads meanwhile may show in
    // some fields and not in others.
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

// Stays in force until set again; reset_counts() leaves it alone.
void set_without_openat2(bool on) {
    disk::no_openat2 = on;
}

}  // namespace disk_testing

// --- the packer's direction ------------------------------------------------------

bool read_metadata(int fd, EntryMeta& meta, MetadataNotes& notes, Error& why) {
    // Cleared before anything can fail, so nothing from an earlier file remains. A later failure
    // can still leave `meta` partly filled, so its contents count only when true is returned.
    notes = MetadataNotes{};
    meta.eas.clear();
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why = cv::system_error(errno);
        return false;
    }
    meta.is_directory = S_ISDIR(st.st_mode);
    meta.fattr = disk::attribute_word(fd, st.st_mode, true);
    std::uint16_t fdate = 0, ftime = 0;
    os2_stamp(st.st_mtime, fdate, ftime, &notes.time_clamped);
    meta.set_stamp_words(fdate, ftime);

    std::string names;
    for (;;) {
        const ssize_t n = flistxattr(fd, nullptr, 0);
        if (n < 0) {
            // Still a success: the attribute word and the stamp are already set, and the EA list
            // stays empty.
            if (disk::unsupported(errno)) return true;  // no EAs can be there
            why = cv::system_error(errno);
            return false;
        }
        names.resize(static_cast<std::size_t>(n));
        const ssize_t got = flistxattr(fd, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) {
            why = cv::system_error(errno);
            return false;
        }
    }
    std::string text;
    // The flags of all EAs sit together in one attribute, so it is read before the loop that looks
    // each name up in it. Without it a default record is used.
    const FlagRecord record =
        disk::read_xattr(fd, kEaFlagsXattr, text) ? FlagRecord::parse(text) : FlagRecord{};
    for (std::size_t at = 0; at < names.size();) {
        // The list is a run of NUL-terminated names: for "user.a" at offset 0 the next name starts
        // at 6 + 1 = 7.
        const std::string xname = names.c_str() + at;
        at += xname.size() + 1;
        if (xname == kStoredNameXattr) {
            // A failed read may leave a sized buffer behind, which would pass for a name. The
            // failure itself does not stop the file from being read.
            if (!disk::read_xattr(fd, xname.c_str(), notes.stored_name)) notes.stored_name.clear();
            continue;
        }
        // rfind with position 0 tries the start only, which makes it a prefix test.
        if (xname.rfind(kUserPrefix, 0) != 0 || cv::is_desktop_attribute(xname)) continue;
        const std::string name = xname.substr(kUserPrefix.size());
        if (is_record_name(name)) continue;
        std::string value;
        if (!disk::read_xattr(fd, xname.c_str(), value)) {
            if (errno == ENODATA) continue;  // removed since it was listed
            why = cv::refusal(errno, "EA " + name + ": " + std::strerror(errno));
            return false;
        }
        // The limits are what a one-byte name length and a two-byte value length can hold: a
        // 255-byte name passes, a 256-byte one is listed in notes.skipped, and reading goes on
        // with the next EA.
        if (name.empty() || name.size() > 0xFF || value.size() > 0xFFFF) {
            notes.skipped.push_back(name);
            continue;
        }
        meta.eas.push_back({.flags = record.flags_of(name),
                            .name = name,
                            .value = std::vector<std::uint8_t>(value.begin(), value.end())});
    }
    // The system promises no order for listed names; sorting makes the result independent of it.
    std::sort(meta.eas.begin(), meta.eas.end(),
              [](const Fea2Item& a, const Fea2Item& b) { return a.name < b.name; });
    return true;
}

}  // namespace cv
