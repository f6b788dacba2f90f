// DosQueryPathInfo and DosSetPathInfo on Linux.
//
// How OS/2's file information is kept here (README.md describes it for users):
// - An EA named N becomes the extended attribute "user." + N, holding the EA's
//   value bytes as stored (its type word and length word included).  Setting
//   an EA with an empty value deletes it, as on OS/2.
// - The EAs' flag bytes go in "user.cvunpack.eaflags": one line per EA of the
//   file whose flag byte is not 0, "<two lower-case hex digits> <name>\n", in
//   the order the EAs were set.  The attribute is absent when no EA has flags.
// - The 32-bit attribute word goes in "user.cvunpack.attr" as "0x" and eight
//   lower-case hex digits.  Its read-only bit also takes every write
//   permission off a regular file.
// - FDATE/FTIME stamps are local time.  Only the last-write stamp can be set;
//   the access time is left alone and Linux has no settable creation time.
// EA names that would clash with our own two attributes are refused.
//
// Level 2 reports a failure tied to one EA with oError at that EA's entry
// (offset from the start of the list) and nothing after it applied; oError 0
// means the failure concerns the whole call.  Level 1 returns
// ERROR_INVALID_PARAMETER only for a last-write stamp that names no real
// moment, after applying the attribute word.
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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cv/fea2list.h"
#include "os2/os2.h"
#include "os2/pathmap.h"

namespace cv {

namespace {

constexpr std::string_view kUserPrefix = "user.";
constexpr char kAttrXattr[] = "user.cvunpack.attr";
constexpr char kFlagsXattr[] = "user.cvunpack.eaflags";

class FdCloser {
  public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser() {
        if (fd_ >= 0) close(fd_);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;

  private:
    int fd_;
};

// os2_fail_errno's return code with a reason of our own wording.
APIRET fail_errno(int err, const std::string& reason) {
    const APIRET rc = os2_fail_errno(err);
    return os2_fail(rc, reason.c_str());
}

bool unsupported(int err) {
    return err == ENOTSUP;
}

std::string errno_text(int err) {
    if (unsupported(err))
        return std::string("the file system keeps no user extended attributes (") +
               std::strerror(err) + ")";
    return std::strerror(err);
}

// The whole value of one extended attribute; false with errno set if there is
// none or it cannot be read.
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

// --- the flag record --------------------------------------------------------

using FlagRecord = std::vector<std::pair<std::string, std::uint8_t>>;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Lines that do not read as "hh name" are dropped: the record is ours, and a
// damaged line can only lose a flag, never invent an EA.
FlagRecord parse_flag_record(std::string_view text) {
    FlagRecord r;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.size() < 4 || line[2] != ' ') continue;
        const int hi = hex_digit(line[0]), lo = hex_digit(line[1]);
        if (hi < 0 || lo < 0) continue;
        r.emplace_back(std::string(line.substr(3)), static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return r;
}

std::string format_flag_record(const FlagRecord& record) {
    std::string text;
    for (const auto& [name, flags] : record) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x ", flags);
        text += hex + name + '\n';
    }
    return text;
}

void forget_flags(FlagRecord& record, std::string_view name) {
    std::erase_if(record, [&](const auto& e) { return e.first == name; });
}

// --- level 2: EAs -----------------------------------------------------------

bool is_our_own(std::string_view xname) {
    return xname == kAttrXattr || xname == kFlagsXattr;
}

// Attaches one EA; on failure returns the code with the reason set.
APIRET set_one_ea(int fd, const Fea2View& ea, std::string& xname) {
    xname.assign(kUserPrefix);
    xname += ea.name;
    if (is_our_own(xname))
        return os2_fail(ERROR_ACCESS_DENIED, "the name is taken by cvunpack's own records");
    if (xname.size() > XATTR_NAME_MAX)
        return os2_fail(ERROR_FILENAME_EXCED_RANGE,
                        ("the name is too long for Linux (" + std::to_string(xname.size()) +
                         " bytes with \"user.\", at most " + std::to_string(XATTR_NAME_MAX) + ")")
                            .c_str());
    if (ea.flags != 0 && ea.name.find('\n') != std::string_view::npos)
        return os2_fail(ERROR_INVALID_PARAMETER,
                        "its flag byte cannot be recorded: the name holds a line feed");
    if (ea.value.empty()) {
        if (fremovexattr(fd, xname.c_str()) != 0 && errno != ENODATA)
            return fail_errno(errno, errno_text(errno));
        return NO_ERROR;
    }
    if (fsetxattr(fd, xname.c_str(), ea.value.data(), ea.value.size(), 0) != 0) {
        const int err = errno;
        if (err == ENOSPC || err == E2BIG)
            return fail_errno(err, "no room for a value of " + std::to_string(ea.value.size()) +
                                       " bytes (" + std::strerror(err) + ")");
        return fail_errno(err, errno_text(err));
    }
    return NO_ERROR;
}

APIRET set_eas(PCSZ path, EAOP2& op) {
    if (op.fpFEA2List == nullptr) return os2_fail(ERROR_INVALID_PARAMETER, "no EA list given");
    const auto* list = reinterpret_cast<const std::uint8_t*>(op.fpFEA2List);
    // As on OS/2, the list is as long as its cbList says; the caller vouches
    // for that much memory.
    const std::uint32_t cblist = std::uint32_t{list[0]} | std::uint32_t{list[1]} << 8 |
                                 std::uint32_t{list[2]} << 16 | std::uint32_t{list[3]} << 24;
    const Fea2Parse parsed = parse_fea2list(list, cblist);
    if (!parsed.sound()) {
        op.oError = static_cast<ULONG>(parsed.fault_offset);
        return os2_fail(ERROR_EA_LIST_INCONSISTENT, parsed.fault.c_str());
    }
    APIRET rc;
    const int fd = open_existing(path, rc);
    if (fd < 0) return rc;
    FdCloser closer(fd);

    std::string text;
    FlagRecord record;
    if (read_xattr(fd, kFlagsXattr, text)) record = parse_flag_record(text);
    const std::string before = format_flag_record(record);

    APIRET result = NO_ERROR;
    std::string xname;
    for (const Fea2View& ea : parsed.eas) {
        if (APIRET r = set_one_ea(fd, ea, xname); r != NO_ERROR) {
            op.oError = static_cast<ULONG>(ea.offset);
            result = r;
            break;
        }
        forget_flags(record, ea.name);
        if (!ea.value.empty() && ea.flags != 0) record.emplace_back(ea.name, ea.flags);
    }

    const std::string after = format_flag_record(record);
    if (after != before) {
        const bool ok = after.empty()
                            ? fremovexattr(fd, kFlagsXattr) == 0 || errno == ENODATA
                            : fsetxattr(fd, kFlagsXattr, after.data(), after.size(), 0) == 0;
        if (!ok && result == NO_ERROR) {
            op.oError = 0;
            result = fail_errno(errno, "the EAs' flag bytes were not kept: " + errno_text(errno));
        }
    }
    return result;
}

// --- level 1: stamps and the attribute word ---------------------------------

int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// The moment an FDATE/FTIME pair names in local time, or false if it names
// none.  mktime would roll 31 June over into 1 July; such a date is refused
// here instead, as are hour 24 and second 58 and 59 (units 30 and 31).
bool local_moment(FDATE d, FTIME t, std::time_t& out) {
    const int year = 1980 + d.year;
    if (d.month < 1 || d.month > 12) return false;
    if (d.day < 1 || d.day > days_in_month(year, d.month)) return false;
    if (t.hours > 23 || t.minutes > 59 || t.twosecs > 29) return false;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_hour = t.hours;
    tm.tm_min = t.minutes;
    tm.tm_sec = t.twosecs * 2;
    tm.tm_isdst = -1;
    out = std::mktime(&tm);
    return out != static_cast<std::time_t>(-1);
}

std::string stamp_text(FDATE d, FTIME t) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", 1980 + d.year, int{d.month},
                  int{d.day}, int{t.hours}, int{t.minutes}, 2 * int{t.twosecs});
    return text;
}

