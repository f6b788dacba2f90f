// EAs, last-write stamps and attribute words reach the Linux file system as
// README.md documents them: EAs as user.<name> holding the stored value, flag
// bytes and the attribute word in our own user.cvunpack.* attributes, the
// stamp as local time (checked here in a fixed zone), read-only as lost write
// permission.  Damaged EA blocks, EAs Linux refuses and stamps that name no
// moment are reported and never stop the run, and an entry that could not be
// made leaves whatever stands at its path untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "cv/fea2list.h"
#include "cvunpack/cvunpack.h"
#include "support/testutil.h"

namespace {

using cvtest::Bytes;
using cvtest::PackEntry;
using cvtest::TempDir;

// Copies by iterator range, so zero bytes inside a value survive; the result can be compared with
// the string values that user_xattrs gives.
std::string str(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

using cvtest::user_xattrs;

// Uses lstat, so a symbolic link would be described itself and not followed. A failed call is
// recorded without ending the test, and the caller then gets a zeroed struct, whose st_mtime is 0.
struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Every test runs in a zone three hours east of UTC with no summer time, so a
// stamp read as UTC, or the zone ignored, shows.  It fails at once, saying
// why, where the test folder keeps no user extended attributes.
class EaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string probe = dir_ / "probe";
        cvtest::write_file(probe, {});
        // FAIL is fatal inside SetUp, so googletest skips the test body and the reason is reported
        // once, not as a string of attribute mismatches.
        if (setxattr(probe.c_str(), "user.probe", "1", 1, 0) != 0)
            FAIL() << "user extended attributes cannot be used in " << dir_.path() << ": "
                   << std::strerror(errno) << "; these tests need them";
        // The probe must be gone before the body runs: NothingIsSetWhereTheEntryCouldNotBeMade
        // compares the whole folder listing with a single expected name.
        unlink(probe.c_str());
    }
    // The moment a local stamp in this zone names.
    static std::time_t local(int y, int mo, int d, int h, int mi, int s) {
        return cvtest::east_zone_time(y, mo, d, h, mi, s);
    }
    // Packs the entries in the order given and runs the unpacker with dir_ as its working folder,
    // so relative entry names land under dir_.
    cvtest::RunResult unpack(const std::vector<PackEntry>& entries) {
        return cvtest::unpack_bytes(cvtest::build_packed_file(entries), dir_.path());
    }
    // Stands for the whole test, because local time matters on both sides: the unpacker turns
    // stamps into moments, and DosQueryPathInfo, called in this process, turns them back.
    cvtest::EastZone zone_;
    TempDir dir_;
};

// A file entry of 10 bytes, a size that AttributeWordIsKeptWholeAndReadBack relies on. Empty eas
// means no EA block at all. Stamp and attribute fields left alone come out as 1980-01-01 00:00:00
// and a word of 0x0, which later tests check.
PackEntry file(std::string name, Bytes eas = {}) {
    return {.meta = {.name = std::move(name)},
            .data = cvtest::to_bytes("contents\r\n"),
            .raw_eas = std::move(eas)};
}

