// OS/2 metadata on the way to where files go next, end to end through the
// programs: cvpack extract with sidecars for the EAs ext4 refuses, EAs in
// another namespace or none, desktop attributes and long names; cvpack
// create taking all of it back to entries equal to the original; cvpack
// convert to a zip and a tar that unzip, bsdtar and GNU tar read as
// extracting does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cv/archive.h"
#include "cv/eameta.h"
#include "cv/fea2list.h"
#include "support/testutil.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using cvtest::TempDir;
using cvtest::to_bytes;

Bytes multi_text(const std::vector<std::string>& texts) {
    Bytes v = {0xDF, 0xFF, 0x52, 0x03, static_cast<std::uint8_t>(texts.size()), 0};
    for (const std::string& t : texts) {
        const Bytes item = cv::ea_ascii_value(t);
        v.insert(v.end(), item.begin(), item.end());
    }
    return v;
}

// The two EAs ext4 refuses: an icon of 4,070 bytes, and one of 5,000.
const cv::Fea2Item kIcon{.name = ".ICON", .value = cv::ea_binary_value(cvtest::noise(4066, 7))};
const cv::Fea2Item kBig{.flags = 0x80, .name = "BIG", .value = cvtest::noise(5000, 9)};

// Directories and files with EAs (one flagged), a read-only file, hidden and
// archived bits, non-ASCII names (0x82 is é, 0x8E is Ä in code page 850),
// the icon and the EA of 5,000 bytes, long names, and the desktop's three
// text EAs.
std::vector<cvtest::PackEntry> done_when_entries() {
    using cv::build_fea2list;
    using cv::ea_ascii_value;
    return {
        {.meta = {.name = "DOCS",
                  .is_directory = true,
                  .fyear = 19,
                  .fmonth = 12,
                  .fday = 31,
                  .eas = {{.name = ".LONGNAME", .value = ea_ascii_value("Documents / notes")},
                          {.flags = 0x80,
                           .name = "APP.KEY",
                           .value = cv::ea_binary_value(Bytes{1, 2})}}}},
        {.meta = {.name = "DOCS\\README.TXT",
                  .fattr = 0x20,
                  .fyear = 21,
                  .fmonth = 2,
                  .fday = 3,
                  .fhour = 4,
                  .fminute = 5,
                  .ftwosec = 3,
                  .eas = {{.name = ".TYPE", .value = ea_ascii_value("Plain Text")},
                          {.name = ".COMMENTS", .value = multi_text({"First line", "Caf\x82"})},
                          {.name = ".KEYPHRASES", .value = multi_text({"os2", "notes"})},
                          {.name = ".SUBJECT", .value = ea_ascii_value("Reading")}}},
         .data = to_bytes("Read me first.\r\n")},
        {.meta = {.name = "docs\\RO.DAT", .fattr = 0x21, .fyear = 30, .fmonth = 6, .fday = 30},
         .data = cvtest::noise(70000, 1)},
        {.meta = {.name = "R\x82sum\x82.TXT",
                  .fattr = 0x02,
                  .fyear = 15,
                  .fmonth = 7,
                  .fday = 14,
                  .eas = {{.name = ".LONGNAME", .value = ea_ascii_value("Mon r\x82sum\x82")}}},
         .data = to_bytes(std::string(5000, 'x'))},
        {.meta = {.name = "\x8E", .is_directory = true, .fyear = 20}},
        {.meta = {.name = "\x8E\\ICON.EXE",
                  .fattr = 0x20,
                  .fyear = 16,
                  .fmonth = 3,
                  .fday = 4,
                  .eas = {kIcon, {.name = ".TYPE", .value = ea_ascii_value("Executable")}}},
         .data = to_bytes("MZ")},
        {.meta = {.name = "BIG.DAT", .fyear = 17, .eas = {kBig}}, .data = to_bytes("big")},
    };
}

