// Zip and tar output checked by the tools people use on it, never by a reader
// of our own: unzip -t (which verifies each EA block's CRC), zipinfo -v,
// Python's zipfile and zlib, 7z, bsdtar and GNU tar extracting into fresh
// folders, and Python's tarfile for what a Linux file system would refuse.
#include "cv/convert.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cv/describe.h"
#include "cv/extract.h"
#include "cv/fea2list.h"
#include "cv/implode.h"
#include "cv/packdisk.h"
#include "support/sandbox.h"
#include "support/testutil.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using cvtest::TempDir;

struct Stamp {
    int year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// One entry of a packed file, as its writer was given it.
struct Fixture {
    std::string name;  // as stored: code page 850, backslashes
    bool directory = false;
    std::uint32_t attr = 0;
    Stamp stamp;
    std::vector<cv::Fea2Item> eas;
    Bytes data;
    Bytes block() const { return eas.empty() ? Bytes{} : cv::build_fea2list(eas); }
};

// The fixture as the packed-file builder takes it.
cvtest::PackEntry pack_entry(const Fixture& f) {
    return {.meta = {.name = f.name,
                     .is_directory = f.directory,
                     .fattr = f.attr,
                     .fyear = static_cast<std::int16_t>(f.stamp.year - 1980),
                     .fmonth = static_cast<std::int16_t>(f.stamp.month),
                     .fday = static_cast<std::int16_t>(f.stamp.day),
                     .fhour = static_cast<std::int16_t>(f.stamp.hour),
                     .fminute = static_cast<std::int16_t>(f.stamp.minute),
                     .ftwosec = static_cast<std::int16_t>(f.stamp.second / 2),
                     .eas = f.eas},
            .data = f.data};
}

cv::EntryInfo info_of(const Fixture& f, std::int64_t index) {
    cv::EntryInfo e;
    e.index = index;
    e.raw = cvtest::make_header(pack_entry(f));
    e.meta = cv::decode_header(e.raw.data());
    e.meta.eas = f.eas;
    e.path = f.name;
    return e;
}

// Feeds the entries as a reader hands them out: a file's bytes in two
// pieces, the second at its own offset.
void feed(cv::Converter& c, const std::vector<Fixture>& entries) {
    for (std::size_t i = 0; i < entries.size(); i++) {
        const Fixture& f = entries[i];
        const cv::EntryInfo e = info_of(f, static_cast<std::int64_t>(i));
        const Bytes block = f.block();
        ASSERT_TRUE(c.begin_entry(e, block)) << c.error();
        const std::size_t half = f.data.size() / 2;
        const std::span<const std::uint8_t> data(f.data);
        if (half > 0) {
            ASSERT_TRUE(c.write(0, data.first(half))) << c.error();
        }
        if (f.data.size() > half) {
            ASSERT_TRUE(c.write(half, data.subspan(half))) << c.error();
        }
        ASSERT_TRUE(c.end_entry()) << c.error();
    }
    ASSERT_TRUE(c.finish()) << c.error();
}

// A 4,070-byte icon EA (an ordinary OS/2 icon), more than ext4 keeps.
cv::Fea2Item icon_ea() {
    Bytes icon = cvtest::noise(4066, 7);
    return {.flags = 0, .name = ".ICON", .value = cv::ea_binary_value(icon)};
}

// Directories and files with EAs, a read-only file, a flagged EA, non-ASCII
// names (code page 850: 0x82 is é, 0x8E is Ä), a directory named in another
// case than it was made, an empty file.  With `icon`, one file also carries
// the icon EA.
std::vector<Fixture> interop_entries(bool icon) {
    std::vector<Fixture> v;
    v.push_back(
        {.name = "DOCS",
         .directory = true,
         .stamp = {1999, 12, 31, 23, 59, 58},
         .eas = {{.flags = 0, .name = ".LONGNAME", .value = cv::ea_ascii_value("Documents")},
                 {.flags = 0x80, .name = "APP.KEY", .value = cv::ea_binary_value(Bytes{1, 2})}}});
    v.push_back({.name = "DOCS\\README.TXT",
                 .attr = 0x20,
                 .stamp = {2001, 2, 3, 4, 5, 6},
                 .eas = {{.flags = 0, .name = ".TYPE", .value = cv::ea_ascii_value("Plain Text")}},
                 .data = cvtest::to_bytes("Read me first.\r\n")});
    v.push_back({.name = "docs\\RO.DAT",
                 .attr = 0x21,
                 .stamp = {2010, 6, 30, 12, 0, 0},
                 .data = cvtest::noise(300000, 1)});
    v.push_back({.name = "R\x82sum\x82.TXT",
                 .attr = 0x00,
                 .stamp = {1995, 7, 14, 8, 30, 20},
                 .eas = {{.flags = 0, .name = ".SUBJECT", .value = cv::ea_ascii_value("CV")}},
                 .data = cvtest::to_bytes(std::string(5000, 'x'))});
    v.push_back({.name = "\x8E", .directory = true, .stamp = {2000, 1, 1, 0, 0, 0}});
    v.push_back({.name = "\x8E\\EMPTY", .attr = 0x02, .stamp = {2020, 2, 29, 10, 11, 12}});
    if (icon) {
        Fixture f{.name = "ICON.EXE",
                  .attr = 0x20,
                  .stamp = {1996, 3, 4, 5, 6, 8},
                  .eas = {icon_ea(),
                          {.flags = 0, .name = ".TYPE", .value = cv::ea_ascii_value("Executable")}},
                  .data = cvtest::to_bytes("MZ")};
        v.push_back(f);
    }
    return v;
}

// Where the entries land: UTF-8 names, '/' separators, "docs" spelled as the
// directory made first.
const std::vector<std::string> kUtf8Names = {
    "DOCS/", "DOCS/README.TXT", "DOCS/RO.DAT", "Résumé.TXT", "Ä/", "Ä/EMPTY", "ICON.EXE"};

// Tests that write tars run in a zone three hours east of UTC with no summer
// time, so a stamp taken as UTC, or the zone ignored, shows.
class InZone : public ::testing::Test {
  private:
    cvtest::EastZone zone_;
};

// The moment a stamp names in that zone.
std::time_t local_time(const Stamp& s) {
    return cvtest::east_zone_time(s.year, s.month, s.day, s.hour, s.minute, s.second);
}

Bytes make_zip(const std::vector<Fixture>& entries, std::vector<cv::ConvertNote>* notes = nullptr) {
    Bytes zip;
    auto c = cv::make_zip_converter(cv::positional_sink_to_vector(zip));
    feed(*c, entries);
    if (notes != nullptr) *notes = c->notes();
    return zip;
}

Bytes make_tar(const std::vector<Fixture>& entries, std::vector<cv::ConvertNote>* notes = nullptr) {
    Bytes tar;
    auto c = cv::make_tar_converter(
        [&tar](std::span<const std::uint8_t> b, cv::Error&) {
            tar.insert(tar.end(), b.begin(), b.end());
            return true;
        },
        {.fallback_time = 1000000000});
    feed(*c, entries);
    if (notes != nullptr) *notes = c->notes();
    return tar;
}

// --- zip ---------------------------------------------------------------------

// unzip -t reads every entry and checks each OS/2 EA block against its CRC;
// a block whose bytes change fails it, so the pass means the EAs are whole.
TEST(ZipConvert, UnzipTestPassesAndChecksEaCrc) {
    TempDir dir;
    const Bytes zip = make_zip(interop_entries(true));
    cvtest::write_file(dir / "a.zip", zip);
    const cvtest::ShellResult t = cvtest::sh("unzip -t " + dir / "a.zip");
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_NE(t.out.find("No errors detected"), std::string::npos) << t.out;

    // The same zip with one bit of README.TXT's EA CRC changed: its local
    // header (the name's first appearance) is followed by the EA field: ID,
    // TSize, BSize, CType, then the CRC.
    Bytes bad = zip;
    const std::string name = "DOCS/README.TXT";
    const auto at = std::search(bad.begin(), bad.end(), name.begin(), name.end());
    ASSERT_NE(at, bad.end());
    ASSERT_EQ(at[name.size()], 0x09);
    at[name.size() + 2 + 2 + 4 + 2] ^= 1;
    cvtest::write_file(dir / "bad.zip", bad);
    const cvtest::ShellResult b = cvtest::sh("unzip -t " + dir / "bad.zip");
    EXPECT_NE(b.status, 0) << b.out;
}

// zipinfo -v: made by OS/2 HPFS, the DOS attributes, the stamp, and an OS/2
// EA subfield in each entry with EAs (only those).
TEST(ZipConvert, ZipinfoShowsHostAttributesAndEaFields) {
    TempDir dir;
    cvtest::write_file(dir / "a.zip", make_zip(interop_entries(true)));
    const cvtest::ShellResult z = cvtest::sh("zipinfo -v " + dir / "a.zip");
    ASSERT_EQ(z.status, 0) << z.out;
    // zipinfo's report, cut into one block per entry.
    std::map<std::string, std::string> per_entry;
    std::string current;
    for (const std::string& line : cvtest::lines_of(z.out)) {
        if (line.rfind("Central directory entry #", 0) == 0) current.clear();
        const std::string lead = "  ";
        if (current.empty() && line.size() > 2 && line.rfind(lead, 0) == 0 &&
            line.find_first_not_of(' ') == 2 && line.find(':') == std::string::npos &&
            line.find("---") == std::string::npos) {
            current = line.substr(2);
            continue;
        }
        if (!current.empty()) per_entry[current] += line + "\n";
    }
    const std::map<std::string, bool> has_eas = {
        {"DOCS/", true}, {"DOCS/README.TXT", true}, {"DOCS/RO.DAT", false}, {"ICON.EXE", true}};
    for (const auto& [name, eas] : has_eas) {
        ASSERT_TRUE(per_entry.count(name)) << name << "\n" << z.out;
        const std::string& r = per_entry[name];
        EXPECT_NE(r.find("OS/2 or NT HPFS"), std::string::npos) << name << "\n" << r;
        EXPECT_EQ(r.find("ID 0x0009 (OS/2)") != std::string::npos, eas) << name << "\n" << r;
    }
    EXPECT_NE(
        per_entry["DOCS/RO.DAT"].find("MS-DOS file attributes (21 hex):                rdo arc"),
        std::string::npos)
        << per_entry["DOCS/RO.DAT"];
    EXPECT_NE(per_entry["DOCS/"].find("MS-DOS file attributes (10 hex):                dir"),
              std::string::npos)
        << per_entry["DOCS/"];
    EXPECT_NE(per_entry["DOCS/README.TXT"].find("2001 Feb 3 04:05:06"), std::string::npos)
        << per_entry["DOCS/README.TXT"];
}

// What Python's zipfile and zlib, on their own, read from a zip: one line
// per entry.
const char kZipReader[] = R"(
import struct, sys, zipfile, zlib
def fields(extra):
    out = {}
    while len(extra) >= 4:
        tag, size = struct.unpack('<HH', extra[:4])
        out[tag] = extra[4:4 + size]
        extra = extra[4 + size:]
    return out
z = zipfile.ZipFile(sys.argv[1])
local = open(sys.argv[1], 'rb').read()
for i in z.infolist():
    raw = i.filename.encode('cp437')  # zipfile's reading of a name without the UTF-8 flag
    c = fields(i.extra)
    up = c.get(0x7075)
    utf8 = ''
    if up:
        assert up[0] == 1 and struct.unpack('<I', up[1:5])[0] == zlib.crc32(raw), i.filename
        utf8 = up[5:].hex()
    # The local header's extra field holds the EA data; the central one only its size.
    n, m = struct.unpack('<HH', local[i.header_offset + 26:i.header_offset + 30])
    l = fields(local[i.header_offset + 30 + n:i.header_offset + 30 + n + m])
    block = ''
    if 0x0009 in l:
        bsize, ctype, crc = struct.unpack('<IHI', l[0x0009][:10])
        data = l[0x0009][10:]
        ea = zlib.decompress(data, -15) if ctype == 8 else data
        assert ctype in (0, 8) and len(ea) == bsize and zlib.crc32(ea) == crc, i.filename
        assert struct.unpack('<I', c[0x0009])[0] == bsize, i.filename
        block = ea.hex()
    print(raw.hex(), '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time, '%02x' % (i.external_attr & 0xff),
          i.create_system, utf8, block or '-', zlib.crc32(z.read(i)) if not i.is_dir() else '-')
)";