TEST_F(EaTest, EasReachFilesAndDirectoriesAsStored) {
    const Bytes longname = cv::ea_ascii_value("My Documents");
    // This value and the next hold zero bytes in the middle, so a copy that stopped at the first
    // one, as with a C string, would come out short in the comparison below.
    const Bytes key = {0xFE, 0xFF, 3, 0, 0x00, 0xFF, 0x0A};
    const Bytes type = {0xDF, 0xFF, 0, 0, 1, 0, 0xFD, 0xFF, 4, 0, 'T', 'e', 'x', 't'};
    PackEntry docs{.meta = {.name = "DOCS",
                            .is_directory = true,
                            .fyear = 1,
                            .eas = {{.name = ".LONGNAME", .value = longname},
                                    {.flags = 0x80,
                                     .name = "APP.KEY",
                                     .value = key}}}};  // a directory's stamp fields go unused
    // The folder is written in lower case and with a backslash, yet the file is looked for in
    // DOCS/NOTE.TXT below: the entry has to find the existing directory whatever the case of the
    // letters.
    PackEntry note = file("docs\\NOTE.TXT", cv::build_fea2list({{.name = ".TYPE", .value = type}}));
    note.meta.fattr = cv::FILE_ARCHIVED;
    // Years count from 1980 and seconds in steps of two, so 19 means 1999 and the ftwosec of 29
    // means 58 seconds.
    note.meta.fyear = 19, note.meta.fmonth = 2, note.meta.fday = 28, note.meta.fhour = 23,
    note.meta.fminute = 59;
    note.meta.ftwosec = 29;
    PackEntry plain = file("PLAIN.DAT");  // no EA block: no "Unpacking EAs", still dated
    // Year 20 is 2000, a century year that does have a 29 February; 2100, tried in
    // StampsOutsideTheCalendarLeaveTheWriteTime, does not.
    plain.meta.fyear = 20, plain.meta.fmonth = 2, plain.meta.fday = 29, plain.meta.fhour = 0,
    plain.meta.fminute = 0;
    plain.meta.ftwosec = 0;
    const std::time_t before = std::time(nullptr);
    const auto r = unpack({docs, note, plain});

    std::vector<std::string> expected = cvtest::title_lines();
    for (const char* line :
         {"Creating Directory DOCS", "Unpacking EAs", "Unpacking file docs\\NOTE.TXT",
          "Unpacking EAs", "Unpacking file PLAIN.DAT", "Corvane Unpacker Done"})
        expected.push_back(line);
    // The display keeps each name as the packed file spells it, so docs\NOTE.TXT stays in lower
    // case although it lands in DOCS.
    EXPECT_EQ(r.out_lines(), expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    // The whole map is compared, so this also proves absences: a directory gets no user.DOSATTRIB,
    // and .LONGNAME, whose flag byte is 0, gets no line in user.cvunpack.eaflags.
    EXPECT_EQ(user_xattrs(dir_ / "DOCS"),
              (std::map<std::string, std::string>{{"user..LONGNAME", str(longname)},
                                                  {"user.APP.KEY", str(key)},
                                                  {"user.cvunpack.eaflags", "80 APP.KEY\n"}}));
    // Had the directory's fyear of 1 been applied, the time would lie in 1981, far below this
    // bound. The second of slack allows for the clock and the file's stamp being taken at
    // different granularity.
    EXPECT_GE(stat_of(dir_ / "DOCS").st_mtime, before - 1);
    EXPECT_EQ(user_xattrs(dir_ / "DOCS/NOTE.TXT"),
              (std::map<std::string, std::string>{{"user..TYPE", str(type)},
                                                  {"user.DOSATTRIB", std::string("0x20\0", 5)}}));
    EXPECT_EQ(stat_of(dir_ / "DOCS/NOTE.TXT").st_mtime, local(1999, 2, 28, 23, 59, 58));
    EXPECT_EQ(stat_of(dir_ / "PLAIN.DAT").st_mtime, local(2000, 2, 29, 0, 0, 0));
}

TEST_F(EaTest, LaterEntriesReplaceAndDeleteEas) {
    // The same directory twice: the second entry changes one EA's flags,
    // deletes another with an empty value and adds a third.
    const Bytes a = cv::ea_ascii_value("a"), b = cv::ea_ascii_value("b");
    // ONE goes from flags 0x80 to 0, TWO has the empty value that deletes, and NEW comes with
    // 0x40. Deleting is a normal request, so neither a message nor a failing status is expected.
    const auto r = unpack({{.meta = {.name = "D",
                                     .is_directory = true,
                                     .eas = {{.flags = 0x80, .name = "ONE", .value = a},
                                             {.flags = 0x80, .name = "TWO", .value = a}}}},
                           {.meta = {.name = "D",
                                     .is_directory = true,
                                     .eas = {{.name = "ONE", .value = b},
                                             {.name = "TWO"},
                                             {.flags = 0x40, .name = "NEW", .value = b}}}}});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // The flag record has to be brought up to date, not appended to: ONE's 80 goes because its new
    // flags are 0, TWO's goes with the EA itself, and only "40 NEW" is left.
    EXPECT_EQ(
        user_xattrs(dir_ / "D"),
        (std::map<std::string, std::string>{
            {"user.ONE", str(b)}, {"user.NEW", str(b)}, {"user.cvunpack.eaflags", "40 NEW\n"}}));
}

TEST_F(EaTest, OneTrailingSlashIsDroppedForTheEas) {
    // One block serves all four entries, so finding user.K at each path depends on nothing but how
    // the name's ending is treated.
    const Bytes eas = cv::build_fea2list({{.name = "K", .value = cv::ea_ascii_value("v")}});
    // "B//" loses one slash and becomes "B/", which Linux still takes as the directory B. "F.TXT/"
    // is the stricter case, since on Linux a path ending in a slash cannot name a regular file.
    const auto r = unpack({{.meta = {.name = "A/", .is_directory = true}, .raw_eas = eas},
                           {.meta = {.name = "B//", .is_directory = true}, .raw_eas = eas},
                           {.meta = {.name = "C\\", .is_directory = true}, .raw_eas = eas},
                           file("F.TXT/", eas)});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = r.out_lines();
    // Only the path used for the file system is trimmed; the line shown keeps the slash.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Creating Directory A/"), lines.end());
    for (const char* path : {"A", "B", "C", "F.TXT"})
        EXPECT_EQ(user_xattrs(dir_ / path).count("user.K"), 1u) << path;
}

TEST_F(EaTest, StampsOutsideTheCalendarLeaveTheWriteTime) {
    // Nearly all these values fit their bit fields and so reach the calendar check unchanged.
    // DAY32 does not: the five-bit day cuts 32 to 0. TWOSEC30 would mean second 60, and year 120
    // is 2100, which has no 29 February.
    struct Case {
        const char* name;
        std::int16_t year, month, day, hour, minute, twosec;
    } cases[] = {
        {"MONTH0", 20, 0, 1, 0, 0, 0},    {"MONTH13", 20, 13, 1, 0, 0, 0},
        {"MONTH15", 20, 15, 1, 0, 0, 0},  {"DAY0", 20, 1, 0, 0, 0, 0},
        {"DAY32", 20, 1, 32, 0, 0, 0},    {"APR31", 20, 4, 31, 0, 0, 0},
        {"FEB30", 20, 2, 30, 0, 0, 0},    {"FEB29.2100", 120, 2, 29, 0, 0, 0},
        {"HOUR24", 20, 1, 1, 24, 0, 0},   {"HOUR31", 20, 1, 1, 31, 0, 0},
        {"MINUTE60", 20, 1, 1, 0, 60, 0}, {"TWOSEC30", 20, 1, 1, 0, 0, 30},
        {"TWOSEC31", 20, 1, 1, 0, 0, 31},
    };
    std::vector<PackEntry> entries;
    for (const Case& c : cases) {
        PackEntry e = file(c.name);
        // The two bits make the word 3, hence the "0x3" expected below, and the read-only one must
        // also clear the write bits.
        e.meta.fattr = cv::FILE_READONLY | cv::FILE_HIDDEN;  // applied all the same
        e.meta.fyear = c.year, e.meta.fmonth = c.month, e.meta.fday = c.day;
        e.meta.fhour = c.hour, e.meta.fminute = c.minute, e.meta.ftwosec = c.twosec;
        entries.push_back(e);
    }
    // Taken on both sides of the run, so a write time left alone must fall between them, give or
    // take a second.
    const std::time_t before = std::time(nullptr);
    const auto r = unpack(entries);
    const std::time_t after = std::time(nullptr);
    // An unusable stamp is reported on standard error but leaves the status at 0, unlike a damaged
    // or refused EA, which makes it 4.
    EXPECT_EQ(r.status, 0) << r.err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const struct stat st = stat_of(dir_ / c.name);
        EXPECT_GE(st.st_mtime, before - 1);
        EXPECT_LE(st.st_mtime, after + 1);
        EXPECT_EQ(st.st_mode & 0222, 0u);
        EXPECT_EQ(user_xattrs(dir_ / c.name)["user.DOSATTRIB"], std::string("0x3\0", 4));
        EXPECT_NE(r.err.find(std::string("cvunpack: ") + c.name + ": the last-write stamp"),
                  std::string::npos);
    }
    // The message gives the stamp decoded, with 120 already turned into 2100, not the raw fields.
    EXPECT_NE(r.err.find("2100-02-29 00:00:00 names no real moment"), std::string::npos) << r.err;
}