// What an archive holds, entry by entry under its stored path folded to one
// case (as OS/2 compares names): kind, for a file its attribute word, stamp
// and contents (a folder's are not used), and EAs as a set (name -> flags
// and value).
std::map<std::string, std::string> holdings(const Bytes& packed) {
    std::map<std::string, std::string> out;
    cv::PushReader r;
    std::span<const std::uint8_t> in(packed);
    std::string key, data;
    for (;;) {
        cv::Event e = r.next(in);
        if (e.kind == cv::EventKind::need_input) {
            r.end_input();
            e = r.next(in);
        }
        if (e.kind == cv::EventKind::end) break;
        if (e.kind == cv::EventKind::error) {
            ADD_FAILURE() << e.error->text;
            break;
        }
        if (e.kind == cv::EventKind::entry) {
            key.clear();
            for (const char c : e.entry->path)
                key += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
            const cv::EntryMeta& h = e.entry->meta;
            char head[64];
            if (h.directory())
                std::snprintf(head, sizeof head, "dir");
            else
                std::snprintf(head, sizeof head, "file attr=%x stamp=%04x%04x", h.fattr,
                              h.fdate_word(), h.ftime_word());
            out[key] = head;
            data.clear();
        }
        if (e.kind == cv::EventKind::chunk) data.append(e.chunk->data.begin(), e.chunk->data.end());
        if (e.kind == cv::EventKind::ea_block) {
            const cv::Fea2Parse p = cv::parse_fea2list(e.ea_block.data(), e.ea_block.size());
            EXPECT_TRUE(p.sound()) << p.fault;
            std::map<std::string, std::string> eas;
            for (const auto& ea : p.eas)
                eas[std::string(ea.name)] =
                    std::to_string(ea.flags) + ":" + std::to_string(ea.value.size()) + ":" +
                    std::to_string(
                        std::hash<std::string>{}(std::string(ea.value.begin(), ea.value.end())));
            for (const auto& [n, v] : eas) out[key] += " [" + n + "=" + v + "]";
        }
        if (e.kind == cv::EventKind::entry_end && !e.entry->directory())
            out[key] += " data=" + std::to_string(std::hash<std::string>{}(data));
    }
    return out;
}

cvtest::RunResult cvpack(const std::vector<std::string>& args, const std::string& cwd) {
    return cvtest::run_cvpack(args, cwd, "/dev/null", {std::string("TZ=") + cvtest::kEastZone});
}

class Interop : public ::testing::Test {
  protected:
    void SetUp() override {
        cvtest::write_file(dir / "a.cvp", cvtest::build_packed_file(entries));
        ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    }
    TempDir dir;
    const std::vector<cvtest::PackEntry> entries = done_when_entries();
};

// Unpacked with --ea-sidecar, the two EAs ext4 refuses wait beside their
// files in NAME:EAS, each an EA list of just them, and the run is a success;
// packed again, every entry is what it was.  Without the option the run says
// at its end how many were refused and which option keeps them.
TEST_F(Interop, SidecarsKeepWhatExt4RefusesAndCreateTakesThemBack) {
    const auto x = cvpack({"extract", "--ea-sidecar", "a.cvp", "-d", "out"}, dir.path());
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(x.err, "");
    const Bytes icon_side = cvtest::read_file(dir / "out/Ä/ICON.EXE:EAS");
    EXPECT_EQ(icon_side, cv::build_fea2list({kIcon}));
    EXPECT_EQ(cvtest::read_file(dir / "out/BIG.DAT:EAS"), cv::build_fea2list({kBig}));
    EXPECT_EQ(cvtest::user_xattrs(dir / "out/Ä/ICON.EXE").count("user..TYPE"), 1u);
    EXPECT_EQ(cvtest::user_xattrs(dir / "out/BIG.DAT").count("user.BIG"), 0u);
    EXPECT_EQ(cvtest::user_xattrs(dir / "out/DOCS/RO.DAT").at("user.DOSATTRIB"),
              std::string("0x21\0", 5));

    const auto c = cvpack({"create", "../b.cvp", "."}, dir / "out");
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(holdings(cvtest::read_file(dir / "b.cvp")),
              holdings(cvtest::build_packed_file(entries)));

    ASSERT_EQ(mkdir((dir / "plain").c_str(), 0755), 0);
    const auto y = cvpack({"extract", "a.cvp", "-d", "plain"}, dir.path());
    EXPECT_EQ(y.status, 4);
    const std::vector<std::string> lines = y.err_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "cvpack: 2 EAs of 2 files refused by the file system (2 too large for it, which "
              "ext4 with ea_inode, XFS and btrfs hold); --ea-sidecar keeps them beside the files");
    EXPECT_FALSE(cvtest::exists(dir / "plain/BIG.DAT:EAS"));
}