// That line as it must read for a fixture entry: the stored name is the
// code-page bytes, the Unicode Path field holds the UTF-8 name and the CRC
// of those bytes, the DOS time is the stamp, the low byte of the external
// attributes is the attribute word, and the OS/2 EA field inflates (or is
// stored) to the EA block exactly, with the CRC it claims.
std::string expected_zip_line(const Fixture& f, const std::string& utf8_name) {
    std::string name = f.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name == "docs/RO.DAT") name = "DOCS/RO.DAT";
    if (f.directory) name += '/';
    const bool ascii = std::all_of(name.begin(), name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    char when[32];
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", f.stamp.year, f.stamp.month,
                  f.stamp.day, f.stamp.hour, f.stamp.minute, f.stamp.second);
    char attr[4];
    std::snprintf(attr, sizeof attr, "%02x", f.directory ? 0x10 : f.attr & 0xFF);
    const std::string crc =
        f.directory ? "-"
                    : std::to_string(crc32(0, f.data.data(), static_cast<uInt>(f.data.size())));
    return cv::hex_of(name) + " " + when + " " + attr + " 6 " +
           (ascii ? "" : cv::hex_of(utf8_name)) + " " +
           (f.eas.empty() ? "-" : cv::hex_of(f.block())) + " " + crc;
}

