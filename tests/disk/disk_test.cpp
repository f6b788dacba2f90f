// The disk layer on its own: where paths land, what replaces what, holes,
// the packer's direction, and that a folder changed by another process
// between two entries never carries a write outside.  Each test works in a
// fresh Sandbox: work/ is the folder unpacked into, outside/ the rest of the
// disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "cv/extract.h"
#include "disk/testing.h"
#include "support/corpora.h"
#include "support/testutil.h"

using cvtest::Bytes;
using cvtest::Sandbox;
using Lines = std::vector<std::string>;

namespace {

// For paths the test expects to be accepted. The helper returns a value, so it cannot use ASSERT;
// a refused path marks the test as failed and hands back whatever m holds.
cv::MappedPath mapped(const std::string& os2path) {
    cv::MappedPath m;
    cv::Error why;
    EXPECT_TRUE(cv::map_os2_path(os2path, m, why)) << os2path << ": " << why.reason;
    return m;
}

// The options default to replacing what stands and to not making missing parents. A failed open
// marks the test as failed and returns a null pointer, which the caller would then use.
std::unique_ptr<cv::ExtractRoot> root_on(const std::string& dir, cv::ExtractOptions options = {}) {
    cv::Error why;
    auto root = cv::ExtractRoot::open(dir, options, why);
    EXPECT_NE(root, nullptr) << why.reason;
    return root;
}

// Creates a file through the root with these contents; "" on success, else
// the reason it was refused.
std::string make_file(cv::ExtractRoot& root, const std::string& path,
                      const std::string& text = "new") {
    cv::Error why;
    auto file = root.create_file(mapped(path), why);
    // An empty string means success to the callers, so a refusal that gives no reason is turned
    // into a text of its own.
    if (!file) return why.reason.empty() ? "refused without a reason" : why.reason;
    const Bytes bytes = cvtest::to_bytes(text);
    // Once the file exists, a failed write or close fails the test directly and is not returned,
    // so the returned text speaks of creation alone.
    EXPECT_TRUE(file->write_at(0, bytes, why)) << why.reason;
    EXPECT_TRUE(file->close(why)) << why.reason;
    return "";
}

std::string text_of(const std::string& path) {
    const Bytes b = cvtest::read_file(path);
    return std::string(b.begin(), b.end());
}

}  // namespace

TEST(MapOs2Path, SplitsStripsAndRefuses) {
    struct Case {
        const char* in;
        Lines parts;  // empty: refused
        // Whether a drive letter or a leading separator was dropped. \\server\share loses its
        // leading separators and counts as rooted; c:rel.txt loses only its drive.
        bool drive, root;
    } cases[] = {
        {"A.TXT", {"A.TXT"}, false, false},
        {"DIR\\SUB\\F", {"DIR", "SUB", "F"}, false, false},
        {"dir/f", {"dir", "f"}, false, false},
        {"C:\\OS2\\X.CMD", {"OS2", "X.CMD"}, true, true},
        {"c:rel.txt", {"rel.txt"}, true, false},
        {"\\\\server\\share", {"server", "share"}, false, true},
        {"/etc/passwd", {"etc", "passwd"}, false, true},
        {"a\\\\b\\.\\c\\", {"a", "b", "c"}, false, false},
        {"...", {"..."}, false, false},
        {"..a\\b..", {"..a", "b.."}, false, false},
        {"..", {}, false, false},
        {"..\\EVIL", {}, false, false},
        {"A\\..\\..\\EVIL", {}, false, false},
        {"C:\\..", {}, true, true},
        {"", {}, false, false},
        {"C:", {}, true, false},
        {"\\", {}, false, true},
        {".\\.", {}, false, false},
    };
    for (const auto& c : cases) {
        cv::MappedPath m;
        cv::Error why;
        const bool accepted = cv::map_os2_path(c.in, m, why);
        // A refused path must also leave a reason set. The drive and root columns are compared
        // only for accepted paths.
        if (c.parts.empty()) {
            EXPECT_FALSE(accepted) << c.in;
            EXPECT_TRUE(why.is_set()) << c.in;
        } else {
            EXPECT_TRUE(accepted) << c.in;
            EXPECT_EQ(m.parts, c.parts) << c.in;
            EXPECT_EQ(m.stripped_drive, c.drive) << c.in;
            EXPECT_EQ(m.stripped_root, c.root) << c.in;
        }
    }
}