// --longnames names what has a .LONGNAME by it (a '/' made '_', the code
// page decoded) and keeps the stored name for create; the entries inside a
// renamed folder follow it, in whatever case they name it.  --xdg adds the
// desktop's attributes.  Packed again, the entries are what they were:
// neither the long names nor the desktop attributes come back as EAs.
TEST_F(Interop, LongNamesAndDesktopAttributesComeBackAsStored) {
    const auto x = cvpack({"extract", "--longnames", "--xdg", "--ea-sidecar", "a.cvp", "-d", "out"},
                          dir.path());
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(cvtest::list_tree(dir / "out"),
              (std::vector<std::string>{"BIG.DAT", "BIG.DAT:EAS", "Documents _ notes/",
                                        "Documents _ notes/README.TXT", "Documents _ notes/RO.DAT",
                                        "Mon résumé", "Ä/", "Ä/ICON.EXE", "Ä/ICON.EXE:EAS"}));
    EXPECT_EQ(cvtest::user_xattrs(dir / "out/Documents _ notes").at("user.cvunpack.name"), "DOCS");
    EXPECT_EQ(cvtest::user_xattrs(dir / "out/Mon résumé").at("user.cvunpack.name"),
              "R\x82sum\x82.TXT");
    const auto readme = cvtest::user_xattrs(dir / "out/Documents _ notes/README.TXT");
    EXPECT_EQ(readme.at("user.xdg.comment"), "First line\nCafé");
    EXPECT_EQ(readme.at("user.xdg.tags"), "os2,notes");
    EXPECT_EQ(readme.at("user.dublincore.subject"), "Reading");
    EXPECT_EQ(readme.count("user.cvunpack.name"), 0u);

    const auto c = cvpack({"create", "../b.cvp", "."}, dir / "out");
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(holdings(cvtest::read_file(dir / "b.cvp")),
              holdings(cvtest::build_packed_file(entries)));
}

// --ea=os2 puts EAs where JFS keeps OS/2's own; ext4 has no such namespace,
// so each is refused, saying so (and kept by --ea-sidecar).  --ea=none sets
// none, and the attribute word is kept either way.
TEST_F(Interop, EasInAnotherNamespaceOrNone) {
    const auto os2 = cvpack({"extract", "--ea=os2", "a.cvp", "-d", "out"}, dir.path());
    EXPECT_EQ(os2.status, 4);
    EXPECT_NE(os2.err.find("DOCS\\README.TXT: EA .TYPE not kept: the file system keeps no os2 "
                           "extended attributes"),
              std::string::npos)
        << os2.err;
    EXPECT_EQ(cvtest::user_xattrs(dir / "out/DOCS/README.TXT"),
              (std::map<std::string, std::string>{{"user.DOSATTRIB", std::string("0x20\0", 5)}}));

    ASSERT_EQ(mkdir((dir / "none").c_str(), 0755), 0);
    const auto none = cvpack({"extract", "--ea=none", "a.cvp", "-d", "none"}, dir.path());
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(cvtest::user_xattrs(dir / "none/DOCS").size(), 0u);
    EXPECT_EQ(cvtest::user_xattrs(dir / "none/BIG.DAT"),
              (std::map<std::string, std::string>{{"user.DOSATTRIB", std::string("0x0\0", 4)}}));

    ASSERT_EQ(mkdir((dir / "side").c_str(), 0755), 0);
    const auto side =
        cvpack({"extract", "--ea=os2", "--ea-sidecar", "a.cvp", "-d", "side"}, dir.path());
    EXPECT_EQ(side.status, 0) << side.err;
    EXPECT_EQ(cvtest::read_file(dir / "side/DOCS:EAS"), cv::build_fea2list(entries[0].meta.eas));
}