// Python reads the zip at `path` as the fixture entries say.
void expect_python_reads(const TempDir& dir, const std::string& path,
                         const std::vector<Fixture>& entries) {
    cvtest::write_text(dir / "read.py", kZipReader);
    const cvtest::ShellResult py = cvtest::sh("python3 " + dir / "read.py" + " " + path);
    ASSERT_EQ(py.status, 0) << py.out;
    const std::vector<std::string> got = cvtest::lines_of(py.out);
    ASSERT_EQ(got.size(), entries.size()) << py.out;
    for (std::size_t i = 0; i < entries.size(); i++)
        EXPECT_EQ(got[i], expected_zip_line(entries[i], kUtf8Names[i])) << kUtf8Names[i];
}

TEST(ZipConvert, PythonReadsNamesTimesAttributesAndEaBlocks) {
    TempDir dir;
    const std::vector<Fixture> entries = interop_entries(true);
    cvtest::write_file(dir / "a.zip", make_zip(entries));
    expect_python_reads(dir, dir / "a.zip", entries);
}

// 7-Zip lists every entry under its UTF-8 name (from the Unicode Path
// field), with its stamp.  (It shows DOS attributes only for zips made on
// FAT or NTFS, so here only a directory's D.)
TEST(ZipConvert, SevenZipListsUnicodeNamesAndTimes) {
    TempDir dir;
    cvtest::write_file(dir / "a.zip", make_zip(interop_entries(true)));
    const cvtest::ShellResult l = cvtest::sh("LC_ALL=C.UTF-8 7z l -slt " + dir / "a.zip");
    ASSERT_EQ(l.status, 0) << l.out;
    for (const std::string& name : kUtf8Names) {
        std::string shown = name;
        if (shown.back() == '/') shown.pop_back();
        EXPECT_NE(l.out.find("Path = " + shown + "\n"), std::string::npos) << shown << "\n"
                                                                           << l.out;
    }
    EXPECT_NE(l.out.find("Modified = 2001-02-03 04:05:06"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("Path = DOCS\nFolder = +"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("Host OS = HPFS"), std::string::npos) << l.out;
}

// An EA block that does not fit in a zip extra field even deflated is left
// out with a note; the entry and the archive stay sound.
TEST(ZipConvert, EaBlockTooLargeForAnExtraFieldIsNotedAndLeftOut) {
    TempDir dir;
    std::vector<cv::Fea2Item> eas;
    for (int i = 0; i < 3; i++)
        eas.push_back({.flags = 0,
                       .name = "BIG" + std::to_string(i),
                       .value = cv::ea_binary_value(cvtest::noise(30000, 10 + i))});
    std::vector<cv::ConvertNote> notes;
    const Bytes zip =
        make_zip({{.name = "BIG.DAT", .eas = eas, .data = cvtest::to_bytes("data")}}, &notes);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].path, "BIG.DAT");
    EXPECT_NE(notes[0].text.find("EAs left out"), std::string::npos) << notes[0].text;
    cvtest::write_file(dir / "a.zip", zip);
    const cvtest::ShellResult t = cvtest::sh("unzip -t " + dir / "a.zip");
    EXPECT_EQ(t.status, 0) << t.out;
}

