// Real mounts, made by the built cvpack through FUSE and read with system
// calls as any program reads them.  Where /dev/fuse cannot be opened, each
// test says SKIPPED and why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "cv/records.h"
#include "mount/mounttest.h"
#include "support/corpora.h"

using cvtest::Bytes;
using cvtest::PackEntry;
using mounttest::Mount;
using Lines = std::vector<std::string>;

namespace {

// What errno an operation on the mount ends in (0: it succeeded).
int error_of(int result) {
    return result < 0 ? errno : 0;
}

}  // namespace

// The mounted tree is the tree `cvpack extract` makes of the same archive:
// names (code page, case of folders, a drive letter dropped, a later file
// replacing an earlier one, a refused name left out), contents, sizes,
// dates, modes and extended attributes.
TEST(Mount, TheTreeIsTheOneExtractMakes) {
    NEED_FUSE();
    cvtest::EastZone zone;
    std::vector<PackEntry> entries = {
        {.meta = {.name = "DOCS",
                  .is_directory = true,
                  .fyear = 15,
                  .fmonth = 11,
                  .fday = 2,
                  .eas = {{.name = ".TYPE", .value = cv::ea_ascii_value("Folder")}}}},
        {.meta = {.name = "DOCS\\README.TXT",
                  .fattr = 0x20,
                  .fyear = 16,
                  .fmonth = 3,
                  .fday = 14,
                  .fhour = 9,
                  .fminute = 26,
                  .ftwosec = 27},
         .data = cvtest::to_bytes("Welcome.\r\n")},
        {.meta = {.name = "docs\\MANUAL.TXT",
                  .fattr = cv::FILE_READONLY | 0x20,
                  .fyear = 14,
                  .eas = {{.flags = 0x80, .name = "EDITION", .value = cv::ea_ascii_value("2")}}},
         .data = cvtest::text_corpus(70000, 3)},
        {.meta = {.name = "Docs\\Sub\\DEEP.BIN", .fyear = 30}, .data = cvtest::noise(150000, 4)},
        {.meta = {.name = "K\x84SE.TXT", .fyear = 20}, .data = cvtest::to_bytes("cheese")},
        {.meta = {.name = "EMPTY.DAT", .fattr = cv::FILE_HIDDEN, .fyear = 10}},
        {.meta = {.name = "DUP.TXT", .fyear = 11}, .data = cvtest::to_bytes("first")},
        {.meta = {.name = "DUP.TXT", .fyear = 12}, .data = cvtest::to_bytes("second one")},
        {.meta = {.name = "C:\\ROOTED.TXT", .fyear = 13}, .data = cvtest::to_bytes("r")},
        {.meta = {.name = "..\\OUT.TXT"}, .data = cvtest::to_bytes("never")},
    };
    const Bytes packed = cvtest::build_packed_file(entries, {.chunk_size = 30000});
    Mount m(packed);
    ASSERT_EQ(m.result.status, 0) << m.result.err;
    ASSERT_TRUE(m.mounted());
    EXPECT_NE(m.result.err.find("..\\OUT.TXT: refused: path has a '..' component"),
              std::string::npos)
        << m.result.err;
    const std::string out = m.dir / "extracted";
    const auto x = cvtest::run_cvpack({"extract", "-q", "-d", out, m.archive}, m.dir.path());
    EXPECT_EQ(x.status, 4) << x.err;  // the refused name
    const auto mounted = cvtest::describe_tree(m.point, false);
    EXPECT_EQ(mounted, cvtest::describe_tree(out, false));
    EXPECT_EQ(cvtest::list_tree(m.point), (Lines{"DOCS/", "DOCS/MANUAL.TXT", "DOCS/README.TXT",
                                                 "DOCS/Sub/", "DOCS/Sub/DEEP.BIN", "DUP.TXT",
                                                 "EMPTY.DAT", "K\xC3\xA4SE.TXT", "ROOTED.TXT"}));
    // Folders named by an entry have its date too.
    struct stat st;
    ASSERT_EQ(stat((m / "DOCS").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, cvtest::east_zone_time(1995, 11, 2, 0, 0, 0));
}

// Every EA is an extended attribute holding its value as stored, whatever
// its size (ext4 would refuse one of 5,000 bytes), in user. or os2.; the
// records are there beside them.
TEST(Mount, TheExtendedAttributesAreTheEas) {
    NEED_FUSE();
    Bytes icon = {0xF9, 0xFF, 0x84, 0x13};
    const Bytes pixels = cvtest::noise(4996, 2);
    icon.insert(icon.end(), pixels.begin(), pixels.end());
    const std::vector<cv::Fea2Item> eas = {
        {.name = ".ICON", .value = icon},
        {.flags = 0x80, .name = ".SUBJECT", .value = cv::ea_ascii_value("minutes")},
    };
    const Bytes packed = cvtest::build_packed_file(
        {{.meta = {.name = "F.TXT", .fattr = 0x21, .eas = eas}, .data = {'f'}},
         {.meta = {.name = "D", .is_directory = true, .eas = {eas[1]}}}});
    const std::string subject("\xFD\xFF\x07\x00minutes", 11);
    for (const std::string space : {"user.", "os2."}) {
        Mount m(packed, {"--ea=" + space.substr(0, space.size() - 1)});
        ASSERT_EQ(m.result.status, 0) << m.result.err;
        cvtest::Xattrs got;
        ASSERT_TRUE(cvtest::read_xattrs(m / "F.TXT", got));
        const std::string flags = "80 .SUBJECT\n";
        EXPECT_EQ(got, (cvtest::Xattrs{{space + ".ICON", std::string(icon.begin(), icon.end())},
                                       {space + ".SUBJECT", subject},
                                       {"user.DOSATTRIB", std::string("0x21\0", 5)},
                                       {"user.cvunpack.eaflags", flags}}))
            << space;
        EXPECT_EQ(lgetxattr((m / "F.TXT").c_str(), (space + ".ICON").c_str(), nullptr, 0), 5000);
        char small[100];
        EXPECT_EQ(error_of(static_cast<int>(lgetxattr(
                      (m / "F.TXT").c_str(), (space + ".ICON").c_str(), small, sizeof small))),
                  ERANGE);
        EXPECT_EQ(error_of(static_cast<int>(
                      lgetxattr((m / "F.TXT").c_str(), "user.NONE", small, sizeof small))),
                  ENODATA);
        got.clear();
        ASSERT_TRUE(cvtest::read_xattrs(m / "D", got));
        EXPECT_EQ(
            got, (cvtest::Xattrs{{space + ".SUBJECT", subject}, {"user.cvunpack.eaflags", flags}}));
    }
}

// `cat MNT/docs/readme.txt` finds DOCS\README.TXT: lookups ignore ASCII case
// as OS/2's do, reaching the same file, while a name of exactly that case
// is taken first.
TEST(Mount, LookupsIgnoreCaseAsOnOs2) {
    NEED_FUSE();
    Mount m(cvtest::build_packed_file(
        {{.meta = {.name = "DOCS\\README.TXT"}, .data = cvtest::to_bytes("read me")},
         {.meta = {.name = "A.TXT"}, .data = {'A'}},
         {.meta = {.name = "a.txt"}, .data = {'a'}}}));
    ASSERT_EQ(m.result.status, 0) << m.result.err;
    EXPECT_EQ(cvtest::read_text(m / "docs/readme.txt"), "read me");
    struct stat exact, other;
    ASSERT_EQ(stat((m / "DOCS/README.TXT").c_str(), &exact), 0);
    ASSERT_EQ(stat((m / "Docs/ReadMe.Txt").c_str(), &other), 0);
    EXPECT_EQ(exact.st_ino, other.st_ino);
    EXPECT_EQ(cvtest::read_text(m / "a.txt"), "a");
    EXPECT_EQ(cvtest::read_text(m / "A.TXT"), "A");
    EXPECT_EQ(cvtest::read_text(m / "A.txt"), "A");  // the first in byte order
    EXPECT_EQ(error_of(stat((m / "docs/readme.tx").c_str(), &other)), ENOENT);
    EXPECT_EQ(cvtest::list_tree(m.point), (Lines{"A.TXT", "DOCS/", "DOCS/README.TXT", "a.txt"}));
}

// Reads at chunk edges and across chunks, stored and compressed ones, give
// the member's bytes, also from many threads at once with a cache too small
// to keep them all.
TEST(Mount, ReadsAreExactAnywhere) {
    NEED_FUSE();
    Bytes data = cvtest::text_corpus(300000, 1);
    const Bytes noise = cvtest::noise(100000, 6);
    data.insert(data.begin() + 120000, noise.begin(), noise.end());
    Mount m(
        cvtest::build_packed_file({{.meta = {.name = "BIG"}, .data = data}}, {.chunk_size = 9999}),
        {"--cache-size", "40K"});
    ASSERT_EQ(m.result.status, 0) << m.result.err;
    const int fd = open((m / "BIG").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (const auto& [at, n] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 1},
                                                                                {9998, 2},
                                                                                {9999, 9999},
                                                                                {129996, 8},
                                                                                {5000, 200000},
                                                                                {399999, 5},
                                                                                {400000, 3}}) {
        Bytes got(n);
        const ssize_t r = pread(fd, got.data(), n, static_cast<off_t>(at));
        const std::size_t expect = at >= data.size() ? 0 : std::min(n, data.size() - at);
        ASSERT_EQ(r, static_cast<ssize_t>(expect)) << at;
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + r, data.begin() + static_cast<long>(at)))
            << at;
    }
    close(fd);
    std::atomic<int> wrong = 0;
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; t++)
        readers.emplace_back([&, t] {
            const int f = open((m / "BIG").c_str(), O_RDONLY | O_DIRECT);
            Bytes got(4096);
            for (std::size_t i = 0; i < 40; i++) {
                const std::size_t at =
                    ((i * 7919 + static_cast<std::size_t>(t) * 104729) % (data.size() / 4096)) *
                    4096;
                if (f < 0 || pread(f, got.data(), got.size(), static_cast<off_t>(at)) != 4096 ||
                    !std::equal(got.begin(), got.end(), data.begin() + static_cast<long>(at)))
                    wrong++;
            }
            if (f >= 0) close(f);
        });
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(cvtest::read_file(m / "BIG"), data);
}

