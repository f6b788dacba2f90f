// cvpack end to end: trees packed by `create` come back bit for bit through
// both cvunpack and `cvpack extract`; list, test and extract's options.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>

#include "cv/archive.h"
#include "cv/describe.h"
#include "cv/eameta.h"
#include "cv/implode.h"
#include "cv/names.h"
#include "support/iconbuild.h"
#include "support/testutil.h"

using cvtest::Bytes;
using cvtest::run_cvpack;
using cvtest::TempDir;

namespace {

void mkdir_p(const std::string& p) {
    ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p;
}
void xattr(const std::string& p, const std::string& name, const std::string& value) {
    ASSERT_EQ(setxattr(p.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << p;
}
void stamp(const std::string& p, time_t t) {
    const timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}
Bytes text_bytes(std::size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; i++)
        s += "line " + std::to_string(i * 7919 % 1000) + " of text\n";
    return Bytes(s.begin(), s.begin() + static_cast<long>(n));
}

// A tree with what a round trip must keep: nested folders, an empty file,
// files of exactly one chunk, one byte more and many chunks, incompressible
// data, EAs with flag bytes on files and folders, dates, a read-only file,
// hidden and archived bits, and names beyond ASCII.
void make_tree(const std::string& top, const std::string& accented) {
    const std::string t = top + "/tree";
    mkdir_p(t);
    mkdir_p(t + "/docs");
    mkdir_p(t + "/docs/deep");
    mkdir_p(t + "/empty dir");
    cvtest::write_file(t + "/empty.txt", {});
    cvtest::write_file(t + "/docs/one-chunk.txt", text_bytes(4096));
    cvtest::write_file(t + "/docs/one-more.txt", text_bytes(4097));
    cvtest::write_file(t + "/docs/deep/many.txt", text_bytes(50000));
    cvtest::write_file(t + "/noise.bin", cvtest::noise(9000, 1));
    cvtest::write_file(t + "/" + accented, cvtest::to_bytes("accented"));
    xattr(t + "/docs/one-chunk.txt", "user..LONGNAME", std::string("\xfd\xff\x05\x00Notes", 9));
    xattr(t + "/docs/one-chunk.txt", "user.APP.KEY", std::string("\xfe\xff\x02\x00\x01\x02", 6));
    xattr(t + "/docs/one-chunk.txt", "user.cvunpack.eaflags", "80 APP.KEY\n");
    xattr(t + "/docs", "user..ICON", std::string("\xfe\xff\x01\x00\x7f", 5));
    xattr(t + "/noise.bin", "user.DOSATTRIB", std::string("0x22\0", 5));
    stamp(t + "/docs/one-chunk.txt", 800000000);  // 1995
    stamp(t + "/docs/deep/many.txt", 1600000000);
    stamp(t + "/noise.bin", 1000000002);
    chmod((t + "/docs/one-more.txt").c_str(), 0444);
    // Times are kept to two seconds: every one here is even.
    for (const char* rest : {"/empty.txt", "/docs/one-more.txt", "/empty dir"})
        stamp(t + rest, 900000000);
    stamp(t + "/" + accented, 900000004);
    stamp(t + "/docs/deep", 700000000);
    stamp(t + "/docs", 700000010);
}

struct Packed {
    TempDir dir;
    cvtest::RunResult create;
    std::string archive() const { return dir / "tree.cvp"; }
};

void pack(Packed& p, const std::string& accented, const std::vector<std::string>& options) {
    make_tree(p.dir.path(), accented);
    std::vector<std::string> args = {"create", "--chunk-size", "4096"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("tree.cvp");
    args.push_back("tree");
    p.create = run_cvpack(args, p.dir.path());
}

// The same tree comes back through cvunpack and through cvpack extract, in
// two code pages and at several levels: contents, EAs, times, permissions.
TEST(CvpackRoundTrip, TreeComesBackThroughBothUnpackers) {
    const struct {
        const char* cp;
        const char* name;  // a name beyond ASCII that the code page holds
        std::vector<std::string> options;
    } cases[] = {
        {"850", "caf\xc3\xa9 \xc3\x86sop.txt", {}},
        {"866", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82.txt", {"-O", "866", "-9"}},
        {"850", "na\xc3\xafve.txt", {"-0", "-j", "3"}},
    };
    for (const auto& c : cases) {
        auto opts = c.options;
        Packed p;
        pack(p, c.name, opts);
        ASSERT_EQ(p.create.status, 0) << p.create.err;
        EXPECT_EQ(p.create.err, "");
        const auto want_files = cvtest::describe_tree(p.dir / "tree", false);
        const auto want_all = cvtest::describe_tree(p.dir / "tree", true);

        TempDir viacvunpack;
        const auto u = cvtest::run_cvunpack({p.archive()}, viacvunpack.path());
        EXPECT_EQ(u.status, 0) << u.err;
        TempDir out;
        const auto x = run_cvpack({"extract", "-O", c.cp, "-d", "x", p.archive()}, out.path());
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(cvtest::describe_tree(out / "x/tree", true), want_all) << c.name;

        // cvunpack writes the stored bytes; decoded they are the tree's names.
        cv::Error why;
        const auto cp = cv::CodePage::open(c.cp, why);
        std::map<std::string, std::string> got;
        for (const auto& [k, v] : cvtest::describe_tree(viacvunpack / "tree", false))
            got[cp->decode(k, false)] = v;
        EXPECT_EQ(got, want_files) << c.name;
    }
}

// Stored names: '\' between components, a folder before what it holds, the
// parents of a path given stored too; chunks never empty, stored when
// compression does not help.
TEST(CvpackCreate, LayoutIsWhatTheOriginalReaderNeeds) {
    TempDir d;
    mkdir_p(d / "a");
    mkdir_p(d / "a/b");
    cvtest::write_file(d / "a/b/z.bin", cvtest::noise(10000, 2));
    cvtest::write_file(d / "a/b/y.txt", text_bytes(10000));
    const auto r = run_cvpack({"create", "--chunk-size", "3000", "out.cvp", "./a/b/"}, d.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes packed = cvtest::read_file(d / "out.cvp");
    cv::PushReader reader;
    std::span<const std::uint8_t> in(packed);
    reader.end_input();
    std::vector<std::string> names;
    for (;;) {
        const cv::Event e = reader.next(in);
        if (e.kind == cv::EventKind::end) break;
        ASSERT_NE(e.kind, cv::EventKind::error) << e.error->text;
        if (e.kind == cv::EventKind::entry)
            names.push_back(e.entry->path + (e.entry->directory() ? "\\" : ""));
        if (e.kind == cv::EventKind::chunk) {
            EXPECT_GT(e.chunk->csize, 0);
            EXPECT_LE(e.chunk->csize, e.chunk->osize);
            EXPECT_LE(e.chunk->osize, 3000);
            if (e.entry->path == "a\\b\\z.bin") {
                EXPECT_TRUE(e.chunk->stored);
            }
            if (e.entry->path == "a\\b\\y.txt") {
                EXPECT_FALSE(e.chunk->stored);
            }
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a\\", "a\\b\\", "a\\b\\y.txt", "a\\b\\z.bin"}));
}

// -j N gives the same bytes as one thread; every level reads back.
TEST(CvpackCreate, ThreadsGiveTheSameBytes) {
    TempDir d;
    cvtest::write_file(d / "f.txt", text_bytes(300000));
    ASSERT_EQ(run_cvpack({"create", "--chunk-size", "20000", "one.cvp", "f.txt"}, d.path()).status,
              0);
    ASSERT_EQ(
        run_cvpack({"create", "--chunk-size", "20000", "-j", "4", "four.cvp", "f.txt"}, d.path())
            .status,
        0);
    EXPECT_EQ(cvtest::read_file(d / "one.cvp"), cvtest::read_file(d / "four.cvp"));
}

// What the format cannot hold is refused or skipped with a message naming
// the path, status 4; the rest is packed.
TEST(CvpackCreate, WhatCannotBeStoredIsRefusedByName) {
    TempDir d;
    mkdir_p(d / "t");
    cvtest::write_file(d / "t/euro\xe2\x82\xac.txt", {1});
    cvtest::write_file(d / "t/back\\slash", {2});
    cvtest::write_file(d / "t/CASE.TXT", {3});
    cvtest::write_file(d / "t/case.txt", {4});
    cvtest::write_file(d / "t/ok.txt", {5});
    cvtest::write_file(d / ("t/" + std::string(250, 'n')), {6});
    mkdir_p(d / ("t/" + std::string(200, 'd')));
    cvtest::write_file(d / ("t/" + std::string(200, 'd') + "/" + std::string(60, 'f')), {7});
    ASSERT_EQ(symlink("ok.txt", (d / "t/link").c_str()), 0);
    ASSERT_EQ(mkfifo((d / "t/fifo").c_str(), 0644), 0);
    const auto r = run_cvpack({"create", "a.cvp", "t", "missing"}, d.path());
    EXPECT_EQ(r.status, 4);
    for (const char* said :
         {"t/euro\xe2\x82\xac.txt: the name cannot be stored",
          "t/back\\slash:", "t/case.txt: OS/2 would take it for t/CASE.TXT", "longer than 259",
          "t/link: skipped: a symbolic link", "t/fifo: skipped", "missing: cannot open"})
        EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;
    const auto l = run_cvpack({"list", "--json", "a.cvp"}, d.path());
    ASSERT_EQ(l.status, 0);
    std::vector<std::string> names;
    const auto doc = nlohmann::json::parse(l.out);
    for (const auto& e : doc["entries"]) names.push_back(e["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"t", "t\\CASE.TXT", "t\\" + std::string(200, 'd'),
                                               "t\\" + std::string(250, 'n'), "t\\ok.txt"}));
    // -L follows the link.
    const auto f = run_cvpack({"create", "-L", "b.cvp", "t/link"}, d.path());
    EXPECT_EQ(f.status, 0) << f.err;
}

// Names stored in an archive, in order, with '\\' after a folder's.
std::vector<std::string> stored_names(const std::string& archive) {
    const Bytes packed = cvtest::read_file(archive);
    cv::PushReader reader;
    std::span<const std::uint8_t> in(packed);
    reader.end_input();
    std::vector<std::string> names;
    for (;;) {
        const cv::Event e = reader.next(in);
        if (e.kind == cv::EventKind::error) ADD_FAILURE() << e.error->text;
        if (e.kind == cv::EventKind::end || e.kind == cv::EventKind::error) break;
        if (e.kind == cv::EventKind::entry)
            names.push_back(e.entry->path + (e.entry->directory() ? "\\" : ""));
    }
    return names;
}

// -L follows a link to a folder, but one that leads back into a folder being
// packed is skipped, said, and not stored at all (not even empty).
TEST(CvpackCreate, LinksThatLoopAreSkippedNotStored) {
    TempDir d;
    mkdir_p(d / "t");
    mkdir_p(d / "t/sub");
    mkdir_p(d / "o");
    cvtest::write_file(d / "t/sub/f", {1});
    cvtest::write_file(d / "o/g", {2});
    ASSERT_EQ(symlink("..", (d / "t/sub/up").c_str()), 0);
    ASSERT_EQ(symlink("../o", (d / "t/other").c_str()), 0);
    const auto r = run_cvpack({"create", "-L", "a.cvp", "t"}, d.path());
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("t/sub/up: skipped: a link back into a folder being packed"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(
        stored_names(d / "a.cvp"),
        (std::vector<std::string>{"t\\", "t\\other\\", "t\\other\\g", "t\\sub\\", "t\\sub\\f"}));
}

// In code page 932 the second byte of a character may be 0x5C, which every
// reader takes for '\\': such a name is refused, one without is stored.
TEST(CvpackCreate, DoubleByteNameHoldingASeparatorByteIsRefused) {
    TempDir d;
    mkdir_p(d / "t");
    cvtest::write_file(d / "t/\xe8\xa1\xa8.txt", {1});  // U+8868, 0x95 0x5C in 932
    cvtest::write_file(d / "t/\xe6\x97\xa5.txt", {2});  // U+65E5, 0x93 0xFA
    const auto r = run_cvpack({"create", "-O", "932", "a.cvp", "t"}, d.path());
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("t/\xe8\xa1\xa8.txt: the name's bytes in code page 932 hold a '\\'"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(stored_names(d / "a.cvp"), (std::vector<std::string>{"t\\", "t\\\x93\xfa.txt"}));
}

// The archive being written inside the tree being packed stays out of it:
// its temporary file, and the archive it replaces.
TEST(CvpackCreate, ArchiveInsideTheTreeIsNotPacked) {
    TempDir d;
    cvtest::write_file(d / "f.txt", {1});
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        const auto r = run_cvpack({"create", "self.cvp", "."}, d.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(stored_names(d / "self.cvp"), std::vector<std::string>{"f.txt"});
    }
}

// A sidecar may hold EAs named as our records (an archive that had them,
// extracted with --ea-sidecar): create leaves those out, naming each, so
// that the archive it makes is sound; the sidecar's other EAs go in.
TEST(CvpackCreate, SidecarEasNamedAsOurRecordsAreLeftOut) {
    TempDir d;
    cvtest::write_file(d / "f.txt", {1});
    const cv::Fea2Item kept{.name = "APP.KEY", .value = cv::ea_binary_value(Bytes{7})};
    cvtest::write_file(d / "f.txt:EAS",
                       cv::build_fea2list({{.name = "DOSATTRIB", .value = cvtest::to_bytes("0x2")},
                                           kept,
                                           {.name = "cvunpack.eaflags",
                                            .value = cvtest::to_bytes("80 APP.KEY\n")}}));
    const auto r = run_cvpack({"create", "a.cvp", "f.txt"}, d.path());
    EXPECT_EQ(r.status, 4);
    for (const char* name : {"DOSATTRIB", "cvunpack.eaflags"})
        EXPECT_NE(r.err.find(std::string("f.txt:EAS: its EA ") + name + " is left out"),
                  std::string::npos)
            << r.err;
    const auto t = run_cvpack({"test", "a.cvp"}, d.path());
    EXPECT_EQ(t.status, 0) << t.out;
    const auto l = run_cvpack({"list", "--json", "a.cvp"}, d.path());
    const auto eas = nlohmann::json::parse(l.out)["entries"][0]["eas"];
    ASSERT_EQ(eas.size(), 1u) << eas;
    EXPECT_EQ(eas[0]["name"], "APP.KEY");
}

// -C reads the PATHs beneath a folder, --exclude leaves out what matches
// anywhere in the tree, -T takes more PATHs from a file or standard input;
// -v names each entry on standard output, or standard error when the
// archive goes to standard output.
TEST(CvpackCreate, FolderExcludesAndListsOfPaths) {
    TempDir d;
    mkdir_p(d / "src");
    mkdir_p(d / "src/a");
    mkdir_p(d / "src/a/build");
    mkdir_p(d / "src/b");
    cvtest::write_file(d / "src/a/x.c", {1});
    cvtest::write_file(d / "src/a/x.o", {2});
    cvtest::write_file(d / "src/a/build/y", {3});
    cvtest::write_file(d / "src/b/z.txt", {4});
    cvtest::write_text(d / "list.txt", "a/x.c\r\n\nb\n");
    cvtest::write_text(d / "stdin.txt", "src/b\n");
    const std::vector<std::string> ab = {"a\\", "a\\x.c", "b\\", "b\\z.txt"};
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> names;
        std::string out, err;
    } cases[] = {
        {{"-v", "-C", "src", "--exclude", "*.o", "--exclude", "build", "o.cvp", "a", "b"},
         ab,
         "a\\\na\\x.c\nb\\\nb\\z.txt\n",
         ""},
        {{"-C", "src", "-T", "list.txt", "o.cvp"}, ab, "", ""},  // the list read from here
        {{"--files-from", "-", "o.cvp"}, {"src\\", "src\\b\\", "src\\b\\z.txt"}, "", ""},
        {{"-v", "-", "src/b"}, {}, "", "src\\\nsrc\\b\\\nsrc\\b\\z.txt\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> args = {"create"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_cvpack(args, d.path(), d / "stdin.txt");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
        if (c.names.empty()) continue;  // the archive went to standard output
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(stored_names(d / "o.cvp"), c.names);
    }
}

// Where no PATH can be read there is nothing to pack: no archive is made
// (an earlier one stays as it was), and the run fails.
TEST(CvpackCreate, NothingReadableMakesNoArchive) {
    TempDir d;
    cvtest::write_file(d / "old.cvp", cvtest::to_bytes("old"));
    const auto r = run_cvpack({"create", "old.cvp", "missing", "gone"}, d.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("nothing to pack"), std::string::npos) << r.err;
    EXPECT_EQ(cvtest::list_tree(d.path()), std::vector<std::string>{"old.cvp"});
    EXPECT_EQ(cvtest::read_text(d / "old.cvp"), "old");
}

// A run that cannot finish leaves no archive under the final name and an
// existing one untouched.
TEST(CvpackCreate, FailedRunLeavesNoHalfWrittenArchive) {
    TempDir d;
    cvtest::write_file(d / "f.txt", text_bytes(1000));
    cvtest::write_file(d / "old.cvp", cvtest::to_bytes("old archive"));
    const auto r = run_cvpack({"create", "no-such-dir/a.cvp", "f.txt"}, d.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no-such-dir/a.cvp: cannot create"), std::string::npos) << r.err;
    const std::string cmd = std::string("cd '") + d.path() +
                            "' && '" CVPACK_BIN "' create - f.txt >/dev/full 2>err.txt";
    EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 2);
    EXPECT_NE(cvtest::read_text(d / "err.txt").find("cannot write"), std::string::npos);
    // A directory in the archive's place.
    const auto dir = run_cvpack({"create", ".", "f.txt"}, d.path());
    EXPECT_EQ(dir.status, 2);
    EXPECT_EQ(cvtest::list_tree(d.path()),
              (std::vector<std::string>{"err.txt", "f.txt", "old.cvp"}));
    EXPECT_EQ(cvtest::read_text(d / "old.cvp"), "old archive");
}

// list --json, parsed back, says what the tree holds.
TEST(CvpackList, JsonDescribesEveryEntry) {
    Packed p;
    pack(p, "caf\xc3\xa9.txt", {});
    ASSERT_EQ(p.create.status, 0) << p.create.err;
    const auto r = run_cvpack({"list", "--json", "tree.cvp"}, p.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["archive"]["codepage"], "850");
    EXPECT_EQ(doc["archive"]["size"], cvtest::read_file(p.archive()).size());
    std::map<std::string, nlohmann::json> by_name;
    for (const auto& e : doc["entries"]) by_name[e["name"]] = e;
    EXPECT_EQ(doc["archive"]["entries"], by_name.size());
    ASSERT_EQ(by_name.size(), cvtest::list_tree(p.dir / "tree").size() + 1);
    const auto& cafe = by_name["tree\\caf\xc3\xa9.txt"];
    EXPECT_EQ(cafe["name_hex"], cv::hex_of("tree\\caf\x82.txt"));
    const auto& one = by_name["tree\\docs\\one-chunk.txt"];
    EXPECT_EQ(one["kind"], "file");
    EXPECT_EQ(one["size"], 4096);
    EXPECT_EQ(one["chunks"], 1);
    EXPECT_EQ(by_name["tree\\docs\\one-more.txt"]["chunks"], 2);
    EXPECT_EQ(by_name["tree\\docs\\one-more.txt"]["attr"], 1);  // read-only
    EXPECT_EQ(by_name["tree\\noise.bin"]["attr"], 0x22);
    EXPECT_EQ(by_name["tree\\noise.bin"]["packed_size"], 9000);  // incompressible: stored
    EXPECT_EQ(by_name["tree\\docs"]["kind"], "directory");
    EXPECT_EQ(by_name["tree\\docs"]["attr"], 0x10);
    EXPECT_EQ(by_name["tree\\docs"]["eas"][0]["name"], ".ICON");
    EXPECT_EQ(by_name["tree\\docs"]["eas"][0]["base64"], "/v8BAH8=");
    ASSERT_EQ(one["eas"].size(), 2u);
    EXPECT_EQ(one["eas"][0]["name"], ".LONGNAME");
    EXPECT_EQ(one["eas"][0]["type"], 0xFFFD);
    EXPECT_EQ(one["eas"][0]["text"], "Notes");
    EXPECT_EQ(one["eas"][0]["flags"], 0);
    EXPECT_EQ(one["eas"][1]["name"], "APP.KEY");
    EXPECT_EQ(one["eas"][1]["flags"], 0x80);
    EXPECT_EQ(one["eas"][1]["size"], 6);
    std::tm tm{};
    const time_t t = 800000000;
    localtime_r(&t, &tm);
    EXPECT_EQ(one["fdate"]["year"], tm.tm_year - 80);
    EXPECT_EQ(one["ftime"]["twosec"], tm.tm_sec / 2);
    EXPECT_EQ(std::string(one["time"]).substr(0, 4), "1995");
    EXPECT_EQ(one["status"]["code"], "ok");
    EXPECT_EQ(one["attr_letters"], "-----");
    EXPECT_EQ(by_name["tree\\docs\\one-more.txt"]["attr_letters"], "R----");
    EXPECT_EQ(doc["format_version"], 1);
    EXPECT_EQ(doc["archive"]["status"]["code"], "ok");
    std::uint64_t total = 0;
    for (const auto& [name, e] : by_name) total += e["size"].get<std::uint64_t>();
    EXPECT_EQ(doc["archive"]["totals"]["size"], total);

    const auto table = run_cvpack({"list", "tree.cvp"}, p.dir.path());
    EXPECT_EQ(table.status, 0);
    EXPECT_NE(table.out.find("R----"), std::string::npos);
    EXPECT_NE(table.out.find("-H-A-"), std::string::npos);
    EXPECT_NE(table.out.find("tree\\docs\\"), std::string::npos);
    EXPECT_NE(table.out.find(std::to_string(by_name.size()) + " entries"), std::string::npos);
}

// A stream the format allows but no sound packer writes: a copy reaching
// before the chunk's first byte.  Two bytes of it, then the END token.
Bytes copy_before_start_stream() {
    // litmode 0, dictbits 6; copy: flag 1, length 2 (101), distance symbol 0
    // (11), low bits 00; END: flag 1, symbol 15 (0000000), 8 ones.
    return {0x00, 0x06, 0x3B, 0x01, 0xFF};
}

// test: OK per entry and a sound summary; each kind of damage said, with its
// status; the unusual stream a warning.
TEST(CvpackTest, SoundAndDamagedArchives) {
    Packed p;
    pack(p, "caf\xc3\xa9.txt", {});
    ASSERT_EQ(p.create.status, 0);
    const auto ok = run_cvpack({"test", "tree.cvp"}, p.dir.path());
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    EXPECT_NE(ok.out.find("OK tree\\docs\\deep\\many.txt"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("0 failed"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("sound"), std::string::npos);

    const Bytes good = cvtest::read_file(p.archive());
    TempDir d;
    // Cut inside the last entry: damaged, status 3, what came before OK.
    cvtest::write_file(d / "cut.cvp", Bytes(good.begin(), good.end() - 3));
    const auto cut = run_cvpack({"test", "cut.cvp"}, d.path());
    EXPECT_EQ(cut.status, 3);
    EXPECT_NE(cut.out.find("OK tree\\docs\\"), std::string::npos);
    EXPECT_NE(cut.out.find("damaged"), std::string::npos);
    EXPECT_NE(cut.err.find("cut.cvp: "), std::string::npos);

    // A compressed chunk that no longer decodes to its size: status 4.
    const Bytes text = text_bytes(3000);
    const Bytes stream = cv::implode(text.data(), text.size());
    Bytes broken = stream;
    broken.resize(broken.size() / 2);
    cvtest::write_file(d / "bad.cvp", cvtest::file_with_chunks("BAD.TXT", 3000, {{3000, broken}}));
    const auto bad = run_cvpack({"test", "bad.cvp"}, d.path());
    EXPECT_EQ(bad.status, 4) << bad.out;
    EXPECT_NE(bad.out.find("FAILED BAD.TXT: chunk 1 decodes to"), std::string::npos) << bad.out;

    // A copy before the first byte: a warning, and the archive still passes.
    cvtest::write_file(d / "odd.cvp",
                       cvtest::file_with_chunks("ODD.TXT", 2, {{2, copy_before_start_stream()}}));
    const auto odd = run_cvpack({"test", "odd.cvp"}, d.path());
    EXPECT_NE(odd.out.find("WARNING ODD.TXT: chunk 1: a copy at byte 0 reaches 1 bytes back"),
              std::string::npos)
        << odd.out;
    EXPECT_NE(odd.out.find("1 with warnings"), std::string::npos) << odd.out;

    // No file.
    EXPECT_EQ(run_cvpack({"test", "none.cvp"}, d.path()).status, 2);
    // Standard input when asked for.
    EXPECT_EQ(run_cvpack({"test", "-"}, d.path(), p.archive()).status, 0);
}

// A file that is no packed file at all (its start is no entry header) gets
// no table and no document, only that message, and status 2, from list
// and test alike; a packed file damaged after its first entry still lists.
TEST(CvpackList, NotAPackedFileIsSaidSo) {
    TempDir d;
    cvtest::write_text(d / "passwd", "root:x:0:0:root:/root:/bin/bash\n");
    cvtest::write_file(d / "junk.cvp", Bytes(400, 'j'));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list", "passwd"},
                                                 {"list", "--json", "junk.cvp"},
                                                 {"list", "-v", "junk.cvp"},
                                                 {"test", "passwd"},
                                                 {"test", "junk.cvp"}}) {
        SCOPED_TRACE(args[1] + " " + args.back());
        const auto r = run_cvpack(args, d.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(args.back() + ": not a packed file"), std::string::npos) << r.err;
    }
    const Bytes first = cvtest::build_packed_file({{.meta = {.name = "A.TXT"}, .data = {1}}});
    cvtest::write_file(d / "cut.cvp", cvtest::concat(first, Bytes(400, 'j')));
    const auto cut = run_cvpack({"list", "--json", "cut.cvp"}, d.path());
    EXPECT_EQ(cut.status, 3);
    const auto doc = nlohmann::json::parse(cut.out);
    EXPECT_EQ(doc["archive"]["status"]["code"], "damaged");
    EXPECT_EQ(doc["entries"].size(), 1u);
}

// list and test take members and patterns as extract does, and say which
// matched nothing (status 4); list shows '/' between components with
// --slash, only names with -1, and with -v one block per entry holding
// every field of its header and each EA.
TEST(CvpackList, PatternsNamesAndBlocks) {
    Packed p;
    pack(p, "caf\xc3\xa9.txt", {});
    ASSERT_EQ(p.create.status, 0);
    const auto names =
        run_cvpack({"list", "-1", "--slash", "tree.cvp", "TREE/DOCS/*.txt", "*.bin"}, p.dir.path());
    EXPECT_EQ(names.status, 0) << names.err;
    EXPECT_EQ(names.out,
              "tree/docs/deep/many.txt\ntree/docs/one-chunk.txt\ntree/docs/one-more.txt\n"
              "tree/noise.bin\n");
    const auto t = run_cvpack({"test", "tree.cvp", "tree\\docs\\deep", "nothing*"}, p.dir.path());
    EXPECT_EQ(t.status, 4);
    EXPECT_EQ(cvtest::lines_of(t.out)[0], "OK tree\\docs\\deep\\");
    EXPECT_EQ(cvtest::lines_of(t.out)[1], "OK tree\\docs\\deep\\many.txt");
    EXPECT_NE(t.out.find(": 2 entries, 2 OK"), std::string::npos) << t.out;
    EXPECT_NE(t.err.find("nothing*: matches nothing in tree.cvp"), std::string::npos) << t.err;
    EXPECT_EQ(run_cvpack({"list", "tree.cvp", "[oops"}, p.dir.path()).status, 1);

    const auto v = run_cvpack({"list", "-v", "tree.cvp", "tree/docs/one-chunk.txt"}, p.dir.path());
    EXPECT_EQ(v.status, 0) << v.err;
    for (const char* field :
         {"tree\\docs\\one-chunk.txt\n", "  kind             file\n",
          "  fattr            0x00000000 -----\n", "  fsize            4096\n",
          "  fmagic           0xA5\n", "  fflags           0x0000\n",
          "  reserved         00000000000000000000000000000000\n", "  fyear            15 (1995)\n",
          "  EA .LONGNAME\n      flags 0x00, 9 bytes, EAT_ASCII \"Notes\"\n",
          "  EA APP.KEY\n      flags 0x80, 6 bytes, EAT_BINARY, 2 bytes: 0102\n"})
        EXPECT_NE(v.out.find(field), std::string::npos) << field << "\n" << v.out;
}

// Each EA's value read by its type, in -v's lines and beside the raw bytes in
// --json: a list item by item, binary data as the first 16 bytes and its
// size, an icon's picture, a fault said; names and texts that hold control
// bytes cannot reach the terminal as such.
TEST(CvpackList, EaValuesDecodedByType) {
    const auto word = [](std::uint16_t v) {
        return Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    };
    const auto typed = [&](std::uint16_t type, const Bytes& data) {
        return cvtest::concat(
            cvtest::concat(word(type), word(static_cast<std::uint16_t>(data.size()))), data);
    };
    const auto text = [](const std::string& t) { return cv::ea_ascii_value(t); };
    Bytes blob(20);
    for (std::size_t i = 0; i < blob.size(); i++) blob[i] = static_cast<std::uint8_t>(i);
    const Bytes icon = cvtest::icon_array({cvtest::sample_icon("CI", 32, 32, 4, true, 1),
                                           cvtest::sample_icon("CI", 16, 16, 8, false, 2)});
    const Bytes list =
        cvtest::concat(cvtest::concat(word(0xFFDF), cvtest::concat(word(0), word(2))),
                       cvtest::concat(text("Plain Text"), text("C Code")));
    const Bytes cut =
        cvtest::concat(cvtest::concat(word(0xFFFD), word(9)), cvtest::to_bytes("abc"));
    TempDir d;
    cvtest::write_file(
        d / "typed.cvp",
        cvtest::build_packed_file(
            {{.meta = {.name = "TYPED.TXT",
                       .eas = {{.name = ".TYPE", .value = list},
                               {.flags = 0x80, .name = "APP.BLOB", .value = typed(0xFFFE, blob)},
                               {.name = ".ICON", .value = typed(0xFFF9, icon)},
                               {.name = ".COMMENTS", .value = text("one\r\ntwo\x1b[2J")},
                               {.name = "\x1b]0;X", .value = text("t")},
                               {.name = "CUT", .value = cut}}},
              .data = {1}}}));
    const auto v = run_cvpack({"list", "-v", "typed.cvp"}, d.path());
    ASSERT_EQ(v.status, 0) << v.err;
    const std::string icon_line = "      flags 0x00, " + std::to_string(icon.size() + 4) +
                                  " bytes, EAT_ICON, " + std::to_string(icon.size()) +
                                  " bytes: " + cv::hex_of(std::span(icon).first(16)) +
                                  "...; icon CI 32x32, 4 bits, 2 images\n";
    const std::string want =
        "  EA .TYPE\n"
        "      flags 0x00, 30 bytes, EAT_MVMT, code page 0, 2 items\n"
        "        EAT_ASCII \"Plain Text\"\n"
        "        EAT_ASCII \"C Code\"\n"
        "  EA APP.BLOB\n"
        "      flags 0x80, 24 bytes, EAT_BINARY, 20 bytes: "
        "000102030405060708090a0b0c0d0e0f...\n"
        "  EA .ICON\n" +
        icon_line +
        "  EA .COMMENTS\n"
        "      flags 0x00, 16 bytes, EAT_ASCII \"one\\r\\ntwo\\x1b[2J\"\n"
        "  EA \\x1b]0;X\n"
        "      flags 0x00, 5 bytes, EAT_ASCII \"t\"\n"
        "  EA CUT\n"
        "      flags 0x00, 7 bytes, EAT_ASCII \"abc\" (the length word says 9 "
        "bytes, 3 follow)\n";
    EXPECT_NE(v.out.find(want), std::string::npos) << v.out;

    const auto j = run_cvpack({"list", "--json", "typed.cvp"}, d.path());
    ASSERT_EQ(j.status, 0) << j.err;
    const auto eas = nlohmann::json::parse(j.out)["entries"][0]["eas"];
    ASSERT_EQ(eas.size(), 6u);
    EXPECT_EQ(eas[0]["value"],
              nlohmann::json::parse(R"({"type": "EAT_MVMT", "size": 28, "codepage": 0, "items": [
                  {"type": "EAT_ASCII", "size": 10, "text": "Plain Text"},
                  {"type": "EAT_ASCII", "size": 6, "text": "C Code"}]})"));
    EXPECT_EQ(eas[0]["type"], 0xFFDF);
    EXPECT_EQ(eas[1]["value"], nlohmann::json::parse(R"({"type": "EAT_BINARY", "size": 20,
                  "preview": "000102030405060708090a0b0c0d0e0f"})"));
    EXPECT_EQ(eas[2]["value"]["icon"],
              nlohmann::json::parse(
                  R"({"kind": "CI", "width": 32, "height": 32, "bits": 4, "images": 2})"));
    EXPECT_EQ(eas[3]["value"]["text"], "one\r\ntwo\x1b[2J");
    EXPECT_EQ(eas[5]["value"]["fault"], "the length word says 9 bytes, 3 follow");
    // The raw bytes beside the decoded value, for texts too.
    for (std::size_t i = 0; i < eas.size(); i++) EXPECT_TRUE(eas[i].contains("base64")) << i;
    EXPECT_EQ(eas[4]["base64"], "/f8BAHQ=");
}

// extract's options: -d made, -n, members and patterns, -x, -p, -J,
// --max-size, and a name that matches nothing.
TEST(CvpackExtract, OptionsChooseWhatAndWhere) {
    Packed p;
    pack(p, "caf\xc3\xa9.txt", {});
    ASSERT_EQ(p.create.status, 0);
    const std::string a = p.archive();
    TempDir d;

    auto r =
        run_cvpack({"extract", "-d", "sel", a, "TREE/DOCS", "*.BIN", "-x", "*deep*"}, d.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cvtest::list_tree(d / "sel"),
              (std::vector<std::string>{"tree/", "tree/docs/", "tree/docs/one-chunk.txt",
                                        "tree/docs/one-more.txt", "tree/noise.bin"}));

    // A missing parent of the file is made; -n keeps what stands there.
    mkdir_p(d / "keep");
    mkdir_p(d / "keep/tree");
    cvtest::write_file(d / "keep/tree/empty.txt", cvtest::to_bytes("mine"));
    r = run_cvpack(
        {"extract", "-n", "-d", "keep", a, "tree\\empty.txt", "tree\\docs\\deep\\many.txt"},
        d.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cvtest::read_text(d / "keep/tree/empty.txt"), "mine");
    EXPECT_EQ(cvtest::read_file(d / "keep/tree/docs/deep/many.txt"), text_bytes(50000));
    r = run_cvpack({"extract", "-d", "keep", a, "tree\\empty.txt"}, d.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(cvtest::read_text(d / "keep/tree/empty.txt"), "");

    r = run_cvpack({"extract", "-J", "-d", "flat", a, "*.txt"}, d.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cvtest::list_tree(d / "flat"),
              (std::vector<std::string>{"caf\xc3\xa9.txt", "empty.txt", "many.txt", "one-chunk.txt",
                                        "one-more.txt"}));

    r = run_cvpack({"extract", "-p", a, "tree/docs/one-chunk.txt", "tree/caf\xc3\xa9.txt"},
                   d.path());
    EXPECT_EQ(r.status, 0);
    const Bytes one = text_bytes(4096);
    EXPECT_EQ(r.out, "accented" + std::string(one.begin(), one.end()));  // in archive order

    r = run_cvpack({"extract", "-d", "lim", "--max-size", "5000", a}, d.path());
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("the output limit of 5000 bytes is reached"), std::string::npos) << r.err;
    const auto bytes_in = [&](const std::string& folder) {
        std::uint64_t total = 0;
        for (const auto& f : cvtest::list_tree(d / folder))
            if (f.back() != '/') total += cvtest::read_file(d / (folder + "/" + f)).size();
        return total;
    };
    EXPECT_EQ(bytes_in("lim"), 5000u);
    // A limit of exactly what the archive holds cuts nothing.
    ASSERT_EQ(run_cvpack({"extract", "-d", "all", a}, d.path()).status, 0);
    r = run_cvpack({"extract", "-d", "exact", "--max-size", std::to_string(bytes_in("all")), a},
                   d.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(bytes_in("exact"), bytes_in("all"));

    r = run_cvpack({"extract", "-d", "none", a, "nothing*"}, d.path());
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("nothing*: matches nothing"), std::string::npos);
    EXPECT_EQ(run_cvpack({"extract", "-d", "none", a, "[oops"}, d.path()).status, 1);
    // Every missing folder of -d is made, as unzip does; a file there is no folder.
    r = run_cvpack({"extract", "-d", "no/such/parent", a}, d.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cvtest::list_tree(d / "no/such/parent"), cvtest::list_tree(d / "all"));
    cvtest::write_file(d / "afile", {});
    EXPECT_EQ(run_cvpack({"extract", "-d", "afile/sub", a}, d.path()).status, 2);
}

// extract of a damaged archive keeps everything before the damage.
TEST(CvpackExtract, DamagedArchiveKeepsWhatCameBefore) {
    TempDir d;
    const Bytes first = text_bytes(2000);
    const Bytes packed =
        cvtest::concat(cvtest::build_packed_file({{.meta = {.name = "FIRST.TXT"}, .data = first}}),
                       Bytes(100, 0x55));
    cvtest::write_file(d / "bad.cvp", packed);
    const auto r = run_cvpack({"extract", "-d", "out", "bad.cvp"}, d.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(cvtest::read_file(d / "out/FIRST.TXT"), first);
    EXPECT_NE(r.err.find("bad.cvp: "), std::string::npos);
}

// The progress line appears on a terminal for long work, and never with -q.
TEST(CvpackProgress, ShownOnATerminalOnly) {
    TempDir d;
    cvtest::write_file(d / "big.bin", cvtest::noise(6u << 20, 3));
    for (const bool quiet : {false, true}) {
        int master = -1;
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (chdir(d.path().c_str()) != 0) _exit(99);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);  // standard error stays the terminal
            execl(CVPACK_BIN, CVPACK_BIN, "create", "-0", quiet ? "-q" : "-v", "a.cvp", "big.bin",
                  static_cast<char*>(nullptr));
            _exit(98);
        }
        std::string seen;
        char buf[4096];
        for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) seen.append(buf, n);
        int ws = 0;
        waitpid(pid, &ws, 0);
        close(master);
        EXPECT_EQ(WEXITSTATUS(ws), 0);
        EXPECT_EQ(seen.find("MB/s") != std::string::npos, !quiet) << seen;
        EXPECT_EQ(seen.find(" of 6.3 MB") != std::string::npos, !quiet) << seen;
    }
    // Not a terminal: nothing but what was asked.
    const auto r = run_cvpack({"create", "-0", "b.cvp", "big.bin"}, d.path());
    EXPECT_EQ(r.err, "");
}

}  // namespace