// --- tar ---------------------------------------------------------------------

class TarConvert : public InZone {};

// What unpacking gives an entry: its EAs as user. attributes holding the
// stored values, flag bytes other than 0 in user.cvunpack.eaflags, and for a
// file the attribute word in user.DOSATTRIB as Samba writes it.
std::map<std::string, std::string> expected_xattrs(const Fixture& f) {
    std::map<std::string, std::string> x;
    std::string flags;
    for (const cv::Fea2Item& ea : f.eas) {
        x["user." + ea.name] = std::string(ea.value.begin(), ea.value.end());
        if (ea.flags != 0) {
            char h[4];
            std::snprintf(h, sizeof h, "%02x ", ea.flags);
            flags += h + ea.name + "\n";
        }
    }
    if (!flags.empty()) x["user.cvunpack.eaflags"] = flags;
    if (!f.directory) {
        char a[16];
        std::snprintf(a, sizeof a, "0x%x", f.attr);
        x["user.DOSATTRIB"] = std::string(a) + '\0';
    }
    return x;
}

// bsdtar -x and GNU tar --xattrs -x, each into a fresh folder, make every
// entry with its contents, its local-time stamp, the read-only bit as lost
// write permission, and the same user. attributes as unpacking.
// bsdtar -x and GNU tar --xattrs -x, each into a fresh folder, make every
// entry of the tar at `path` with its contents, its local-time stamp, the
// read-only bit as lost write permission, and the same user. attributes as
// unpacking.
void expect_tars_extract(const TempDir& dir, const std::string& path,
                         const std::vector<Fixture>& entries) {
    const std::vector<std::pair<std::string, std::string>> tools = {
        {"bsdtar", "LC_ALL=C.UTF-8 bsdtar -x -f " + path + " -C "},
        {"gnutar", "LC_ALL=C.UTF-8 tar --xattrs --xattrs-include='user.*' -x -f " + path + " -C "}};
    for (const auto& [tool, command] : tools) {
        SCOPED_TRACE(tool);
        const std::string out = dir / tool;
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        const cvtest::ShellResult x = cvtest::sh("umask 022; " + command + out);
        ASSERT_EQ(x.status, 0) << x.out;
        EXPECT_EQ(x.out, "");  // GNU tar warns of every pax record it does not know
        for (std::size_t i = 0; i < entries.size(); i++) {
            const Fixture& f = entries[i];
            const std::string at = out + "/" + kUtf8Names[i];
            SCOPED_TRACE(kUtf8Names[i]);
            struct stat st {};
            ASSERT_EQ(lstat(at.c_str(), &st), 0);
            EXPECT_EQ(S_ISDIR(st.st_mode), f.directory);
            EXPECT_EQ(cvtest::user_xattrs(at), expected_xattrs(f));
            if (f.directory) continue;
            EXPECT_EQ(cvtest::read_file(at), f.data);
            EXPECT_EQ(st.st_mtime, local_time(f.stamp));
            EXPECT_EQ(st.st_mode & 0777, (f.attr & 1) ? 0444u : 0644u);
        }
    }
}

TEST_F(TarConvert, BsdtarAndGnuTarExtractFilesTimesAndAttributes) {
    TempDir dir;
    const std::vector<Fixture> entries = interop_entries(false);
    cvtest::write_file(dir / "a.tar", make_tar(entries));
    expect_tars_extract(dir, dir / "a.tar", entries);
}

// Python's tarfile on its own: every EA is in the pax header as a
// SCHILY.xattr.user.NAME record holding its bytes, the 4,070-byte icon
// included, and no other kind of xattr record is there.
TEST_F(TarConvert, PaxHeadersHoldEveryEaAsSchilyRecords) {
    TempDir dir;
    const std::vector<Fixture> entries = interop_entries(true);
    cvtest::write_file(dir / "a.tar", make_tar(entries));
    cvtest::write_text(dir / "read.py", R"(
import sys, tarfile
for m in tarfile.open(sys.argv[1], encoding='utf-8'):
    h = m.pax_headers
    schily = {k[len('SCHILY.xattr.'):]: v.encode('utf-8', 'surrogateescape')
              for k, v in h.items() if k.startswith('SCHILY.xattr.')}
    assert not [k for k in h if 'xattr' in k and not k.startswith('SCHILY.xattr.')], h.keys()
    print(m.name, m.mtime, ' '.join(k + '=' + schily[k].hex() for k in sorted(schily)))
)");
    const cvtest::ShellResult py =
        cvtest::sh("/usr/bin/python3 " + dir / "read.py" + " " + dir / "a.tar");
    ASSERT_EQ(py.status, 0) << py.out;
    const std::vector<std::string> got = cvtest::lines_of(py.out);
    ASSERT_EQ(got.size(), entries.size()) << py.out;
    for (std::size_t i = 0; i < entries.size(); i++) {
        const Fixture& f = entries[i];
        std::string name = kUtf8Names[i];
        if (name.back() == '/') name.pop_back();
        std::string expected = name + " " + std::to_string(local_time(f.stamp)) + " ";
        bool first = true;
        for (const auto& [k, v] : expected_xattrs(f)) {
            expected += (first ? "" : " ") + k + "=" + cv::hex_of(v);
            first = false;
        }
        EXPECT_EQ(got[i], expected);
    }
}