// Every kind of write fails with EROFS, and the tree stays as it was.
TEST(Mount, WritesFailWithErofs) {
    NEED_FUSE();
    Mount m(cvtest::build_packed_file(
        {{.meta = {.name = "F"}, .data = {'f'}}, {.meta = {.name = "D", .is_directory = true}}}));
    ASSERT_EQ(m.result.status, 0) << m.result.err;
    const std::string f = m / "F", d = m / "D", n = m / "NEW";
    const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    const struct {
        const char* what;
        int result;
    } writes[] = {
        {"open O_WRONLY", open(f.c_str(), O_WRONLY)},
        {"open O_RDWR", open(f.c_str(), O_RDWR)},
        {"open O_TRUNC", open(f.c_str(), O_RDONLY | O_TRUNC)},
        {"create", open(n.c_str(), O_WRONLY | O_CREAT, 0644)},
        {"truncate", truncate(f.c_str(), 0)},
        {"mkdir", mkdir(n.c_str(), 0755)},
        {"rmdir", rmdir(d.c_str())},
        {"unlink", unlink(f.c_str())},
        {"rename", rename(f.c_str(), n.c_str())},
        {"link", link(f.c_str(), n.c_str())},
        {"symlink", symlink("F", n.c_str())},
        {"mknod", mknod(n.c_str(), S_IFIFO | 0644, 0)},
        {"chmod", chmod(f.c_str(), 0600)},
        {"chown", chown(f.c_str(), 1, 1)},
        {"utimensat", utimensat(AT_FDCWD, f.c_str(), times, 0)},
        {"setxattr", setxattr(f.c_str(), "user.X", "1", 1, 0)},
        {"removexattr", removexattr(f.c_str(), "user.DOSATTRIB")},
    };
    for (const auto& w : writes) EXPECT_EQ(w.result < 0 ? errno : 0, EROFS) << w.what;
    EXPECT_EQ(cvtest::list_tree(m.point), (Lines{"D/", "F"}));
    EXPECT_EQ(cvtest::read_text(f), "f");
}