TEST_F(EaTest, StampFieldsAreCutBeforeUse) {
    PackEntry m17 = file("M17");  // month 17 keeps 1: January
    m17.meta.fyear = 30, m17.meta.fmonth = 17, m17.meta.fday = 5, m17.meta.fhour = 6,
    m17.meta.fminute = 7, m17.meta.ftwosec = 4;
    PackEntry y = file("YEARNEG");  // year -1 keeps 127: 2107
    y.meta.fyear = -1, y.meta.fmonth = 12, y.meta.fday = 31, y.meta.fhour = 23, y.meta.fminute = 59,
    y.meta.ftwosec = 29;
    PackEntry m = file("MIN70");  // minute 70 keeps 6
    m.meta.fyear = 0, m.meta.fmonth = 1, m.meta.fday = 1, m.meta.fhour = 0, m.meta.fminute = 70,
    m.meta.ftwosec = 0;
    // Cutting is silent. Each value is reduced to its field's low bits first, and the calendar
    // check sees only the result: 17 is 16 + 1 and leaves 1, 70 is 64 + 6 and leaves 6. As these
    // results are real dates, standard error stays empty.
    const auto r = unpack({m17, y, m});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(stat_of(dir_ / "M17").st_mtime, local(2010, 1, 5, 6, 7, 8));
    // 1980 + 127 is 2107, past what 32-bit signed seconds can hold, so this needs a wider time_t
    // and a test file system that stores such late times.
    EXPECT_EQ(stat_of(dir_ / "YEARNEG").st_mtime, local(2107, 12, 31, 23, 59, 58));
    EXPECT_EQ(stat_of(dir_ / "MIN70").st_mtime, local(1980, 1, 1, 0, 6, 0));
}