// --- both --------------------------------------------------------------------

// A path that leaves the folder is not written, and the run says so; the
// entries around it are.  A stamp naming no moment gets the fallback time
// in a tar (a tar entry needs one) and stays as stored in a zip.
TEST_F(TarConvert, RefusedPathsAreLeftOutWithANote) {
    TempDir dir;
    const std::vector<Fixture> entries = {
        {.name = "A.TXT", .data = cvtest::to_bytes("a")},
        {.name = "..\\EVIL.TXT", .data = cvtest::to_bytes("evil")},
        {.name = "B.TXT", .stamp = {1990, 2, 30, 0, 0, 0}, .data = cvtest::to_bytes("b")}};
    std::vector<cv::ConvertNote> zip_notes, tar_notes;
    cvtest::write_file(dir / "a.zip", make_zip(entries, &zip_notes));
    cvtest::write_file(dir / "a.tar", make_tar(entries, &tar_notes));
    ASSERT_EQ(zip_notes.size(), 1u);
    EXPECT_EQ(zip_notes[0].entry, 1);
    EXPECT_NE(zip_notes[0].text.find(".."), std::string::npos) << zip_notes[0].text;
    ASSERT_EQ(tar_notes.size(), 2u);
    EXPECT_EQ(tar_notes[0].entry, 1);
    EXPECT_EQ(tar_notes[1].entry, 2);
    EXPECT_EQ(cvtest::sh("unzip -Z1 " + dir / "a.zip").out, "A.TXT\nB.TXT\n");
    EXPECT_EQ(cvtest::sh("tar -tvf " + dir / "a.tar" + " --full-time | awk '{print $4, $6}'").out,
              "1980-01-01 A.TXT\n2001-09-09 B.TXT\n");
}

// A name is checked as it will be written: in EBCDIC (code page 500) the
// stored bytes hold no '.', '/' or '\\' but decode to "../../pwned".  cvpack
// convert leaves it out of the zip and the tar, says so (status 4), and the
// tools find only the sound entry, also under its decoded name.
TEST(ConvertCli, NameThatDecodesToDotDotIsLeftOut) {
    TempDir dir;
    cv::Error why;
    const auto ebcdic = cv::CodePage::open("500", why);
    ASSERT_TRUE(ebcdic) << why.reason;
    std::string evil, ok;
    ASSERT_TRUE(ebcdic->encode("../../pwned", evil, why)) << why.reason;
    ASSERT_TRUE(ebcdic->encode("ok.txt", ok, why)) << why.reason;
    ASSERT_EQ(evil.find_first_of("./\\"), std::string::npos);
    cvtest::write_file(dir / "a.cvp",
                       cvtest::build_packed_file({{.meta = {.name = evil}, .data = {1}},
                                                  {.meta = {.name = ok}, .data = {2}}}));
    for (const char* out : {"a.tar", "a.zip"}) {
        SCOPED_TRACE(out);
        const auto r = cvtest::run_cvpack({"convert", "-O", "500", "a.cvp", out}, dir.path());
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_NE(r.err.find("../../pwned: left out: path has a '..' component"), std::string::npos)
            << r.err;
    }
    EXPECT_EQ(cvtest::sh("/usr/bin/python3 -c 'import tarfile,sys; "
                         "print(tarfile.open(sys.argv[1]).getnames())' " +
                         dir / "a.tar")
                  .out,
              "['ok.txt']\n");
    EXPECT_EQ(
        cvtest::sh("cd " + dir.path() + " && mkdir u && cd u && unzip -q ../a.zip && ls -A").out,
        "ok.txt\n");
}

// An EA named as one of our records would be taken for it by whatever
// extracts the tar: it is left out with a note, and the records hold what
// the entry says (its attribute word), not the EA.
TEST(ConvertCli, EasNamedAsOurRecordsAreLeftOutOfATar) {
    TempDir dir;
    cvtest::write_file(
        dir / "a.cvp",
        cvtest::build_packed_file(
            {{.meta = {.name = "F.TXT",
                       .fattr = 0x20,
                       .eas = {{.name = "DOSATTRIB", .value = cvtest::to_bytes("0x7")},
                               {.name = "cvunpack.name", .value = cvtest::to_bytes("x")},
                               {.name = "APP", .value = cvtest::to_bytes("v")}}},
              .data = {1}}}));
    const auto r = cvtest::run_cvpack({"convert", "a.cvp", "a.tar"}, dir.path());
    EXPECT_EQ(r.status, 4);
    for (const char* name : {"DOSATTRIB", "cvunpack.name"})
        EXPECT_NE(r.err.find(std::string("F.TXT: EA ") + name +
                             " left out: the name is taken by one of our records"),
                  std::string::npos)
            << r.err;
    EXPECT_EQ(
        cvtest::sh("/usr/bin/python3 -c 'import tarfile,sys; m = tarfile.open(sys.argv[1]).next(); "
                   "print(sorted((k, v) for k, v in m.pax_headers.items() "
                   "if k.startswith(\"SCHILY.xattr.\")))' " +
                   dir / "a.tar")
            .out,
        "[('SCHILY.xattr.user.APP', 'v'), ('SCHILY.xattr.user.DOSATTRIB', '0x20\\x00')]\n");
}