// A damaged chunk gives EIO for its bytes (through the page cache, for the
// pages that hold any of them), reported once on standard error, while the
// file's other chunks and the other files read.
TEST(Mount, ADamagedChunkGivesEioWhileTheRestReads) {
    NEED_FUSE();
    const Bytes short_stream = {0x00, 0x06, 0xC2, 0x88, 0x19, 0xAB, 0x0B, 0x01, 0xFF};
    const Bytes one = cvtest::text_corpus(10000, 7), three = cvtest::text_corpus(10000, 8);
    Bytes packed = cvtest::file_with_chunks("BAD", 30000,
                                            {{10000, one}, {10000, short_stream}, {10000, three}});
    packed = cvtest::concat(packed,
                            cvtest::build_packed_file(
                                {{.meta = {.name = "OK"}, .data = cvtest::text_corpus(50000, 9)}}));
    Mount m(packed, {}, true);
    ASSERT_TRUE(m.mounted()) << m.result.err;
    EXPECT_EQ(cvtest::read_file(m / "OK"), cvtest::text_corpus(50000, 9));
    Bytes got(100);
    for (int round = 0; round < 2; round++) {
        const int fd = open((m / "BAD").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pread(fd, got.data(), 100, 0), 100);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), one.begin()));
        EXPECT_EQ(error_of(static_cast<int>(pread(fd, got.data(), 100, 15000))), EIO);
        EXPECT_EQ(error_of(static_cast<int>(pread(fd, got.data(), 100, 8192))), EIO);
        EXPECT_EQ(pread(fd, got.data(), 100, 29900), 100);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), three.end() - 100));
        close(fd);
    }
    EXPECT_EQ(cvtest::read_file(m / "OK"), cvtest::text_corpus(50000, 9));
    EXPECT_EQ(cvtest::sh("fusermount3 -u '" + m.point + "'").status, 0);
    EXPECT_EQ(m.wait_server(30), 0);
    const Lines said = cvtest::lines_of(cvtest::read_text(m.errors));
    EXPECT_EQ(said, Lines{"cvpack: " + m.archive +
                          ": BAD: chunk 2 of 3 decodes to 9 bytes instead of 10000; reading its "
                          "bytes fails"});
}