// Changes the working folder for one test and back.
class InFolder {
  public:
    // With a null buffer and size 0, glibc's getcwd allocates the string itself, so this object
    // owns it and the destructor must free it. The working folder belongs to the whole process, so
    // relative paths everywhere change with it.
    explicit InFolder(const std::string& dir) : old_(getcwd(nullptr, 0)) {
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    // Runs even when an ASSERT_ leaves the test early, so the process is back in its old folder
    // before the fixture's dir_ is destroyed.
    ~InFolder() {
        EXPECT_EQ(chdir(old_), 0);
        std::free(old_);
    }

  private:
    char* old_;
};

TEST_F(EaTest, AttributeWordIsKeptWholeAndReadBack) {
    // Only the lowest bit, read-only, decides whether the file stays writable: 0x27 has it,
    // 0xffff0020 does not. The high bits of ODD mean nothing to the mode but must come back
    // unchanged. The lengths passed with each kept string include its closing zero byte.
    struct Case {
        const char* name;
        std::uint32_t attr;
        bool writable;
        std::string kept;  // user.DOSATTRIB, as Samba writes it
    } cases[] = {
        {"NONE", 0, true, std::string("0x0\0", 4)},
        {"RO", cv::FILE_READONLY, false, std::string("0x1\0", 4)},
        {"RHSA", 0x27, false, std::string("0x27\0", 5)},
        {"ODD", 0xFFFF0020u, true, std::string("0xffff0020\0", 11)},
    };
    std::vector<PackEntry> entries;
    for (const Case& c : cases) {
        PackEntry e = file(c.name);
        e.meta.fattr = c.attr;
        e.meta.fyear = 26, e.meta.fmonth = 7, e.meta.fday = 4, e.meta.fhour = 8,
        e.meta.fminute = 30, e.meta.ftwosec = 15;
        entries.push_back(e);
    }
    const auto r = unpack(entries);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // The mask can be read only by setting it, so it is set to 0 and put back at once. It is
    // needed for the expected modes: with a mask of 022, a writable file has 0644 and a read-only
    // one 0444.
    const mode_t mask = umask(0);
    umask(mask);
    // From here on names are relative to the unpacked folder, which also makes getfattr print
    // plain "RHSA" in its heading.
    InFolder in(dir_.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const struct stat st = stat_of(c.name);
        EXPECT_EQ(st.st_mode & 0777, c.writable ? 0666 & ~mask : 0444 & ~mask);
        EXPECT_EQ(user_xattrs(c.name)["user.DOSATTRIB"], c.kept);
        EXPECT_EQ(st.st_mtime, local(2006, 7, 4, 8, 30, 30));

        // The way back: the kept word and the file's time must give the very fields that were
        // packed. 08:30:30 local becomes hours 8, minutes 30, twosecs 15, and a conversion in UTC
        // would show hours 5.
        cv::FILESTATUS3 fs{};
        ASSERT_EQ(cv::DosQueryPathInfo(c.name, cv::FIL_STANDARD, &fs, sizeof fs), cv::NO_ERROR);
        EXPECT_EQ(fs.attrFile, c.attr);
        EXPECT_EQ(fs.fdateLastWrite.year, 26);
        EXPECT_EQ(fs.fdateLastWrite.month, 7);
        EXPECT_EQ(fs.fdateLastWrite.day, 4);
        EXPECT_EQ(fs.ftimeLastWrite.hours, 8);
        EXPECT_EQ(fs.ftimeLastWrite.minutes, 30);
        EXPECT_EQ(fs.ftimeLastWrite.twosecs, 15);
        EXPECT_EQ(fs.cbFile, 10u);
    }
    // getfattr shows the word as it shows one Samba wrote.
    EXPECT_EQ(
        cvtest::sh("getfattr -n user.DOSATTRIB RHSA; getfattr -e hex -n user.DOSATTRIB RHSA").out,
        "# file: RHSA\nuser.DOSATTRIB=\"0x27\"\n\n# file: RHSA\nuser.DOSATTRIB=0x3078323700\n\n");
    // Without a kept word, the word is read from what the file is.
    ASSERT_EQ(mkdir("PLAIN.DIR", 0755), 0);
    // The directory was made as PLAIN.DIR but is asked for in lower case, so the query must ignore
    // case as well. Made by mkdir and not by the unpacker, it carries no kept word.
    cv::FILESTATUS3 fs{};
    ASSERT_EQ(cv::DosQueryPathInfo("plain.dir", cv::FIL_STANDARD, &fs, sizeof fs), cv::NO_ERROR);
    EXPECT_EQ(fs.attrFile, cv::FILE_DIRECTORY);
    cvtest::write_file("BARE", {});
    // The missing write permission is the only sign of read-only here, as the file has no
    // attribute of its own.
    ASSERT_EQ(chmod("BARE", 0444), 0);
    // fs still holds the directory's answer, so the exact comparison that follows also shows that
    // attrFile is replaced, not added to.
    ASSERT_EQ(cv::DosQueryPathInfo("BARE", cv::FIL_STANDARD, &fs, sizeof fs), cv::NO_ERROR);
    EXPECT_EQ(fs.attrFile, cv::FILE_READONLY);
}

TEST_F(EaTest, DamagedEaBlocksAreAppliedAsFarAsTheyAreSound) {
    const Bytes v = cv::ea_ascii_value("value");
    const Bytes good =
        cv::build_fea2list({{.name = "FIRST", .value = v}, {.name = "SECOND", .value = v}});
    // FIRST's entry at 4 (23 bytes, padded to 24), SECOND's at 28; cbList 52.
    auto damaged = [&](auto change) {
        // Each case changes its own copy, so it has one fault only and the good block stays whole
        // for the WHOLE entry.
        Bytes b = good;
        change(b);
        return b;
    };
    // An entry starts with a 4-byte offset to the next, then flags, name length and a 2-byte value
    // length; the name follows at 8. So CUT ends inside SECOND's name (36 to 41), NONUL overwrites
    // the zero byte after it at 42, BACKWARD makes FIRST's offset point 2 bytes on, inside FIRST
    // itself, and NONAME sets FIRST's name length to 0. SHORT has not even the four bytes of
    // cbList.
    struct Case {
        const char* name;
        Bytes block;
        std::vector<std::string> kept;
    } cases[] = {
        {"CUT", damaged([](Bytes& b) { b.resize(40); }), {"user.FIRST"}},
        {"NONUL", damaged([](Bytes& b) { b[28 + 8 + 6] = 'X'; }), {"user.FIRST"}},
        {"BACKWARD", damaged([](Bytes& b) { b[4] = 2; }), {"user.FIRST"}},
        {"NONAME", damaged([](Bytes& b) { b[9] = 0; }), {}},
        {"SHORT", Bytes{52, 0}, {}},
    };
    std::vector<PackEntry> entries;
    // This first block leaves a whole list in the unpacker's buffer; the
    // next entry's block is the same list cut short, so trusting its cbList
    // instead of the bytes read would find SECOND there.
    entries.push_back(file("WHOLE", good));
    // CUT has to stay the first case, directly behind WHOLE, for the leftover bytes described
    // above to be in place.
    for (const Case& c : cases) entries.push_back(file(c.name, c.block));
    entries.push_back(file("AFTER"));
    const auto r = unpack(entries);
    // The run goes on to its normal closing line, and the damage shows only in the status and in
    // the messages.
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out_lines().back(), "Corvane Unpacker Done");
    EXPECT_EQ(user_xattrs(dir_ / "WHOLE").size(), 3u);  // FIRST, SECOND, the attribute word
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = user_xattrs(dir_ / c.name);
        // Erasing also takes the attribute word out of the map, so that the names left are just
        // the EAs from the block.
        EXPECT_EQ(got.erase("user.DOSATTRIB"), 1u);  // the date and word follow regardless
        std::vector<std::string> names;
        for (const auto& [name, value] : got) names.push_back(name);
        // FIRST survives wherever it was sound itself, BACKWARD included: an entry is applied
        // although the step to the next one fails. With NONAME the first entry is the bad one, so
        // nothing is kept.
        EXPECT_EQ(names, c.kept);
        EXPECT_NE(r.err.find(std::string("cvunpack: ") + c.name + ": EA block damaged ("),
                  std::string::npos)
            << r.err;
        // This is the stamp that file() leaves by default, so a damaged block does not keep the
        // date from being set.
        EXPECT_EQ(stat_of(dir_ / c.name).st_mtime, local(1980, 1, 1, 0, 0, 0));
    }
    EXPECT_TRUE(cvtest::exists(dir_ / "AFTER"));
}