// cvpack convert: the zip passes unzip -t (which checks each EA block's CRC)
// and 7z t, and zipinfo shows an OS/2 EA field for each entry with EAs; bsdtar and GNU
// tar make from the tar the same files, times and user. attributes as
// cvpack extract, all but the two EAs ext4 refuses to every one of them.
TEST_F(Interop, ConvertedZipAndTarReadAsExtractingDoes) {
    const auto z = cvpack({"convert", "a.cvp", "a.zip"}, dir.path());
    EXPECT_EQ(z.status, 0) << z.err;
    const cvtest::ShellResult t = cvtest::sh("unzip -t " + dir / "a.zip");
    EXPECT_EQ(t.status, 0) << t.out;
    const cvtest::ShellResult info =
        cvtest::sh("zipinfo -v " + dir / "a.zip" + " | grep -c 'ID 0x0009 (OS/2)'");
    EXPECT_EQ(info.out, "5\n");
    const cvtest::ShellResult seven = cvtest::sh("7z t " + dir / "a.zip");
    EXPECT_NE(seven.out.find("Everything is Ok"), std::string::npos) << seven.out;

    const auto tr = cvpack({"convert", "a.cvp", "a.tar"}, dir.path());
    EXPECT_EQ(tr.status, 0) << tr.err;
    const auto x = cvpack({"extract", "a.cvp", "-d", "out"}, dir.path());
    EXPECT_EQ(x.status, 4);  // the two EAs ext4 refuses
    const auto tree = cvtest::list_tree(dir / "out");
    for (const std::string tool :
         {"bsdtar -x -f", "tar --xattrs --xattrs-include='user.*' -x -f"}) {
        SCOPED_TRACE(tool);
        TempDir into;
        const cvtest::ShellResult r =
            cvtest::sh("cd " + into.path() + " && umask 022 && LC_ALL=C.UTF-8 TZ='" +
                       cvtest::kEastZone + "' " + tool + " " + dir / "a.tar");
        // Each tool says it could not set the EAs ext4 refuses, and goes on.
        EXPECT_NE(r.out.find("ICON.EXE"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("BIG.DAT"), std::string::npos) << r.out;
        ASSERT_EQ(cvtest::list_tree(into.path()), tree);
        for (const std::string& rel : tree) {
            SCOPED_TRACE(rel);
            const std::string a = dir / "out/" + rel, b = into / rel;
            auto from_tar = cvtest::user_xattrs(b);
            // The tar carries BIG's flag byte along with BIG, which ext4
            // refused; extracting records flags only of EAs it kept.
            if (rel == "BIG.DAT") {
                EXPECT_EQ(from_tar.erase("user.cvunpack.eaflags"), 1u);
            }
            EXPECT_EQ(cvtest::user_xattrs(a), from_tar);
            struct stat sa {
            }, sb{};
            ASSERT_EQ(lstat(a.c_str(), &sa), 0);
            ASSERT_EQ(lstat(b.c_str(), &sb), 0);
            EXPECT_EQ(sa.st_mode, sb.st_mode);
            if (S_ISDIR(sa.st_mode)) continue;
            EXPECT_EQ(sa.st_mtime, sb.st_mtime);
            EXPECT_EQ(cvtest::read_file(a), cvtest::read_file(b));
        }
    }
}

// An output named for no format: convert says so instead of guessing.
TEST_F(Interop, ConvertWantsAFormat) {
    const auto u = cvpack({"convert", "a.cvp", "a.out"}, dir.path());
    EXPECT_EQ(u.status, 1);
    EXPECT_NE(u.err.find("--format zip or --format tar"), std::string::npos) << u.err;
    EXPECT_FALSE(cvtest::exists(dir / "a.out"));
}

}  // namespace