// In the background, cvpack mount returns once the mount can be read, and
// lets go of a pipe on standard error, so that whatever reads its messages
// is not kept waiting until the unmount.  In the foreground an interrupt
// ends the mount.
TEST(Mount, BackgroundAndForegroundEndAsTheySay) {
    NEED_FUSE();
    cvtest::TempDir d;
    cvtest::write_file(d / "a.cvp",
                       cvtest::build_packed_file(
                           {{.meta = {.name = "..\\X"}}, {.meta = {.name = "F"}, .data = {'f'}}}));
    mkdir((d / "m").c_str(), 0755);
    const auto r =
        cvtest::sh("cd '" + d.path() +
                   "' && timeout 30 sh -c '" CVPACK_BIN " mount a.cvp m 2>&1 | cat; cat m/F'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "cvpack: ..\\X: refused: path has a '..' component\nf");
    EXPECT_TRUE(mounttest::is_mounted(d / "m"));
    EXPECT_EQ(cvtest::run_cvpack({"unmount", "m"}, d.path()).status, 0);

    Mount m(cvtest::build_packed_file({{.meta = {.name = "F"}, .data = {'f'}}}), {}, true);
    ASSERT_TRUE(m.mounted());
    kill(m.server, SIGINT);
    EXPECT_EQ(m.wait_server(30), 0);
    EXPECT_FALSE(m.mounted());
}

// Another user may read the mount only when --allow-other says so (a
// Samba or web server running as someone else).
TEST(Mount, OtherUsersReadItOnlyWhenAllowed) {
    NEED_FUSE();
    if (geteuid() != 0) GTEST_SKIP() << "SKIPPED: reading as another user needs root here";
    for (const bool allowed : {false, true}) {
        Mount m(cvtest::build_packed_file({{.meta = {.name = "F"}, .data = {'f'}}}),
                allowed ? Lines{"--allow-other"} : Lines{});
        ASSERT_EQ(m.result.status, 0) << m.result.err;
        chmod(m.dir.path().c_str(), 0755);
        const auto r = cvtest::sh("setpriv --reuid=65534 --regid=65534 --clear-groups cat '" +
                                  (m / "F") + "'");
        EXPECT_EQ(r.status, allowed ? 0 : 1) << r.out;
        EXPECT_EQ(r.out, allowed ? "f" : "cat: " + (m / "F") + ": Permission denied\n");
    }
}

// cvpack unmount with a reader holding a file open detaches the mount at
// once; the reader reads on to the end, and when it closes the file the
// server ends: nothing is left waiting.
TEST(Mount, UnmountingWithAFileOpenLeavesNothingStuck) {
    NEED_FUSE();
    const Bytes data = cvtest::text_corpus(3000000, 5);
    Mount m(cvtest::build_packed_file({{.meta = {.name = "BIG"}, .data = data}}), {}, true);
    ASSERT_TRUE(m.mounted()) << m.result.err;
    const std::string copy = m.dir / "copy";
    // The reader opens the file, waits for the unmount, then reads it all.
    const std::string flag = m.dir / "unmounted";
    const pid_t reader = cvtest::start_program(
        "/bin/sh",
        {"-c", "exec 3<'" + (m / "BIG") + "'; touch '" + m.dir / "opened" + "'; while [ ! -e '" +
                   flag + "' ]; do sleep 0.05; done; cat <&3 > '" + copy + "'"},
        m.dir.path(), "/dev/null", m.dir / "reader.out", m.dir / "reader.err");
    for (int i = 0; i < 2000 && !cvtest::exists(m.dir / "opened"); i++) usleep(10000);
    const auto u = cvtest::run_cvpack({"unmount", m.point}, m.dir.path());
    EXPECT_EQ(u.status, 0) << u.err;
    EXPECT_NE(u.err.find("busy, so detached"), std::string::npos) << u.err;
    EXPECT_FALSE(m.mounted());
    cvtest::write_text(flag, "");
    int status = -1;
    for (int i = 0; i < 3000 && waitpid(reader, &status, WNOHANG) != reader; i++) usleep(10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << cvtest::read_text(m.dir / "reader.err");
    EXPECT_EQ(cvtest::read_file(copy), data);
    EXPECT_EQ(m.wait_server(30), 0);
    // Without a file open, it simply ends.
    Mount again(cvtest::build_packed_file({{.meta = {.name = "F"}, .data = {'f'}}}), {}, true);
    ASSERT_TRUE(again.mounted());
    const auto plain = cvtest::run_cvpack({"unmount", again.point + "/"}, again.dir.path());
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(again.wait_server(30), 0);
}

// Hostile archives, mounted: names the extractor refuses are not shown,
// sizes that lie end the mount's tree at the damage (or fail the reads of
// a chunk that decodes to another size), and the mount goes on serving the
// rest; nothing is ever shown outside the tree the archive's sound entries
// make.
TEST(Mount, HostileArchivesShowOnlyWhatIsSound) {
    NEED_FUSE();
    const Bytes payload = cvtest::to_bytes("payload");
    std::vector<PackEntry> entries;
    for (const std::string& name :
         Lines{"..", "..\\NEWDIR\\F", "C:..\\x", "\\..\\x", "/../x", "SUB\\..\n", "C:\\", "",
               "..\\outside\\sentinel", "S\\" + std::string(256, 'n')})
        entries.push_back({.meta = {.name = name}, .data = payload});
    entries.push_back({.meta = {.name = "C:\\ROOT\\GOOD.TXT"}, .data = payload});
    entries.push_back({.meta = {.name = "ROOT", .is_directory = true}});
    entries.push_back({.meta = {.name = "ROOT"}, .data = payload});  // a file where a folder is
    Bytes packed = cvtest::build_packed_file(entries);
    // A compressed chunk that expands to more than it claims.
    const Bytes abc = {0x00, 0x06, 0xC2, 0x88, 0x19, 0xAB, 0x0B, 0x01, 0xFF};  // 9 bytes
    packed = cvtest::concat(packed, cvtest::file_with_chunks("LONG", 5, {{5, abc}}));
    const Bytes good = cvtest::build_packed_file({{.meta = {.name = "LAST"}, .data = payload}});
    packed = cvtest::concat(packed, good);
    Mount m(packed);
    ASSERT_EQ(m.result.status, 0) << m.result.err;
    EXPECT_EQ(cvtest::list_tree(m.point), (Lines{"LAST", "LONG", "ROOT/", "ROOT/GOOD.TXT"}));
    EXPECT_EQ(cvtest::read_file(m / "root/good.txt"), payload);
    EXPECT_EQ(error_of(open((m / "LONG").c_str(), O_RDONLY)), 0);
    EXPECT_THROW(cvtest::read_file(m / "LONG"), std::exception);
    EXPECT_EQ(cvtest::read_file(m / "LAST"), payload);
    EXPECT_EQ(std::count(m.result.err.begin(), m.result.err.end(), '\n'), 11) << m.result.err;

    // Framing that lies: the tree ends before the entry the lie is in.
    Bytes lies[6];
    cvtest::Header h = cvtest::make_header({.meta = {.name = "LIAR"}});
    cvtest::set_word(h, cv::OFF_FSIZE, 10);
    for (Bytes& b : lies) cvtest::append_header(b, h);
    cvtest::append_chunk(lies[0], 10, 1000001, Bytes(20, 1));  // stored size past the bound
    cvtest::append_chunk(lies[1], 20, 20, Bytes(20, 1));       // past the file's size
    cvtest::append_chunk(lies[2], 10, 10, Bytes(4, 1));        // the archive ends in the data
    cvtest::append_chunk(lies[3], 10, 0, {});                  // a chunk without data
    cvtest::set_word(h, cv::OFF_FEASIZE, 5000);                // an EA block cut short
    lies[4].clear();
    cvtest::append_header(lies[4], h);
    cvtest::append_chunk(lies[4], 10, 10, Bytes(10, 1));
    lies[4].resize(lies[4].size() + 100, 0);
    lies[5] = cvtest::to_bytes(std::string(400, 'x'));  // no signature
    for (const Bytes& lie : lies) {
        Mount d(cvtest::concat(good, lie));
        ASSERT_EQ(d.result.status, 0) << d.result.err;
        EXPECT_EQ(cvtest::list_tree(d.point), Lines{"LAST"});
        EXPECT_EQ(cvtest::read_file(d / "LAST"), payload);
        EXPECT_NE(d.result.err.find("; the mount shows what comes before it"), std::string::npos)
            << d.result.err;
    }
}

// What cannot be mounted or unmounted is said, with its status, and leaves
// nothing mounted.
TEST(MountCommand, WhatCannotBeDoneIsSaid) {
    cvtest::TempDir d;
    cvtest::write_file(d / "a.cvp", cvtest::build_packed_file({{.meta = {.name = "F"}}}));
    cvtest::write_text(d / "text.cvp", std::string(400, 't'));
    cvtest::write_text(d / "file", "");
    mkdir((d / "mnt").c_str(), 0755);
    const struct {
        Lines args;
        int status;
        std::string said;
    } cases[] = {
        {{"mount", "missing.cvp", "mnt"}, 2, "cvpack: missing.cvp: cannot open: No such file"},
        {{"mount", "mnt", "mnt"}, 2, "cvpack: mnt: cannot open: Is a directory"},
        {{"mount", "text.cvp", "mnt"}, 3, "; not a packed file, nothing mounted"},
        {{"mount", "a.cvp", "nowhere"}, 5, "cvpack: nowhere: cannot mount there: No such file"},
        {{"mount", "a.cvp", "file"}, 5, "cvpack: file: cannot mount there: not a folder"},
        {{"mount", "--cache-size", "12X", "a.cvp", "mnt"}, 1, "--cache-size takes bytes"},
        {{"mount", "-O", "nonsense", "a.cvp", "mnt"}, 1, "nonsense"},
        {{"unmount", "mnt"}, 5, "cvpack: mnt: not a mount of cvpack's"},
    };
    for (const auto& c : cases) {
        const auto r = cvtest::run_cvpack(c.args, d.path());
        EXPECT_EQ(r.status, c.status) << c.args[1] << ": " << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_FALSE(mounttest::is_mounted(d / "mnt"));
    }
}