// libarchive is loaded only when a tar is made: where it cannot be, that
// conversion fails with the reason and leaves no file, and the others go on.
TEST(ConvertCli, TarWithoutLibarchiveSaysWhyAndOthersGoOn) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "lib").c_str(), 0755), 0);
    cvtest::write_file(dir / "lib/libarchive.so.13", cvtest::to_bytes("not a library"));
    cvtest::write_file(dir / "a.cvp",
                       cvtest::build_packed_file({{.meta = {.name = "A.TXT"}, .data = {1}}}));
    const std::vector<std::string> env = {"LD_LIBRARY_PATH=" + dir / "lib"};
    const auto tar =
        cvtest::run_cvpack({"convert", "a.cvp", "a.tar"}, dir.path(), "/dev/null", env);
    EXPECT_EQ(tar.status, 2);
    EXPECT_NE(tar.err.find("a.tar: tar: cannot load libarchive.so.13: "), std::string::npos)
        << tar.err;
    EXPECT_NE(access((dir / "a.tar").c_str(), F_OK), 0);
    const auto zip =
        cvtest::run_cvpack({"convert", "a.cvp", "a.zip"}, dir.path(), "/dev/null", env);
    EXPECT_EQ(zip.status, 0) << zip.err;
    EXPECT_EQ(cvtest::sh("unzip -p " + dir / "a.zip" + " A.TXT | od -An -tx1").out, " 01\n");
}

// A sink that fails stops the converter with its reason, and every later
// call fails too.
TEST(Convert, SinkFailureStopsWithItsReason) {
    const auto refuse_after = [](std::size_t limit, std::size_t& total) {
        return [limit, &total](std::size_t n, cv::Error& why) {
            total += n;
            if (total <= limit) return true;
            why = cv::refusal(ENOSPC, "disk full");
            return false;
        };
    };
    const std::vector<Fixture> entries = interop_entries(true);
    for (const bool zip : {true, false}) {
        SCOPED_TRACE(zip ? "zip" : "tar");
        std::size_t total = 0;
        const auto ok = refuse_after(20000, total);
        std::unique_ptr<cv::Converter> c =
            zip ? cv::make_zip_converter([ok](std::uint64_t, std::span<const std::uint8_t> b,
                                              cv::Error& why) mutable { return ok(b.size(), why); })
                : cv::make_tar_converter(
                      [ok](std::span<const std::uint8_t> b, cv::Error& why) mutable {
                          return ok(b.size(), why);
                      });
        bool failed = false;
        for (std::size_t i = 0; i < entries.size() && !failed; i++) {
            const cv::EntryInfo e = info_of(entries[i], static_cast<std::int64_t>(i));
            failed = !c->begin_entry(e, entries[i].block()) || !c->write(0, entries[i].data) ||
                     !c->end_entry();
        }
        failed = failed || !c->finish();
        EXPECT_TRUE(failed);
        EXPECT_NE(c->error().reason.find("disk full"), std::string::npos) << c->error();
        EXPECT_FALSE(c->finish());
    }
}

// --- whole packed files ----------------------------------------------------

// The fixture entries as a packed file, chunks compressed.
Bytes pack(const std::vector<Fixture>& entries) {
    std::vector<cvtest::PackEntry> packed;
    for (const Fixture& f : entries) packed.push_back(pack_entry(f));
    return cvtest::build_packed_file(packed);
}