// A moment as OS/2 stamps it, in local time, held to the years a stamp can
// name (1980 to 2107).
void os2_stamp(std::time_t when, FDATE& d, FTIME& t) {
    std::tm tm{};
    if (localtime_r(&when, &tm) == nullptr || tm.tm_year < 80) {
        d = FDATE{.day = 1, .month = 1, .year = 0};
        t = FTIME{.twosecs = 0, .minutes = 0, .hours = 0};
        return;
    }
    if (tm.tm_year > 80 + 127) {
        d = FDATE{.day = 31, .month = 12, .year = 127};
        t = FTIME{.twosecs = 29, .minutes = 59, .hours = 23};
        return;
    }
    d.year = static_cast<USHORT>(tm.tm_year - 80);
    d.month = static_cast<USHORT>(tm.tm_mon + 1);
    d.day = static_cast<USHORT>(tm.tm_mday);
    t.hours = static_cast<USHORT>(tm.tm_hour);
    t.minutes = static_cast<USHORT>(tm.tm_min);
    t.twosecs = static_cast<USHORT>(std::min(tm.tm_sec, 59) / 2);
}

bool parse_attr_word(const std::string& text, ULONG& word) {
    if (text.size() != 10 || text[0] != '0' || text[1] != 'x') return false;
    ULONG w = 0;
    for (std::size_t i = 2; i < text.size(); i++) {
        const int digit = hex_digit(text[i]);
        if (digit < 0) return false;
        w = w << 4 | static_cast<ULONG>(digit);
    }
    word = w;
    return true;
}

ULONG clamp32(std::uint64_t v) {
    return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(v);
}