TEST_F(EaTest, EasLinuxRefusesAreReportedAndTheRestKept) {
    const Bytes v = cv::ea_ascii_value("v");
    // Linux allows 255 bytes for an attribute name, prefix included, so 251 + 5 is one too many.
    const std::string long_name(251, 'L');  // 256 bytes with "user."
    // The four refused EAs stand between A and C, so finding C afterwards proves that no refusal
    // ends the walk through the list.
    const auto r =
        unpack({file("F.TXT", cv::build_fea2list({{.name = "A", .value = v},
                                                  {.name = "BIG", .value = Bytes(5000, 'b')},
                                                  {.flags = 0x80, .name = long_name, .value = v},
                                                  {.name = "cvunpack.attr", .value = v},
                                                  {.name = "DOSATTRIB", .value = v},
                                                  {.flags = 0x80, .name = "C", .value = v}})),
                file("NEXT.TXT")});
    EXPECT_EQ(r.status, 4);
    const auto lines = r.out_lines();
    EXPECT_EQ(lines.back(), "Corvane Unpacker Done");
    EXPECT_NE(r.err.find("cvunpack: F.TXT: EA BIG not kept: no room for a value of 5000 bytes"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("cvunpack: F.TXT: EA " + long_name +
                         " not kept: the name is too long for Linux (256 bytes"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("cvunpack: F.TXT: EA cvunpack.attr not kept: the name is taken"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("cvunpack: F.TXT: EA DOSATTRIB not kept: the name is taken"),
              std::string::npos)
        << r.err;
    // The long name had flags 0x80 too, but flags are recorded only for EAs that were kept, so C's
    // line stands alone. user.DOSATTRIB holds the entry's own attribute word, not the value v that
    // the EA of that name brought.
    EXPECT_EQ(user_xattrs(dir_ / "F.TXT"),
              (std::map<std::string, std::string>{{"user.A", str(v)},
                                                  {"user.C", str(v)},
                                                  {"user.DOSATTRIB", std::string("0x0\0", 4)},
                                                  {"user.cvunpack.eaflags", "80 C\n"}}));
    EXPECT_EQ(stat_of(dir_ / "F.TXT").st_mtime, local(1980, 1, 1, 0, 0, 0));
    EXPECT_TRUE(cvtest::exists(dir_ / "NEXT.TXT"));
}

TEST_F(EaTest, NothingIsSetWhereTheEntryCouldNotBeMade) {
    // A directory stands where a file entry wants its file, and a path that
    // leaves the folder is refused: neither target may gain EAs, a stamp or
    // lose its write permission.
    ASSERT_EQ(mkdir((dir_ / "TAKEN").c_str(), 0755), 0);
    // Taken before the run, as the test's proof is that time and mode are the same afterwards.
    const struct stat st_before = stat_of(dir_ / "TAKEN");
    PackEntry taken = file("TAKEN", cv::build_fea2list({{.name = "X", .value = {1}}}));
    // Read-only and the year 1980 are chosen to be visible: either one, if applied to the
    // directory, would change its mode or its time.
    taken.meta.fattr = cv::FILE_READONLY;
    taken.meta.fyear = 0;
    PackEntry out = file("..\\OUT", cv::build_fea2list({{.name = "X", .value = {1}}}));
    PackEntry dir{
        .meta = {.name = "..\\ODIR", .is_directory = true, .eas = {{.name = "X", .value = {1}}}}};
    const auto r = unpack({taken, out, dir});
    EXPECT_EQ(r.status, 4);
    std::vector<std::string> expected = cvtest::title_lines();
    for (const char* line :
         {"Unpacking file TAKEN", "Unpacking EAs", "Unpacking file ..\\OUT", "Unpacking EAs",
          "Creating Directory ..\\ODIR", "Unpacking EAs", "Corvane Unpacker Done"})
        expected.push_back(line);
    // "Unpacking EAs" appears for all three entries although nothing is set: the line tells that
    // the entry has a block, not that it was applied.
    EXPECT_EQ(r.out_lines(), expected);
    EXPECT_TRUE(user_xattrs(dir_ / "TAKEN").empty());
    const struct stat st_after = stat_of(dir_ / "TAKEN");
    EXPECT_EQ(st_after.st_mtime, st_before.st_mtime);
    EXPECT_EQ(st_after.st_mode, st_before.st_mode);
    // An exact listing, so neither a file OUT nor a directory ODIR may turn up inside the folder
    // with the ".." simply dropped.
    EXPECT_EQ(cvtest::list_tree(dir_.path()), std::vector<std::string>{"TAKEN/"});
}

TEST(Cvtcmpdate, CutsEachValueToItsField) {
    struct Case {
        // Both arrays run from the largest unit down: year, month, day and hours, minutes,
        // twosecs. The unsigned members are what the fields must hold afterwards.
        std::int16_t date[3], time[3];
        unsigned year, month, day, hours, minutes, twosecs;
    } cases[] = {
        {{46, 12, 22}, {12, 0, 0}, 46, 12, 22, 12, 0, 0},
        {{0, 13, 31}, {24, 59, 29}, 0, 13, 31, 24, 59, 29},  // 13 and 24 fit their fields
        {{128, 16, 32}, {32, 64, 32}, 0, 0, 0, 0, 0, 0},
        {{-1, -1, -1}, {-1, -1, -1}, 127, 15, 31, 31, 63, 31},
        {{255, 17, 33}, {25, 65, 30}, 127, 1, 1, 25, 1, 30},
        {{-32768, 32767, 0}, {0, 0, 0}, 0, 15, 0, 0, 0, 0},
    };
    // The fields are 7, 4 and 5 bits for the date and 5, 6 and 5 for the time, and each keeps the
    // low bits: year 255 leaves 127, month 17 leaves 1, minute 65 leaves 1. Negative values follow
    // the same rule, so -1 fills a field and -32768 leaves 0. No calendar check happens here, as
    // month 0 and hour 31 pass.
    for (const Case& c : cases) {
        cv::FILESTATUS3 fs;
        // A pattern other than zero makes a stray write of zeros to another member visible.
        std::memset(&fs, 0xA5, sizeof fs);
        cv::FILESTATUS3 untouched = fs;
        EXPECT_EQ(cv::cvtcmpdate(&fs, c.date, c.time), 0);
        EXPECT_EQ(fs.fdateLastWrite.year, c.year);
        EXPECT_EQ(fs.fdateLastWrite.month, c.month);
        EXPECT_EQ(fs.fdateLastWrite.day, c.day);
        EXPECT_EQ(fs.ftimeLastWrite.hours, c.hours);
        EXPECT_EQ(fs.ftimeLastWrite.minutes, c.minutes);
        EXPECT_EQ(fs.ftimeLastWrite.twosecs, c.twosecs);
        // Nothing but the two last-write words changes.
        untouched.fdateLastWrite = fs.fdateLastWrite;
        // With both new words copied over, any difference still found by memcmp must be a byte
        // that cvtcmpdate had no business changing.
        untouched.ftimeLastWrite = fs.ftimeLastWrite;
        EXPECT_EQ(std::memcmp(&fs, &untouched, sizeof fs), 0);
    }
}

}  // namespace