// A packed file, read once for its EA blocks and once to decode, becomes
// the same zip and tar as its entries fed by hand: from memory and from a
// file, as the tools read them.
TEST_F(TarConvert, WholePackedFilesFromMemoryAndFromAFile) {
    TempDir dir;
    const std::vector<Fixture> entries = interop_entries(false);
    const Bytes packed = pack(entries);
    cvtest::write_file(dir / "a.cvp", packed);

    Bytes zip;
    auto z = cv::make_zip_converter(cv::positional_sink_to_vector(zip));
    const cv::ConvertRun zr = cv::convert_packed(packed, *z);
    EXPECT_TRUE(zr.complete) << zr.failure;
    EXPECT_EQ(zr.entries, static_cast<std::int64_t>(entries.size()));
    EXPECT_TRUE(zr.notes.empty());
    cvtest::write_file(dir / "a.zip", zip);
    EXPECT_EQ(cvtest::sh("unzip -t " + dir / "a.zip").status, 0);
    expect_python_reads(dir, dir / "a.zip", entries);

    const int in = open((dir / "a.cvp").c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    const int out = open((dir / "a.tar").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(out, 0);
    auto t = cv::make_tar_converter(cv::sink_to_fd(out));
    const cv::ConvertRun tr = cv::convert_packed_fd(in, *t);
    close(in);
    close(out);
    EXPECT_TRUE(tr.complete) << tr.failure;
    EXPECT_TRUE(tr.notes.empty());
    expect_tars_extract(dir, dir / "a.tar", entries);
}

// Converts the packed file on descriptor `in` to a tar in memory.
Bytes tar_from_fd(int in, const cv::ReadingOptions& reading, cv::ConvertRun& run) {
    Bytes tar;
    auto t = cv::make_tar_converter(cv::sink_to_vector(tar), {.fallback_time = 1000000000});
    run = cv::convert_packed_fd(in, *t, reading);
    return tar;
}

// The same from a pipe that a thread of its own fills with `packed`.
Bytes tar_from_pipe(const Bytes& packed, const cv::ReadingOptions& reading, cv::ConvertRun& run) {
    int p[2];
    if (pipe(p) != 0) return {};
    std::thread writer([&packed, fd = p[1]] {
        cv::Error why;
        cv::sink_to_fd(fd)(packed, why);
        close(fd);
    });
    Bytes tar = tar_from_fd(p[0], reading, run);
    // What a failed run left unread, so that the writer can end.
    char rest[4096];
    while (read(p[0], rest, sizeof rest) > 0) {
    }
    close(p[0]);
    writer.join();
    return tar;
}

// A pipe cannot be read twice, so each file's data waits for its EA block:
// in memory up to the bound, then in a scratch file.  The tar comes out as
// from a file read twice, whole or cut short by damage; without a scratch
// file, an entry past the bound fails the run and says why.
TEST_F(TarConvert, FromAPipeDataWaitsForItsEasWithinTheBound) {
    TempDir dir;
    const Bytes whole = pack(interop_entries(false));
    const std::size_t two = pack({interop_entries(false)[0], interop_entries(false)[1]}).size();
    // Whole, and cut inside RO.DAT's third chunk (of 65,536 bytes each).
    const std::size_t cut = two + 308 + 2 * (8 + 65536) + 8 + 30000;
    for (const Bytes& packed : {whole, Bytes(whole.begin(), whole.begin() + cut)}) {
        SCOPED_TRACE(packed.size());
        cvtest::write_file(dir / "a.cvp", packed);
        const int in = open((dir / "a.cvp").c_str(), O_RDONLY);
        ASSERT_GE(in, 0);
        cv::ConvertRun from_file, from_pipe;
        const Bytes want = tar_from_fd(in, {}, from_file);
        close(in);
        int scratch_files = 0;
        const cv::ReadingOptions bounded{.memory_bound = 65536,
                                         .scratch_file = [&](cv::Error& why) {
                                             scratch_files++;
                                             return cv::open_scratch_file(why);
                                         }};
        EXPECT_EQ(tar_from_pipe(packed, bounded, from_pipe), want);
        EXPECT_EQ(scratch_files, 1);  // for RO.DAT's bytes, which alone pass the bound
        EXPECT_EQ(from_pipe.complete, from_file.complete);
        EXPECT_EQ(from_pipe.entries, from_file.entries);
        EXPECT_EQ(from_pipe.notes.size(), from_file.notes.size());
    }
    cv::ConvertRun run;
    tar_from_pipe(whole, {.memory_bound = 65536}, run);
    EXPECT_NE(run.failure.find("no scratch file"), std::string::npos) << run.failure;
}

// Compressed tars by OUT's name or --compress, which GNU tar reads back
// (gzip -t finds no padding after the stream); '-' is standard output for
// OUT, a tar streamed, a zip whole; and standard input for ARCHIVE, a pipe
// read once.  Either way the bytes are those of a file converted to a file.
TEST_F(TarConvert, CompressedTarsAndStandardStreams) {
    TempDir dir;
    cvtest::write_file(dir / "a.cvp", pack(interop_entries(false)));
    const std::string listed =
        "DOCS/\nDOCS/README.TXT\nDOCS/RO.DAT\nR\xc3\xa9sum\xc3\xa9.TXT\n\xc3\x84/\n"
        "\xc3\x84/EMPTY\n";
    const struct {
        const char* out;
        std::vector<std::string> options;
        Bytes magic;
    } cases[] = {
        {"a.tar.gz", {}, {0x1f, 0x8b}},
        {"a.tgz", {}, {0x1f, 0x8b}},
        {"a.tar.bz2", {}, {'B', 'Z', 'h'}},
        {"a.tar.xz", {}, {0xfd, '7', 'z', 'X', 'Z', 0}},
        {"a.tar.zst", {}, {0x28, 0xb5, 0x2f, 0xfd}},
        {"plain.tar", {"--compress", "xz"}, {0xfd, '7', 'z', 'X', 'Z', 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        std::vector<std::string> args = {"convert", "a.cvp", c.out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto r = cvtest::run_cvpack(args, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes got = cvtest::read_file(dir / c.out);
        ASSERT_GE(got.size(), c.magic.size());
        EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(c.magic.size())), c.magic);
        EXPECT_EQ(cvtest::sh("LC_ALL=C.UTF-8 tar -tf " + dir / c.out).out, listed);
    }
    EXPECT_EQ(cvtest::sh("gzip -t " + dir / "a.tar.gz").status, 0);

    for (const char* format : {"tar", "zip"}) {
        SCOPED_TRACE(format);
        const std::string file = dir / (std::string("f.") + format);
        ASSERT_EQ(cvtest::run_cvpack({"convert", "a.cvp", file}, dir.path()).status, 0);
        const auto piped = cvtest::sh("cd " + dir.path() +
                                      " && cat a.cvp | '" CVPACK_BIN "' convert - - --format " +
                                      format + " > piped");
        EXPECT_EQ(piped.status, 0) << piped.out;
        EXPECT_EQ(cvtest::read_file(dir / "piped"), cvtest::read_file(file));
    }
    struct stat st;
    EXPECT_NE(lstat((dir / "-").c_str(), &st), 0);
    const auto unsaid = cvtest::run_cvpack({"convert", "a.cvp", "-"}, dir.path());
    EXPECT_EQ(unsaid.status, 1);
    EXPECT_NE(unsaid.err.find("--format"), std::string::npos) << unsaid.err;
}

// A packed file cut short: the entries before the damage are in the
// output, the entry it cuts keeps what came and is listed with that size
// (with a note), an EA block cut off is noted as left out, and the output is
// a sound archive.
TEST(Convert, DamagedPackedFileKeepsWhatCameBefore) {
    TempDir dir;
    const std::vector<Fixture> entries = interop_entries(false);
    const Bytes packed = pack(entries);
    const std::size_t two = pack({entries[0], entries[1]}).size();
    struct Case {
        std::string what;
        std::size_t cut;
        std::int64_t entries;
        std::string note;
        std::string listed;
    };
    const std::vector<Case> cases = {
        {"inside RO.DAT's chunks", two + 308 + 8 + 1000, 3,
         "the damage cuts it after 0 of its 300000 bytes", "DOCS/\nDOCS/README.TXT\nDOCS/RO.DAT\n"},
        {"inside README.TXT's EA block", two - 5, 2, "EAs left out", "DOCS/\nDOCS/README.TXT\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes zip;
        auto z = cv::make_zip_converter(cv::positional_sink_to_vector(zip));
        const cv::ConvertRun r = cv::convert_packed(std::span(packed).first(c.cut), *z);
        EXPECT_FALSE(r.complete);
        EXPECT_TRUE(r.failure.empty()) << r.failure;
        ASSERT_TRUE(r.damage.has_value());
        EXPECT_EQ(r.damage->entry, c.entries - 1);
        EXPECT_EQ(r.entries, c.entries);
        ASSERT_FALSE(r.notes.empty());
        EXPECT_EQ(r.notes.back().entry, c.entries - 1);
        EXPECT_NE(r.notes.back().text.find(c.note), std::string::npos) << r.notes.back().text;
        cvtest::write_file(dir / "cut.zip", zip);
        EXPECT_EQ(cvtest::sh("unzip -tq " + dir / "cut.zip").status, 0);
        EXPECT_EQ(cvtest::sh("unzip -Z1 " + dir / "cut.zip").out, c.listed);
    }
}

// Chunks of a few bytes each may claim a megabyte and decode to far less:
// the zeros that would stand for the rest stay in proportion to the packed
// file, or the conversion stops and says why, from a file and a pipe alike.
TEST(Convert, ZerosForDamagedChunksStayInProportion) {
    TempDir dir;
    const Bytes text = cvtest::to_bytes(std::string(100, 'a'));
    const Bytes stream = cv::implode(text.data(), text.size());
    const auto short_chunks = [&](int chunks) {
        return cvtest::file_with_chunks("SHORT.DAT", chunks * 1000000,
                                        std::vector<std::pair<std::int32_t, Bytes>>(
                                            static_cast<std::size_t>(chunks), {1000000, stream}));
    };
    // Two megabytes of zeros for two chunks is allowed; forty is not.
    cvtest::write_file(dir / "two.cvp", short_chunks(2));
    cvtest::write_file(dir / "forty.cvp", short_chunks(40));
    ASSERT_LT(cvtest::read_file(dir / "forty.cvp").size(), 2000u);
    const auto two = cvtest::run_cvpack({"convert", "two.cvp", "two.tar"}, dir.path());
    EXPECT_EQ(two.status, 4) << two.err;
    EXPECT_EQ(cvtest::sh("tar -tvf " + dir / "two.tar" + " | awk '{print $3}'").out, "2000000\n");
    for (const char* format : {"tar", "zip"}) {
        SCOPED_TRACE(format);
        const std::string out = std::string("forty.") + format;
        const auto from_file = cvtest::run_cvpack({"convert", "forty.cvp", out}, dir.path());
        EXPECT_EQ(from_file.status, 2);
        EXPECT_NE(from_file.err.find("out of proportion to the packed file; nothing was written"),
                  std::string::npos)
            << from_file.err;
        struct stat st;
        EXPECT_NE(stat((dir / out).c_str(), &st), 0);
        const auto from_pipe =
            cvtest::sh("cd " + dir.path() + " && '" CVPACK_BIN "' convert - - --format " + format +
                       " < forty.cvp > piped 2>/dev/null; echo $?; wc -c < piped");
        const std::vector<std::string> said = cvtest::lines_of(from_pipe.out);
        ASSERT_EQ(said.size(), 2u) << from_pipe.out;
        EXPECT_EQ(said[0], "2");
        EXPECT_LT(std::stoull(said[1]), 20u << 20);
    }
}

// A header may claim 2 GB for a file of which a few bytes follow: the output
// lists the file with what its framing holds, never gigabytes of zeros,
// from a file and from a pipe alike (where entries are held until they end).
TEST(Convert, AFileCutShortIsListedWithWhatCame) {
    TempDir dir;
    cvtest::write_file(
        dir / "cut.cvp",
        cvtest::file_with_chunks("BIG.DAT", 2000000000, {{12, cvtest::to_bytes("twelve bytes")}}));
    for (const char* format : {"tar", "zip"}) {
        SCOPED_TRACE(format);
        const auto from_file =
            cvtest::run_cvpack({"convert", "cut.cvp", std::string("out.") + format}, dir.path());
        const auto from_pipe =
            cvtest::sh("cd " + dir.path() + " && '" CVPACK_BIN "' convert - - --format " + format +
                       " < cut.cvp > piped." + format);
        for (const auto& [run, out] : {std::pair{from_file.status, std::string("out.")},
                                       std::pair{from_pipe.status, std::string("piped.")}}) {
            EXPECT_EQ(run, 3);
            const std::string file = dir / (out + format);
            struct stat st;
            ASSERT_EQ(stat(file.c_str(), &st), 0);
            EXPECT_LT(st.st_size, 64 * 1024);
            const auto listed = std::string(format) == "tar"
                                    ? cvtest::sh("tar -tvf " + file + " | awk '{print $3, $6}'")
                                    : cvtest::sh("unzip -Zl " + file + " | awk '/BIG/{print $4}'");
            EXPECT_EQ(listed.out, std::string(format) == "tar" ? "12 BIG.DAT\n" : "12\n");
        }
        EXPECT_NE(from_file.err.find("the damage cuts it after 12 of its 2000000000 bytes"),
                  std::string::npos)
            << from_file.err;
    }
}

}  // namespace