APIRET query_standard(PCSZ path, FILESTATUS3& fs) {
    APIRET rc;
    const int fd = open_existing(path, rc);
    if (fd < 0) return rc;
    FdCloser closer(fd);
    struct statx stx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0)
        return os2_fail_errno(errno);
    const statx_timestamp& born = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_ctime;
    os2_stamp(static_cast<std::time_t>(born.tv_sec), fs.fdateCreation, fs.ftimeCreation);
    os2_stamp(static_cast<std::time_t>(stx.stx_atime.tv_sec), fs.fdateLastAccess,
              fs.ftimeLastAccess);
    os2_stamp(static_cast<std::time_t>(stx.stx_mtime.tv_sec), fs.fdateLastWrite, fs.ftimeLastWrite);
    fs.cbFile = clamp32(stx.stx_size);
    fs.cbFileAlloc = clamp32(stx.stx_blocks * 512);

    const bool is_dir = S_ISDIR(stx.stx_mode);
    const bool no_write = (stx.stx_mode & 0222) == 0;
    std::string text;
    ULONG word = 0;
    const bool kept = read_xattr(fd, kAttrXattr, text) && parse_attr_word(text, word);
    // The directory bit, and a file's read-only bit, say what the file is now.
    word &= ~FILE_DIRECTORY;
    if (is_dir) word |= FILE_DIRECTORY;
    if (!is_dir || !kept) word = no_write ? word | FILE_READONLY : word & ~FILE_READONLY;
    fs.attrFile = word;
    return NO_ERROR;
}

APIRET set_standard(PCSZ path, const FILESTATUS3& fs) {
    APIRET rc;
    const int fd = open_existing(path, rc);
    if (fd < 0) return rc;
    FdCloser closer(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) return os2_fail_errno(errno);

    APIRET result = NO_ERROR;
    char word[16];
    std::snprintf(word, sizeof word, "0x%08x", static_cast<unsigned>(fs.attrFile));
    if (fsetxattr(fd, kAttrXattr, word, std::strlen(word), 0) != 0) {
        const int err = errno;
        // Without user attributes, a word the mode shows in full loses nothing.
        const bool lost = (fs.attrFile & ~(FILE_READONLY | FILE_DIRECTORY)) != 0;
        if (!unsupported(err) || lost)
            result = fail_errno(err, std::string("the attribute word ") + word +
                                         " was not kept: " + errno_text(err));
    }
    if (S_ISREG(st.st_mode) && (fs.attrFile & FILE_READONLY) && (st.st_mode & 0222) != 0 &&
        fchmod(fd, st.st_mode & 07555) != 0 && result == NO_ERROR)
        result = os2_fail_errno(errno);

    std::time_t when;
    if (!local_moment(fs.fdateLastWrite, fs.ftimeLastWrite, when)) {
        if (result == NO_ERROR)
            result = os2_fail(
                ERROR_INVALID_PARAMETER,
                ("the last-write stamp " + stamp_text(fs.fdateLastWrite, fs.ftimeLastWrite) +
                 " names no real moment")
                    .c_str());
        return result;
    }
    const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                               {.tv_sec = when, .tv_nsec = 0}};
    if (futimens(fd, times) != 0 && result == NO_ERROR) {
        result = os2_fail_errno(errno);
        if (result == ERROR_INVALID_PARAMETER) result = ERROR_WRITE_FAULT;  // kept for the stamp
    }
    return result;
}

}  // namespace

APIRET DosQueryPathInfo(PCSZ path, ULONG level, PVOID info, ULONG cbInfoBuf) {
    if (level != FIL_STANDARD)
        return os2_fail(ERROR_INVALID_LEVEL, "information level not supported");
    if (info == nullptr || cbInfoBuf < sizeof(FILESTATUS3))
        return os2_fail(ERROR_BUFFER_OVERFLOW, "buffer too small for the information");
    return query_standard(path, *static_cast<FILESTATUS3*>(info));
}

APIRET DosSetPathInfo(PCSZ path, ULONG level, PVOID info, ULONG cbInfoBuf, ULONG options) {
    (void)options;  // write-through or not, each call reaches the file system at once
    if (level == FIL_STANDARD) {
        if (info == nullptr || cbInfoBuf < sizeof(FILESTATUS3))
            return os2_fail(ERROR_INVALID_PARAMETER, "buffer too small for the information");
        return set_standard(path, *static_cast<const FILESTATUS3*>(info));
    }
    if (level == FIL_QUERYEASIZE) {
        if (info == nullptr || cbInfoBuf < sizeof(EAOP2))
            return os2_fail(ERROR_INVALID_PARAMETER, "buffer too small for an EAOP2");
        return set_eas(path, *static_cast<EAOP2*>(info));
    }
    return os2_fail(ERROR_INVALID_LEVEL, "information level not supported");
}

}  // namespace cv
