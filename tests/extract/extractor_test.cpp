// The core's extractor as the programs use it: names after decoding, names
// that entries of one run would share, what it says where it changes a
// name, a damaged file's metadata, folders dated only if they are still the
// ones made, and the example program that extracts as cvpack does.
#include "cv/extractor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <set>

#include "cv/eameta.h"
#include "cv/fea2list.h"
#include "support/corpora.h"
#include "support/testutil.h"

using cvtest::Bytes;
using cvtest::PackEntry;
using cvtest::Sandbox;
using Lines = std::vector<std::string>;

namespace {

cvtest::RunResult extract(const Sandbox& box, const std::vector<PackEntry>& entries,
                          std::vector<std::string> options = {}) {
    cvtest::write_file(box.input, cvtest::build_packed_file(entries));
    std::vector<std::string> args = {"extract", "-q"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(box.input);
    return cvtest::run_cvpack(args, box.work);
}

std::vector<cv::Fea2Item> long_name(std::string_view name) {
    return {{.name = ".LONGNAME", .value = cv::ea_ascii_value(name)}};
}

}  // namespace

// Entries of different stored names that would land on one name do not
// replace one another: through a long name another entry took (whichever
// came first, file or folder), or through -J.  Each later one gets a number,
// and the run says so.
TEST(Extractor, NamesSharedInOneRunAreKeptApart) {
    struct Case {
        const char* what;
        std::vector<PackEntry> entries;
        std::vector<std::string> options;
        Lines tree;
        std::map<std::string, char> contents;
        bool renamed;
    } cases[] = {
        {"a long name, then a stored name",
         {{.meta = {.name = "A.TXT", .eas = long_name("b.txt")}, .data = {'1'}},
          {.meta = {.name = "b.txt"}, .data = {'2'}}},
         {"--longnames"},
         {"b (2).txt", "b.txt"},
         {{"b.txt", '1'}, {"b (2).txt", '2'}},
         true},
        {"a stored name, then a long name",
         {{.meta = {.name = "b.txt"}, .data = {'1'}},
          {.meta = {.name = "A.TXT", .eas = long_name("b.txt")}, .data = {'2'}}},
         {"--longnames"},
         {"b (2).txt", "b.txt"},
         {{"b.txt", '1'}, {"b (2).txt", '2'}},
         true},
        {"a folder's long name, then a file",
         {{.meta = {.name = "D", .is_directory = true, .eas = long_name("x")}},
          {.meta = {.name = "x"}, .data = {'2'}}},
         {"--longnames"},
         {"x (2)", "x/"},
         {{"x (2)", '2'}},
         true},
        {"-J",
         {{.meta = {.name = "ONE\\F.TXT"}, .data = {'1'}},
          {.meta = {.name = "TWO\\F.TXT"}, .data = {'2'}}},
         {"-J"},
         {"F (2).TXT", "F.TXT"},
         {{"F.TXT", '1'}, {"F (2).TXT", '2'}},
         true},
        // The same stored name twice is one file, the later replacing the
        // earlier, as on OS/2.
        {"the same name twice",
         {{.meta = {.name = "DIR\\F.TXT"}, .data = {'1'}},
          {.meta = {.name = "dir\\F.TXT"}, .data = {'2'}}},
         {"-J"},
         {"F.TXT"},
         {{"F.TXT", '2'}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        const auto r = extract(box, c.entries, c.options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(cvtest::list_tree(box.work), c.tree);
        for (const auto& [name, byte] : c.contents)
            EXPECT_EQ(cvtest::read_file(box.work + "/" + name),
                      Bytes{static_cast<std::uint8_t>(byte)})
                << name;
        EXPECT_EQ(r.err.find("another entry of this run took the name") != std::string::npos,
                  c.renamed)
            << r.err;
    }
}

// Numbers for a name many entries share are found in constant time: each
// call asks about one name only once the numbers before it are known taken.
TEST(Extractor, NumbersForASharedNameCostConstantTime) {
    std::set<std::string> taken = {"same.txt"};
    std::size_t next = 2, asked = 0;
    for (int i = 0; i < 5000; i++) {
        const std::string got = cv::unused_name(
            "same.txt",
            [&](const std::string& n) {
                asked++;
                return taken.count(n) > 0;
            },
            next);
        EXPECT_TRUE(taken.insert(got).second) << got;
    }
    EXPECT_LE(asked, 2u * 5000);
    EXPECT_TRUE(taken.count("same (5001).txt"));

    // And through the program: 2,000 entries of one long name, all kept.
    Sandbox box;
    std::vector<PackEntry> entries;
    for (int i = 0; i < 2000; i++)
        entries.push_back({.meta = {.name = "F" + std::to_string(i), .eas = long_name("same.txt")},
                           .data = {'x'}});
    const auto r = extract(box, entries, {"--longnames"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(cvtest::list_tree(box.work).size(), 2000u);
    EXPECT_TRUE(cvtest::exists(box.work + "/same (2000).txt"));
}

// A name is checked as it will be written: after decoding.  In EBCDIC (code
// page 500) these stored bytes hold no separator and no "..", and decode to
// "../../pwned".
TEST(Extractor, NamesAreCheckedAfterDecoding) {
    Sandbox box;
    const std::string evil = "\x4B\x4B\x61\x4B\x4B\x61\x97\xA6\x95\x85\x84";
    const auto r = extract(box,
                           {{.meta = {.name = evil}, .data = {'x'}},
                            {.meta = {.name = "\xC1"}, .data = {'a'}}},  // "A"
                           {"-O", "500"});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("refused: path has a '..' component"), std::string::npos) << r.err;
    EXPECT_EQ(cvtest::list_tree(box.work), Lines{"A"});
    EXPECT_TRUE(box.outside_untouched());
    EXPECT_FALSE(cvtest::exists(box.top.path() + "/../pwned"));
}

// What extract changes it says: a drive letter or leading separators
// dropped.  A file that does not decode whole gets neither the archive's
// date nor its attribute word.
TEST(Extractor, ChangesAreSaidAndDamagedFilesAreNotStamped) {
    Sandbox box;
    const Bytes short_stream = {0x00, 0x06, 0xC2, 0x88, 0x19, 0xAB, 0x0B, 0x01, 0xFF};
    Bytes packed = cvtest::build_packed_file({{.meta = {.name = "C:\\DRIVE.TXT"}, .data = {'d'}},
                                              {.meta = {.name = "\\\\ROOT.TXT"}, .data = {'r'}}});
    cvtest::Header h = cvtest::make_header(
        {.meta = {.name = "BAD.TXT", .fattr = cv::FILE_READONLY | cv::FILE_HIDDEN, .fyear = 16}});
    cvtest::set_word(h, cv::OFF_FSIZE, 20);
    cvtest::append_header(packed, h);
    cvtest::append_chunk(packed, 20, static_cast<std::int32_t>(short_stream.size()), short_stream);
    cvtest::write_file(box.input, packed);
    const auto r = cvtest::run_cvpack({"extract", "-q", box.input}, box.work);
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("C:\\DRIVE.TXT: removed leading drive letter; unpacking as DRIVE.TXT"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\\\\ROOT.TXT: removed leading separators; unpacking as ROOT.TXT"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("BAD.TXT: chunk 1 decodes to 9 bytes instead of 20"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat((box.work + "/BAD.TXT").c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, 1500000000);  // written now, not 1996
    EXPECT_NE(st.st_mode & 0200, 0u);    // not made read-only
    EXPECT_EQ(cvtest::user_xattrs(box.work + "/BAD.TXT").count("user.DOSATTRIB"), 0u);
}

// Folders are dated at the end of the run, after what is in them.  While
// the run waits for the rest of the packed file, another process puts a hard
// link to a file outside where a folder was made: that file must not be
// dated.
TEST(Extractor, FoldersAreDatedOnlyIfTheyAreStillTheOnesMade) {
    Sandbox box;
    const std::string outside = box.outside + "/sentinel";
    struct stat before;
    ASSERT_EQ(stat(outside.c_str(), &before), 0);
    // The folder, then a file in it: once the program holds that file open,
    // it is done with the folder.
    const Bytes packed = cvtest::build_packed_file(
        {{.meta = {.name = "D", .is_directory = true, .fyear = 16}},
         {.meta = {.name = "D\\F"}, .data = cvtest::to_bytes("in the folder")},
         {.meta = {.name = "NEXT.TXT"}, .data = cvtest::to_bytes("next")}},
        {.compress = false});
    const std::size_t in_file = 2 * cv::PACKHDR_SIZE + cv::CHUNK_FRAME_SIZE + 4;
    const std::string fifo = box.top / "pipe.cvp";
    cvtest::FifoRun run(fifo, CVPACK_BIN, {"extract", "-q", "-j", "1", fifo}, box.work,
                        box.top / "out", box.top / "err");
    run.send(Bytes(packed.begin(), packed.begin() + static_cast<long>(in_file)));
    const std::string made = box.work + "/D";
    ASSERT_TRUE(run.wait_for(made + "/F")) << "the program never opened D\\F";
    ASSERT_EQ(unlink((made + "/F").c_str()), 0);
    ASSERT_EQ(rmdir(made.c_str()), 0);
    ASSERT_EQ(link(outside.c_str(), made.c_str()), 0);
    run.send(Bytes(packed.begin() + static_cast<long>(in_file), packed.end()));
    EXPECT_EQ(run.finish(), 0) << run.err();
    EXPECT_NE(run.err().find("D: date not set: the folder was replaced during the run"),
              std::string::npos)
        << run.err();
    struct stat after;
    ASSERT_EQ(stat(outside.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
    EXPECT_TRUE(box.outside_changes({"pipe.cvp", "out", "err"}).find("sentinel") ==
                std::string::npos)
        << box.outside_changes({"pipe.cvp", "out", "err"});
}

// examples/extract.cpp, built on the public headers alone, makes the demo
// as cvpack extract does: the same names, contents, modes, dates and EAs.
TEST(Extractor, TheExampleExtractsAsCvpackDoes) {
    cvtest::TempDir d;
    const std::string demo = std::string(CV_SOURCE_DIR) + "/examples/demo.cvp";
    const auto ex = cvtest::run_program(EXTRACT_EXAMPLE_BIN, {demo, d / "example/sub"}, d.path());
    ASSERT_EQ(ex.status, 0) << ex.err;
    EXPECT_EQ(ex.out, "5 entries, 9348 bytes\n");
    ASSERT_EQ(cvtest::run_cvpack({"extract", "-q", "-d", "cvpack", demo}, d.path()).status, 0);
    const auto got = cvtest::describe_tree(d / "example/sub", true);
    EXPECT_EQ(got, cvtest::describe_tree(d / "cvpack", true));
    EXPECT_EQ(got.size(), 5u);
}

// For a share: beside the packed EAs only the attribute word is set (no flag
// record, no stored name of an entry named by its long name, no desktop
// attributes even when asked for), a lost flag byte is said, and a flag
// record left on a folder by an earlier run loses the line of an EA set anew.
TEST(Extractor, ForAShareNothingButThePackedEasAndTheWord) {
    Sandbox box;
    const std::string folder = box.work + "/D";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(setxattr(folder.c_str(), "user.cvunpack.eaflags", "80 OLD\n40 KEY\n", 14, 0), 0);
    const Bytes key = {0xFE, 0xFF, 1, 0, 7};
    const Bytes comments = cv::ea_ascii_value("a comment");
    cvtest::write_file(
        box.input,
        cvtest::build_packed_file(
            {{.meta = {.name = "D",
                       .is_directory = true,
                       .eas = {{.flags = 0x80, .name = "KEY", .value = key}}}},
             {.meta = {.name = "D\\F.TXT",
                       .fattr = cv::FILE_HIDDEN | cv::FILE_ARCHIVED,
                       .eas = {{.name = ".LONGNAME", .value = cv::ea_ascii_value("Long file")},
                               {.flags = 0x80, .name = "KEY", .value = key},
                               {.name = ".COMMENTS", .value = comments}}},
              .data = {'x'}}}));
    cv::Error why;
    auto x = cv::Extractor::open(
        box.work, {.long_names = true, .desktop_attributes = true, .for_share = true}, why);
    ASSERT_TRUE(x) << why.reason;
    std::vector<std::string> said;
    x->on_report = [&](const cv::EntryReport& r) {
        for (const auto& n : r.notes) said.push_back(r.entry->path + ": " + n.text);
    };
    const int fd = open(box.input.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(cv::extract_archive(fd, *x).has_value());
    close(fd);
    const std::string lost =
        ": the flag byte 0x80 of EA KEY is not kept: a share serves every EA with flag byte 0";
    EXPECT_EQ(said, (std::vector<std::string>{"D" + lost, "D\\F.TXT" + lost}));
    const std::string k(key.begin(), key.end());
    EXPECT_EQ(cvtest::user_xattrs(folder + "/Long file"),
              (cvtest::Xattrs{{"user..LONGNAME", std::string("\xFD\xFF\x09\x00Long file", 13)},
                              {"user.KEY", k},
                              {"user..COMMENTS", std::string(comments.begin(), comments.end())},
                              {"user.DOSATTRIB", std::string("0x22\0", 5)}}));
    EXPECT_EQ(cvtest::user_xattrs(folder),
              (cvtest::Xattrs{{"user.KEY", k}, {"user.cvunpack.eaflags", "80 OLD\n"}}));
}

// The closing line counts the EAs refused, and of them those the file system
// had no room for, naming the file systems that hold them; an EA refused for
// another reason (a name too long for Linux) is not one of those.
TEST(Extractor, RefusedEasAreCountedAndThoseTooLargeSaidSo) {
    Sandbox box;
    const Bytes big(5000, 'b');
    const auto r = extract(box, {{.meta = {.name = "F.TXT",
                                           .eas = {{.name = "BIG", .value = big},
                                                   {.name = std::string(251, 'N'), .value = {1}},
                                                   {.name = "SMALL", .value = {2}}}},
                                  .data = {'x'}}});
    EXPECT_EQ(r.status, 4);
    const std::vector<std::string> lines = r.err_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "cvpack: 2 EAs of 1 file refused by the file system (1 too large for it, which ext4 "
              "with ea_inode, XFS and btrfs hold); --ea-sidecar keeps them beside the files");
}

// With writer threads, small new files are finished off the caller's thread,
// and nothing that shows changes: each report comes in entry order with the
// same outcome and notes, the totals are the same, and so is every file made.
// The run mixes what a writer takes with what it must leave to the caller's
// thread: more small files than are kept in flight, a stored chunk copied
// from the packed file, EAs one of which is refused, a file the output
// cannot hold whole (past the process's file size limit), a damaged chunk,
// and a name written twice (the second replaces the first).
TEST(Extractor, WriterThreadsChangeNothingTheReportsShow) {
    Sandbox box;
    std::vector<PackEntry> entries = {{.meta = {.name = "D", .is_directory = true, .fyear = 12}}};
    for (int i = 0; i < 100; i++) {
        PackEntry e{.meta = {.name = "D\\F" + std::to_string(i) + ".TXT",
                             .fattr = i % 3 == 0 ? cv::FILE_HIDDEN : 0u,
                             .fyear = static_cast<std::int16_t>(i % 40)},
                    .data = cvtest::to_bytes("file " + std::to_string(i) + std::string(i, 'x'))};
        if (i % 10 == 0) e.meta.eas = {{.name = "KEY", .value = {1, 2, 3}}};
        if (i == 50) e.meta.eas.push_back({.name = std::string(251, 'N'), .value = {1}});
        entries.push_back(std::move(e));
    }
    entries.push_back({.meta = {.name = "NOISE.BIN"}, .data = cvtest::random_corpus(3000, 5)});
    entries.push_back({.meta = {.name = "TOO BIG.BIN"}, .data = cvtest::random_corpus(200000, 6)});
    entries.push_back({.meta = {.name = "D\\F7.TXT"}, .data = cvtest::to_bytes("again")});
    Bytes packed = cvtest::build_packed_file(entries);
    const Bytes short_stream = {0x00, 0x06, 0xC2, 0x88, 0x19, 0xAB, 0x0B, 0x01, 0xFF};
    cvtest::Header h = cvtest::make_header({.meta = {.name = "BAD.TXT"}});
    cvtest::set_word(h, cv::OFF_FSIZE, 20);
    cvtest::append_header(packed, h);
    cvtest::append_chunk(packed, 20, static_cast<std::int32_t>(short_stream.size()), short_stream);
    cvtest::append_entry(packed, {.meta = {.name = "LAST.TXT"}, .data = {'z'}});
    cvtest::write_file(box.input, packed);

    struct Run {
        Lines reports;
        cv::ExtractTotals totals;
        int late = 0;  // reports that came after a later entry began
    };
    const auto run = [&](const std::string& folder, unsigned threads) {
        Run got;
        cv::Error why;
        auto x = cv::Extractor::open(folder, {.write_threads = threads}, why);
        EXPECT_TRUE(x) << why.reason;
        if (!x) return got;
        std::set<std::string> begun;
        std::string last_begun;
        x->on_begin = [&](const cv::EntryInfo& en) { last_begun = en.path; };
        x->on_report = [&](const cv::EntryReport& r) {
            std::string line = r.entry->path + " " + std::to_string(static_cast<int>(r.outcome)) +
                               " " + r.disk_path;
            for (const auto& n : r.notes)
                line += " | " + std::to_string(static_cast<int>(n.level)) + " " + n.text;
            got.reports.push_back(line);
            if (r.entry->path != last_begun) got.late++;
        };
        // 128 KB: TOO BIG.BIN cannot be written whole.
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        const rlimit small{128 * 1024, old.rlim_max};
        signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &small);
        const int fd = open(box.input.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_FALSE(cv::extract_archive(fd, *x).has_value());
        close(fd);
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, SIG_DFL);
        got.totals = x->totals();
        return got;
    };
    const Run one = run(box.work + "/one", 0), many = run(box.work + "/many", 3);
    ASSERT_EQ(one.reports.size(), entries.size() + 2);
    EXPECT_EQ(many.reports, one.reports);
    const auto said = [&](const std::string& text) {
        for (const std::string& l : one.reports)
            if (l.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(said("TOO BIG.BIN 5  | 2 cannot write: "));
    EXPECT_TRUE(said("BAD.TXT 4  | 2 chunk 1 decodes to 9 bytes instead of 20"));
    EXPECT_TRUE(said(" not kept: "));
    const auto totals = [](const cv::ExtractTotals& t) {
        return std::vector<std::uint64_t>{t.entries,
                                          t.made,
                                          t.kept,
                                          t.skipped,
                                          t.refused,
                                          t.damaged,
                                          t.failed,
                                          t.lost,
                                          t.bytes,
                                          t.eas_refused,
                                          t.entries_with_eas_refused};
    };
    EXPECT_EQ(totals(many.totals), totals(one.totals));
    EXPECT_EQ(one.totals.failed, 1u);
    EXPECT_EQ(one.late, 0);
    EXPECT_GT(many.late, 0) << "no file went to a writer";
    // The damaged file keeps the time it was written.
    auto tree = cvtest::describe_tree(box.work + "/one", true);
    auto tree_many = cvtest::describe_tree(box.work + "/many", true);
    cvtest::forget_time(tree, "BAD.TXT");
    cvtest::forget_time(tree_many, "BAD.TXT");
    EXPECT_EQ(tree_many, tree);
    EXPECT_EQ(tree.count("TOO BIG.BIN"), 0u);
    EXPECT_EQ(cvtest::read_file(box.work + "/many/D/F7.TXT"), cvtest::to_bytes("again"));
}