TEST(DiskLayer, UnwrittenRangesStayHolesAndTheSizeIsSetAtTheEnd) {
    Sandbox box;
    auto root = root_on(box.work);
    cv::Error why;
    auto file = root->create_file(mapped("SPARSE.BIN"), why);
    ASSERT_NE(file, nullptr) << why.reason;
    const Bytes tail = cvtest::to_bytes("tail");
    // The tail goes in at 4 MiB and the size is set to 16 MiB, which leaves one hole between head
    // and tail and a larger one behind the tail.
    constexpr std::uint64_t kAt = 4 << 20, kSize = 16 << 20;
    // The tail is written before the head, so each write has to go by its given position and not
    // by where the last one ended.
    ASSERT_TRUE(file->write_at(kAt, tail, why)) << why.reason;
    ASSERT_TRUE(file->write_at(0, cvtest::to_bytes("head"), why)) << why.reason;
    ASSERT_TRUE(file->set_size(kSize, why)) << why.reason;
    ASSERT_TRUE(file->close(why)) << why.reason;

    const Bytes got = cvtest::read_file(box.work + "/SPARSE.BIN");
    ASSERT_EQ(got.size(), kSize);
    EXPECT_EQ(std::string(got.begin(), got.begin() + 4), "head");
    EXPECT_EQ(std::string(got.begin() + kAt, got.begin() + kAt + 4), "tail");
    EXPECT_TRUE(std::all_of(got.begin() + 4, got.begin() + kAt, [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(got.begin() + kAt + 4, got.end(), [](auto b) { return b == 0; }));
    struct stat st;
    ASSERT_EQ(stat((box.work + "/SPARSE.BIN").c_str(), &st), 0);
    // st_blocks counts units of 512 bytes. The limit is 4 MiB: writing out the zeros before the
    // tail would already reach it, while eight bytes of real data stay far below.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, kSize / 4) << "the holes take room";

    // A directory has no contents to write.
    bool existed = true;
    auto dir = root->make_directory(mapped("D"), existed, why);
    ASSERT_NE(dir, nullptr) << why.reason;
    // The variable started as true, so false can only have been stored by the call.
    EXPECT_FALSE(existed);
    EXPECT_FALSE(dir->write_at(0, tail, why));
    EXPECT_EQ(why.err, EISDIR);
}

// A range of another file copied in: by the kernel, and through a buffer
// where the kernel will not (switched off here, across file systems when
// /dev/shm is another one) or would be slower (offsets apart within their
// pages, on a disk file system); either way the same bytes at the same place,
// neither descriptor's offset moved, and a source that ends early said so.
TEST(DiskLayer, CopiedRangesAreTheSourcesBytesWhicheverWayTheyGo) {
    Sandbox box;
    const Bytes source = cvtest::random_corpus(300000, 7);
    std::vector<std::string> sources = {box.outside + "/source.bin"};
    struct stat work_st, shm_st;
    // /dev/shm serves as the second file system only when its device number differs from that of
    // work/; otherwise the case is left out. The process number in the name keeps runs at the same
    // time apart.
    if (stat(box.work.c_str(), &work_st) == 0 && stat("/dev/shm", &shm_st) == 0 &&
        work_st.st_dev != shm_st.st_dev)
        sources.push_back("/dev/shm/cvtests-copy-" + std::to_string(getpid()));
    struct statfs fs;
    // The expected counts depend on this: with offsets apart within their pages, a tmpfs copy
    // still goes through the kernel, while on other file systems it goes through the buffer.
    const bool in_memory = statfs(box.work.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
    struct Way {
        const char* name;
        bool without_kernel;
        std::size_t source;
        // offset is the place in the new file, position the place in the source. 4096 and 8192
        // both start a page; 4 and 1000 lie at different places within theirs.
        std::uint64_t offset, position;
        // How often each way is taken for the first copy alone; the second copy, past the end, is
        // added where the counts are compared.
        std::uint64_t in_kernel, through_buffer;
    };
    std::vector<Way> ways = {
        {"whole pages, in the kernel", false, 0, 4096, 8192, 1, 0},
        {"the kernel switched off", true, 0, 4096, 8192, 0, 1},
        {"offsets apart within their pages", false, 0, 4, 1000, in_memory ? 1u : 0u,
         in_memory ? 0u : 1u},
    };
    if (sources.size() > 1) ways.push_back({"across file systems", false, 1, 4096, 8192, 0, 1});
    for (const auto& s : sources) cvtest::write_file(s, source);
    auto root = root_on(box.work);
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        // The switch holds for the whole process, so it is put back once the copies are done. The
        // counts are cleared after it, so that they cover just this round's two copies.
        cv::disk_testing::set_without_copy_file_range(way.without_kernel);
        cv::disk_testing::reset_copy_counts();
        const int from = open(sources[way.source].c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(from, 0);
        // An offset other than 0 makes a change visible: a copy that used or moved the
        // descriptor's own offset would not leave it at 5.
        ASSERT_EQ(lseek(from, 5, SEEK_SET), 5);
        cv::Error why;
        auto file = root->create_file(mapped("COPY.BIN"), why);
        ASSERT_NE(file, nullptr) << why.reason;
        ASSERT_TRUE(file->write_at(0, cvtest::to_bytes("head"), why)) << why.reason;
        EXPECT_TRUE(file->copy_from(way.offset, from, way.position, 250000, why)) << why.reason;
        // Past the source's end: what there is, then EIO.
        EXPECT_FALSE(file->copy_from(way.offset + 250000, from, 299000, 2000, why));
        EXPECT_EQ(why.err, EIO);
        EXPECT_EQ(lseek(from, 0, SEEK_CUR), 5) << "the source's offset moved";
        close(from);
        ASSERT_TRUE(file->close(why)) << why.reason;
        cv::disk_testing::set_without_copy_file_range(false);

        // The expected file is the head, zeros up to the offset, 250000 bytes from position and
        // the source's last 1000. For offset 4096 that makes 4 + 4092 + 250000 + 1000 = 255096
        // bytes; for offset 4 there is no gap.
        Bytes want = cvtest::to_bytes("head");
        want.resize(way.offset, 0);
        const auto at = source.begin() + static_cast<long>(way.position);
        want.insert(want.end(), at, at + 250000);
        want.insert(want.end(), source.begin() + 299000, source.end());
        EXPECT_EQ(cvtest::read_file(box.work + "/COPY.BIN"), want);
        const auto counts = cv::disk_testing::copy_counts();
        EXPECT_EQ(counts.in_kernel, way.in_kernel);
        // The copy past the end counts as one through the buffer in every way, so the plain kernel
        // case ends with one of each.
        EXPECT_EQ(counts.through_buffer, way.through_buffer + 1) << "the copy past the end";
    }
    // This source lies outside the Sandbox, so the test removes it itself.
    if (sources.size() > 1) unlink(sources[1].c_str());
}

TEST(DiskLayer, ParentsAreMadeOnlyWhenAskedAndNeverReplaceKeepsWhatStands) {
    Sandbox box;
    {
        auto plain = root_on(box.work);
        // Without make_parents the missing folder A is an error, for a file and for a directory
        // alike.
        EXPECT_EQ(make_file(*plain, "A\\B\\F.TXT"), "No such file or directory");
        cv::Error why;
        bool existed = false;
        EXPECT_EQ(plain->make_directory(mapped("A\\B"), existed, why), nullptr);
        EXPECT_EQ(why.err, ENOENT);
    }
    {
        auto parents = root_on(box.work, {.make_parents = true});
        EXPECT_EQ(make_file(*parents, "A\\B\\F.TXT"), "");
        EXPECT_EQ(make_file(*parents, "a\\b\\C\\G.TXT"), "");  // A and B matched, C made
        cv::Error why;
        bool existed = false;
        EXPECT_NE(parents->make_directory(mapped("X\\Y\\Z"), existed, why), nullptr) << why.reason;
    }
    // The folders keep the spelling they were first made with: G.TXT was asked for under a\b but
    // lies in A/B.
    EXPECT_EQ(cvtest::list_tree(box.work),
              (Lines{"A/", "A/B/", "A/B/C/", "A/B/C/G.TXT", "A/B/F.TXT", "X/", "X/Y/", "X/Y/Z/"}));

    // The link leads to an existing file outside. With replace_existing off, the link itself
    // counts as what stands there: it is neither followed nor replaced.
    ASSERT_EQ(symlink((box.outside + "/sentinel").c_str(), (box.work + "/LINK").c_str()), 0);
    auto keep = root_on(box.work, {.replace_existing = false});
    EXPECT_EQ(make_file(*keep, "A\\B\\F.TXT"), "File exists");
    EXPECT_EQ(make_file(*keep, "LINK"), "File exists");
    EXPECT_EQ(make_file(*keep, "NEW.TXT"), "");
    EXPECT_EQ(text_of(box.work + "/A/B/F.TXT"), "new");
    EXPECT_TRUE(std::filesystem::is_symlink(box.work + "/LINK"));
    EXPECT_TRUE(box.outside_untouched());
}

TEST(DiskLayer, AProtectedFileIsNeverReplaced) {
    Sandbox box;
    cvtest::write_file(box.work + "/PACK.CVP", cvtest::to_bytes("packed"));
    // A hard link gives the same file a second name, so a check that compared names would let
    // OTHER.NAM be replaced.
    ASSERT_EQ(link((box.work + "/PACK.CVP").c_str(), (box.work + "/OTHER.NAM").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat((box.work + "/PACK.CVP").c_str(), &st), 0);
    auto root = root_on(box.work);
    // The file is known by device and inode number, which both names share.
    root->protect(st.st_dev, st.st_ino);
    for (const char* name : {"PACK.CVP", "OTHER.NAM"})
        EXPECT_EQ(make_file(*root, name), "that is the packed file being read") << name;
    EXPECT_EQ(text_of(box.work + "/PACK.CVP"), "packed");
    struct stat now;
    ASSERT_EQ(stat((box.work + "/OTHER.NAM").c_str(), &now), 0);
    // An unchanged inode number shows that the name still leads to the packed file and not to a
    // new file put in its place.
    EXPECT_EQ(now.st_ino, st.st_ino);
}

// Between two entries another process renames a folder the first entry
// went through out of work/, or puts a link to outside/ in its place: the
// second entry must not follow it there.
TEST(DiskLayer, FoldersChangedBetweenEntriesNeverTakeAWriteOutside) {
    struct Case {
        const char* what;
        bool make_parents;
        // Runs between the first and the second entry, on the disk directly, so the root is not
        // told of the change.
        void (*change)(const Sandbox&);
        const char* reason;  // why the second file is refused; nullptr: made inside
    } cases[] = {
        {"folder moved out", false,
         [](const Sandbox& b) { std::filesystem::rename(b.work + "/D", b.outside + "/D"); },
         "No such file or directory"},
        {"folder moved out, parents made", true,
         [](const Sandbox& b) { std::filesystem::rename(b.work + "/D", b.outside + "/D"); },
         nullptr},
        {"folder replaced by a link to outside", true,
         [](const Sandbox& b) {
             // The link leads to where the folder went, so D\SUB still exists behind it. Looking
             // the path up would succeed; only the check for leaving work/ can refuse it.
             std::filesystem::rename(b.work + "/D", b.outside + "/D");
             std::filesystem::create_directory_symlink(b.outside + "/D", b.work + "/D");
         },
         "path leaves the folder through a symbolic link"},
        {"folder above replaced by a relative link to outside", false,
         [](const Sandbox& b) {
             std::filesystem::rename(b.work + "/D", b.outside + "/D");
             // A relative link is resolved from the folder that holds it, so from work/ it leads
             // to the neighbouring outside/ without naming an absolute path.
             std::filesystem::create_directory_symlink("../outside/D", b.work + "/D");
         },
         "path leaves the folder through a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        auto root = root_on(box.work, {.make_parents = c.make_parents});
        cv::Error why;
        bool existed = false;
        // The root goes through D and D\SUB before the change, so that anything it remembers of
        // them is out of date when the second entry comes.
        ASSERT_NE(root->make_directory(mapped("D"), existed, why), nullptr) << why.reason;
        ASSERT_NE(root->make_directory(mapped("D\\SUB"), existed, why), nullptr) << why.reason;
        ASSERT_EQ(make_file(*root, "D\\SUB\\FIRST"), "");
        c.change(box);
        // Taken after the change, so the folder moved there and its FIRST belong to the expected
        // state; only later additions count as a difference.
        const std::vector<std::string> moved = cvtest::list_tree(box.outside);

        const std::string second = make_file(*root, "d\\sub\\SECOND");
        EXPECT_EQ(second, c.reason ? c.reason : "");
        const auto dir = root->make_directory(mapped("D\\SUB\\NEWDIR"), existed, why);
        EXPECT_EQ(dir == nullptr, c.reason != nullptr) << why.reason;
        // Opening follows the same rule as making: it fails where the entries were refused, and
        // where parents are made it finds the SUB that SECOND's path has just created.
        const auto existing = root->open_existing(mapped("D\\SUB"), why);
        EXPECT_EQ(existing == nullptr, c.reason != nullptr) << why.reason;
        EXPECT_EQ(cvtest::list_tree(box.outside), moved) << "something was made outside";
        if (!c.reason) {  // made anew inside, as written
            // The path said d\sub, yet the top folder comes back as D while sub takes the path's
            // spelling. NEWDIR, asked for under D\SUB, joins it there because names match ignoring
            // case.
            EXPECT_EQ(cvtest::list_tree(box.work),
                      (Lines{"D/", "D/sub/", "D/sub/NEWDIR/", "D/sub/SECOND"}));
        }
    }
}

// Where the kernel cannot resolve beneath a folder, no symbolic link is
// followed at all, not even one that stays inside.
TEST(DiskLayer, WithoutOpenat2NoLinkIsFollowed) {
    // The destructor puts the switch back even when an ASSERT leaves the test early; otherwise
    // later tests would run without openat2 too.
    struct Off {
        Off() { cv::disk_testing::set_without_openat2(true); }
        ~Off() { cv::disk_testing::set_without_openat2(false); }
    } off;
    Sandbox box;
    ASSERT_EQ(mkdir((box.work + "/REAL").c_str(), 0755), 0);
    ASSERT_EQ(symlink("REAL", (box.work + "/ALIAS").c_str()), 0);
    ASSERT_EQ(symlink(box.outside.c_str(), (box.work + "/OUT").c_str()), 0);
    ASSERT_EQ(symlink((box.outside + "/sentinel").c_str(), (box.work + "/F.TXT").c_str()), 0);
    auto root = root_on(box.work);
    const std::string refused =
        "path goes through a symbolic link, which this system cannot "
        "check stays inside the folder";
    // ALIAS leads to REAL inside work/, but since that cannot be checked, it is refused just like
    // OUT.
    EXPECT_EQ(make_file(*root, "ALIAS\\IN.TXT"), refused);
    EXPECT_EQ(make_file(*root, "OUT\\sentinel"), refused);
    EXPECT_EQ(make_file(*root, "real\\IN.TXT"), "");
    // Only links on the way to the file are refused. A link in the last place is replaced by the
    // new file without being followed, so the sentinel it led to keeps its contents.
    EXPECT_EQ(make_file(*root, "F.TXT"), "");  // the link is replaced
    cv::Error why;
    bool existed = false;
    EXPECT_EQ(root->make_directory(mapped("OUT"), existed, why), nullptr);
    // A folder gone through before, swapped for a link to outside.
    ASSERT_NE(root->make_directory(mapped("D"), existed, why), nullptr) << why.reason;
    ASSERT_EQ(make_file(*root, "D\\FIRST"), "");
    // D.OLD keeps FIRST, and D becomes a link. The refusal below shows that having gone through D
    // before does not exempt it from the check.
    std::filesystem::rename(box.work + "/D", box.work + "/D.OLD");
    ASSERT_EQ(symlink(box.outside.c_str(), (box.work + "/D").c_str()), 0);
    EXPECT_EQ(make_file(*root, "D\\SECOND"), refused);
    // Links are listed without a slash: ALIAS, D and OUT are still links, while REAL/IN.TXT came
    // from the path real\IN.TXT.
    EXPECT_EQ(cvtest::list_tree(box.work), (Lines{"ALIAS", "D", "D.OLD/", "D.OLD/FIRST", "F.TXT",
                                                  "OUT", "REAL/", "REAL/IN.TXT"}));
    EXPECT_TRUE(box.outside_untouched());
}

// Many names in one folder, reached in another case than on disk: each
// folder is listed once, and each entry is one resolution.
TEST(DiskLayer, EachFolderIsListedOnceWhateverTheNumberOfEntries) {
    constexpr int kN = 400;
    Sandbox box;
    // These files make the listing of work/ long: with SUB it holds 401 names, so reading it again
    // for each of the 1200 entries below would cost about 481,000 names.
    for (int i = 0; i < kN; i++) cvtest::write_file(box.work + "/F" + std::to_string(i), {});
    ASSERT_EQ(mkdir((box.work + "/SUB").c_str(), 0755), 0);
    auto root = root_on(box.work);
    cv::disk_testing::reset_counts();
    cv::Error why;
    for (int i = 0; i < kN; i++) {
        ASSERT_EQ(make_file(*root, "sub\\G" + std::to_string(i)), "");
        bool existed = false;
        ASSERT_NE(root->make_directory(mapped("Sub\\D" + std::to_string(i)), existed, why), nullptr)
            << why.reason;
        ASSERT_NE(root->make_directory(mapped("sub\\d" + std::to_string(i)), existed, why),
                  nullptr);
        // SUB may be listed only once, so the match has to come from names the root added itself
        // when it made them, not from a fresh listing.
        EXPECT_TRUE(existed);  // the D made just before, matched ignoring case
    }
    const auto n = cv::disk_testing::counts();
    EXPECT_LE(n.folder_reads, 2u);           // work/ and SUB/, each once
    EXPECT_LE(n.names_read, 2u * (kN + 3));  // each listing reads each name once
    // Three entries per round for 400 rounds allow 1204 resolutions; a second lookup per entry
    // would go far beyond that.
    EXPECT_LE(n.resolutions, 3u * kN + 4);   // one per entry, and a few first visits
    EXPECT_EQ(std::filesystem::directory_entry(box.work + "/SUB/G0").exists(), true);
    // 400 files and SUB, plus one file and one directory per round, make 1201. The lower-case d
    // names add nothing, since they matched.
    EXPECT_EQ(cvtest::list_tree(box.work).size(), kN + 1 + 2u * kN);
}

TEST(DiskLayer, WhatWasSetReadsBackForAPacker) {
    const cvtest::EastZone zone;
    Sandbox box;
    auto root = root_on(box.work);
    cv::Error why;
    auto file = root->create_file(mapped("F.TXT"), why);
    ASSERT_NE(file, nullptr) << why.reason;
    const Bytes type = cv::ea_ascii_value("Plain Text"), key = {1, 2, 3};
    // Three EAs go in, but GONE has an empty value and leaves nothing to read back, so two are
    // expected below. The flags byte 0x80 must survive along with the value.
    const Bytes list = cv::build_fea2list({{.name = ".TYPE", .value = type},
                                           {.flags = 0x80, .name = "APP.KEY", .value = key},
                                           {.name = "GONE", .value = {}}});
    const cv::Fea2Parse parsed = cv::parse_fea2list(list.data(), list.size());
    ASSERT_TRUE(parsed.sound());
    const cv::EaOutcome set = file->set_eas(parsed.eas);
    ASSERT_TRUE(set.ok()) << (set.refused.empty() ? set.whole.reason : set.refused[0].why.reason);
    ASSERT_TRUE(file->set_attributes(0x21, why)) << why.reason;
    // The date word holds years since 1980, month and day; the time word holds hours, minutes and
    // seconds halved. This is 2016-02-29 23:59:58, a leap day and the last moment a time word can
    // name in a day.
    const std::uint16_t fdate = 36 << 9 | 2 << 5 | 29, ftime = 23 << 11 | 59 << 5 | 29;
    ASSERT_TRUE(file->set_last_write(fdate, ftime, why)) << why.reason;
    // One day later does not exist. The call must fail without disturbing the stamp set before,
    // which the read-back below confirms.
    EXPECT_FALSE(file->set_last_write(36 << 9 | 2 << 5 | 30, 0, why));
    EXPECT_EQ(why.err, EINVAL);
    EXPECT_EQ(why.reason, "the last-write stamp 2016-02-30 00:00:00 names no real moment");

    cv::EntryMeta meta;
    cv::MetadataNotes notes;
    ASSERT_TRUE(cv::read_metadata(file->fd(), meta, notes, why)) << why.reason;
    ASSERT_EQ(meta.eas.size(), 2u);
    EXPECT_EQ(meta.eas[0].name, ".TYPE");
    EXPECT_EQ(meta.eas[0].flags, 0);
    EXPECT_EQ(meta.eas[0].value, type);
    EXPECT_EQ(meta.eas[1].name, "APP.KEY");
    EXPECT_EQ(meta.eas[1].flags, 0x80);
    EXPECT_EQ(meta.eas[1].value, key);
    EXPECT_EQ(meta.fattr, 0x21u);
    EXPECT_EQ(meta.fdate_word(), fdate);
    EXPECT_EQ(meta.ftime_word(), ftime);
    EXPECT_FALSE(notes.time_clamped);
    cv::Os2Status status;
    ASSERT_TRUE(file->query(status, why));
    EXPECT_EQ(status.attr, 0x21u);
    EXPECT_EQ(status.fdate_write, fdate);
    // What a new file's handle answers without reading the file back is
    // what the file system says of it once opened again.
    ASSERT_TRUE(file->write_at(5, cvtest::to_bytes("data"), why));
    // Writing moves the last-write time to the present, so the stamp is set again before the
    // handle is asked. The size becomes 5 + 4 = 9.
    ASSERT_TRUE(file->set_last_write(fdate, ftime, why));
    ASSERT_TRUE(file->query(status, why));
    // A new root knows nothing of the first one's work, so its answers come from the file system.
    auto again = root_on(box.work)->open_existing(mapped("F.TXT"), why);
    ASSERT_NE(again, nullptr) << why.reason;
    cv::Os2Status on_disk;
    ASSERT_TRUE(again->query(on_disk, why));
    EXPECT_EQ(status.size, 9u);
    EXPECT_EQ(status.size, on_disk.size);
    EXPECT_EQ(status.fdate_write, on_disk.fdate_write);
    EXPECT_EQ(status.ftime_write, on_disk.ftime_write);
    EXPECT_EQ(status.attr, on_disk.attr);

    // A directory without a kept word, dated before 1980.
    ASSERT_EQ(mkdir((box.work + "/OLD").c_str(), 0755), 0);
    // UTIME_OMIT leaves the access time alone; the last write is set to 1000 seconds after the
    // start of 1970, earlier than a date word can express.
    const timespec old[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {.tv_sec = 1000, .tv_nsec = 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (box.work + "/OLD").c_str(), old, 0), 0);
    auto dir = root->open_existing(mapped("old"), why);
    ASSERT_NE(dir, nullptr) << why.reason;
    ASSERT_TRUE(cv::read_metadata(dir->fd(), meta, notes, why)) << why.reason;
    // meta still held the two EAs of F.TXT, so an empty list also shows that reading replaces the
    // old contents.
    EXPECT_TRUE(meta.eas.empty());
    EXPECT_EQ(meta.fattr, 0x10u);
    EXPECT_EQ(meta.fdate_word(), 1 << 5 | 1);  // 1980-01-01
    EXPECT_TRUE(notes.time_clamped);

    // The word is read from user.DOSATTRIB as Samba writes it (with or
    // without its NUL), else from the attribute earlier versions wrote, and
    // neither is taken for an EA.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> xattrs;
        std::uint32_t attr;
    };
    // The explicit lengths keep the NUL bytes in the values. When both attributes exist,
    // user.DOSATTRIB wins, giving 2 and not 4; a value that is not text gives no word, hence 0.
    const std::vector<Case> cases = {
        {"Samba's text", {{"user.DOSATTRIB", std::string("0x26\0", 5)}}, 0x26},
        {"no NUL", {{"user.DOSATTRIB", "0x4"}}, 0x04},
        {"earlier versions'", {{"user.cvunpack.attr", "0x00000022"}}, 0x22},
        {"both",
         {{"user.DOSATTRIB", std::string("0x2\0", 4)}, {"user.cvunpack.attr", "0x00000004"}},
         0x02},
        {"Samba's binary record", {{"user.DOSATTRIB", std::string("\0\0\x04\0", 4)}}, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = box.work + "/W";
        // Each case gets a new file, as extended attributes left from the previous case would
        // change which word is found.
        unlink(path.c_str());
        cvtest::write_file(path, {});
        for (const auto& [name, value] : c.xattrs)
            ASSERT_EQ(setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0);
        auto w = root->open_existing(mapped("W"), why);
        ASSERT_NE(w, nullptr) << why.reason;
        ASSERT_TRUE(cv::read_metadata(w->fd(), meta, notes, why)) << why.reason;
        EXPECT_EQ(meta.fattr, c.attr);
        EXPECT_TRUE(meta.eas.empty());
    }
}

namespace {

// The EAs' namespace: "os2." where the file system has it (ext4 here has
// not: each EA is refused, saying so, and the attribute word is still
// kept), or none at all.
TEST(DiskLayer, EasGoIntoTheNamespaceAsked) {
    Sandbox box;
    const Bytes list = cv::build_fea2list({{.name = ".TYPE", .value = cv::ea_ascii_value("Text")},
                                           {.flags = 0x80, .name = "K", .value = {1}}});
    const cv::Fea2Parse parsed = cv::parse_fea2list(list.data(), list.size());
    for (const cv::EaNamespace space : {cv::EaNamespace::os2, cv::EaNamespace::none}) {
        const bool os2 = space == cv::EaNamespace::os2;
        SCOPED_TRACE(os2 ? "os2" : "none");
        auto root = root_on(box.work, {.ea_namespace = space});
        cv::Error why;
        const std::string name = os2 ? "OS2.TXT" : "NONE.TXT";
        auto file = root->create_file(mapped(name), why);
        ASSERT_NE(file, nullptr) << why.reason;
        const cv::EaOutcome set = file->set_eas(parsed.eas);
        // The refusals are reported one by one for each EA, so the outcome for the whole call
        // stays without a reason.
        EXPECT_TRUE(set.whole.reason.empty()) << set.whole.reason;
        // In os2 both EAs are refused; with none they are dropped without being counted as
        // refused.
        ASSERT_EQ(set.refused.size(), os2 ? 2u : 0u);
        for (const cv::EaRefusal& r : set.refused)
            EXPECT_EQ(r.why.reason,
                      "the file system keeps no os2 extended attributes (Operation not supported)");
        EXPECT_TRUE(file->set_attributes(0x20, why)) << why.reason;
        cvtest::Xattrs xattrs;
        ASSERT_TRUE(cvtest::read_xattrs(file->fd(), xattrs));
        // The one attribute left is the attribute word, so no EA has slipped into some other
        // namespace.
        EXPECT_EQ(xattrs.size(), 1u);
        EXPECT_EQ(xattrs.count("user.DOSATTRIB"), 1u);
    }
}

}  // namespace

// A program that dates many files names the zone file in TZ when TZ is
// unset, and leaves a TZ the user set as it is; local times come out the
// same either way.
TEST(DiskLayer, SettlingTheZoneNamesTheDefaultFileOnly) {
    const char* before = std::getenv("TZ");
    // The text is copied because the changes to TZ below may invalidate what getenv returned.
    // Afterwards the pointer is only compared with null, to tell an unset TZ from an empty one.
    const std::string saved = before != nullptr ? before : "";
    struct tm fields {};
    // Noon on 4 July 2026, as tm_year counts from 1900 and tm_mon from 0. With tm_isdst at -1,
    // mktime works out for itself whether summer time applies.
    fields.tm_year = 126, fields.tm_mon = 6, fields.tm_mday = 4, fields.tm_hour = 12;
    fields.tm_isdst = -1;
    unsetenv("TZ");
    // mktime adjusts the fields it is given, so each call gets its own copy.
    struct tm unset_fields = fields;
    const std::time_t unset = mktime(&unset_fields);
    cv::settle_local_time_zone();
    ASSERT_NE(std::getenv("TZ"), nullptr);
    EXPECT_STREQ(std::getenv("TZ"), ":/etc/localtime");
    struct tm settled_fields = fields;
    EXPECT_EQ(mktime(&settled_fields), unset);
    setenv("TZ", "America/New_York", 1);
    cv::settle_local_time_zone();
    EXPECT_STREQ(std::getenv("TZ"), "America/New_York");
    if (before != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    // Makes the C library take up the restored TZ at once, so that later tests do not go on with
    // New York time.
    tzset();
}
