// The unpacker's work on disk, entry by entry: what it costs (folders listed,
// paths resolved, EAs tried, counted by the disk layer) stays linear in the
// packed file however the entries are named, and what an entry sets reaches
// the entry it made even when another process swaps links in at its path
// while the program waits for the rest of the entry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cv/fea2list.h"
#include "disk/testing.h"
#include "os2/os2.h"
#include "support/testutil.h"

using cvtest::Bytes;
using cvtest::PackEntry;
using cvtest::Sandbox;
using Lines = std::vector<std::string>;

namespace {

// Runs the program in this process, in box.work, with the disk layer's
// counters reset right before it starts.
cvtest::RunResult unpack_counted(const Sandbox& box, const Bytes& packed) {
    return cvtest::run_in_process(box, packed, true, [] { cv::disk_testing::reset_counts(); });
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

Lines names_of(const cvtest::Xattrs& xattrs) {
    Lines names;
    for (const auto& [name, value] : xattrs) names.push_back(name);
    return names;
}

}  // namespace

// Many entries in another case than the folders on disk, many directories
// in one folder: each folder is listed once and each entry is one resolution
// of its path, also for the EAs, date and attributes set afterwards.
TEST(DiskWork, EachEntryIsOneResolutionAndEachFolderIsListedOnce) {
    constexpr int kN = 300;
    std::vector<PackEntry> entries = {{.meta = {.name = "SUB", .is_directory = true}}};
    for (int i = 0; i < kN; i++) {
        const std::string n = std::to_string(i);
        entries.push_back({.meta = {.name = "F" + n}, .data = cvtest::to_bytes("f")});
        entries.push_back({.meta = {.name = "sub\\G" + n, .eas = {{.name = "K", .value = {1}}}},
                           .data = cvtest::to_bytes("g")});
        entries.push_back({.meta = {.name = "D" + n, .is_directory = true}});
        entries.push_back({.meta = {.name = "Sub\\d" + n, .is_directory = true}});
    }
    Sandbox box;
    const cvtest::RunResult r = unpack_counted(box, cvtest::build_packed_file(entries));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(cvtest::list_tree(box.work).size(), entries.size());
    EXPECT_TRUE(cvtest::exists(box.work + "/SUB/G" + std::to_string(kN - 1)));
    const auto n = cv::disk_testing::counts();
    EXPECT_LE(n.folder_reads, 2u);  // work/ and SUB/
    EXPECT_LE(n.names_read, 2 * entries.size());
    EXPECT_LE(n.resolutions, entries.size() + 2);
}

// An EA block of many EAs that are each refused, some by us (a flag byte on
// a name with a line feed cannot be recorded), some by the file system (no
// room left for one more value): one pass sets or refuses each EA once, and
// each refusal gets its line.
TEST(DiskWork, ManyRefusedEasCostOnePass) {
    constexpr int kN = 600;
    std::vector<cv::Fea2Item> eas;
    for (int i = 0; i < kN; i++) {
        const std::string n = std::to_string(i);
        if (i % 2 == 0)
            eas.push_back({.flags = 0x80, .name = "LINE\nFEED" + n, .value = {1}});
        else
            eas.push_back({.name = "BIG" + n, .value = Bytes(3000, 'v')});
    }
    Sandbox box;
    const cvtest::RunResult r =
        unpack_counted(box, cvtest::build_packed_file(
                                {{.meta = {.name = "F", .eas = eas}, .data = cvtest::to_bytes("f")},
                                 {.meta = {.name = "NEXT"}, .data = cvtest::to_bytes("n")}}));
    const auto n = cv::disk_testing::counts();
    EXPECT_EQ(r.status, 4);
    const std::size_t kept = cvtest::user_xattrs(box.work + "/F").size() - 1;  // less the word
    EXPECT_LT(kept, static_cast<std::size_t>(kN / 2)) << "the file system took every value";
    EXPECT_EQ(count_of(r.err, "cvunpack: F: EA "), kN - kept);
    EXPECT_EQ(count_of(r.err, "not kept: its flag byte cannot be recorded"),
              static_cast<std::size_t>(kN / 2));
    EXPECT_EQ(count_of(r.err, "cvunpack: "), kN - kept);           // and nothing else
    EXPECT_EQ(n.eas_offered, static_cast<std::size_t>(kN));        // each EA once
    EXPECT_LE(n.ea_writes, static_cast<std::size_t>(kN / 2) + 2);  // each value once, the word
    EXPECT_LE(n.resolutions, 2u);
    EXPECT_TRUE(cvtest::exists(box.work + "/NEXT"));
}

// While the program waits for an entry's EA block, another process puts a
// hard link to a file outside (for a file entry) or a symbolic link to a
// folder outside (for a directory entry) where the entry was made.  The EAs,
// the read-only bit and the date must reach the entry the program made, and
// nothing outside.
TEST(DiskWork, LinksSwappedInWhileWaitingForTheEasGetNothing) {
    for (const bool directory : {false, true}) {
        SCOPED_TRACE(directory ? "directory" : "file");
        Sandbox box;
        const std::string target = box.outside + (directory ? "/dir" : "/sentinel");
        if (directory) {
            ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        }
        struct stat before;
        ASSERT_EQ(stat(target.c_str(), &before), 0);

        const Bytes eas = cv::build_fea2list({{.name = "K", .value = cv::ea_ascii_value("v")}});
        const Bytes packed = cvtest::build_packed_file(
            {{.meta =
                  {.name = "E", .is_directory = directory, .fattr = cv::FILE_READONLY, .fyear = 20},
              .data = cvtest::to_bytes("data"),
              .raw_eas = eas},
             {.meta = {.name = "LATER.TXT"}, .data = cvtest::to_bytes("later")}});
        const std::size_t ea_at = cv::PACKHDR_SIZE + (directory ? 0 : cv::CHUNK_FRAME_SIZE + 4);
        cvtest::FifoRun run(box.top / "pipe.cvp", CVUNPACK_BIN, {box.top / "pipe.cvp"}, box.work,
                            box.top / "out", box.top / "err");
        run.send(Bytes(packed.begin(), packed.begin() + static_cast<long>(ea_at)));
        ASSERT_TRUE(run.wait_for(box.work + "/E")) << "the program never opened the entry";
        const int made = open((box.work + "/E").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(made, 0);
        if (directory) {
            std::filesystem::rename(box.work + "/E", box.work + "/E.MADE");
            ASSERT_EQ(symlink(target.c_str(), (box.work + "/E").c_str()), 0);
        } else {
            ASSERT_EQ(unlink((box.work + "/E").c_str()), 0);
            ASSERT_EQ(link(target.c_str(), (box.work + "/E").c_str()), 0);
        }
        run.send(Bytes(packed.begin() + static_cast<long>(ea_at), packed.end()));
        EXPECT_EQ(run.finish(), 0) << run.err();
        EXPECT_EQ(run.err(), "");

        EXPECT_EQ(names_of(cvtest::user_xattrs(target)), Lines{});
        struct stat after;
        ASSERT_EQ(stat(target.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(cvtest::read_file(box.outside + "/sentinel"), cvtest::to_bytes("sentinel"));

        // The entry the program made has them all.
        EXPECT_EQ(names_of(cvtest::user_xattrs(made)),
                  directory ? Lines{"user.K"} : (Lines{"user.DOSATTRIB", "user.K"}));
        if (!directory) {
            struct stat st;
            ASSERT_EQ(fstat(made, &st), 0);
            EXPECT_EQ(st.st_mode & 0222, 0u);
            EXPECT_LT(st.st_mtime, before.st_mtime) << "not dated 2000";
            char data[8] = {};
            EXPECT_EQ(pread(made, data, sizeof data, 0), 4);
            EXPECT_STREQ(data, "data");
        }
        close(made);
        EXPECT_TRUE(cvtest::exists(box.work + "/LATER.TXT"));
    }
}
