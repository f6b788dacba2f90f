// How chunks become file contents: stored chunks are copied as they are,
// compressed ones are expanded, and a chunk that expands to the wrong size is
// reported without ever writing bytes left over from an earlier chunk.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "cv/archive.h"
#include "cv/records.h"
#include "disk/testing.h"
#include "support/corpora.h"
#include "support/testutil.h"

using cvtest::Bytes;
using cvtest::concat;
using cvtest::file_with_chunks;
using cvtest::TempDir;

namespace {

// abcabcabc: three literals, a copy of 6 at distance 3, END.
const Bytes kAbcStream = {0x00, 0x06, 0xC2, 0x88, 0x19, 0xAB, 0x0B, 0x01, 0xFF};

// A packed file unpacked by cvunpack twice, each into a folder of its own:
// started on the first of `all` the CPUs alone (so on one thread), and on
// all of them (a child takes the mask it starts with).
struct OneAndAll {
    TempDir one, many;
    cvtest::RunResult r1, rn;
};
void unpack_on_one_cpu_and_all(const Bytes& packed, const cpu_set_t& all, OneAndAll& runs) {
    ASSERT_GT(packed.size(), 1u << 20);  // threads start only for a file this large
    TempDir src;
    cvtest::write_file(src / "test.cvp", packed);
    const cpu_set_t first = cvtest::first_cpu_of(all);
    const auto run = [&](const cpu_set_t& cpus, const std::string& cwd) {
        EXPECT_EQ(sched_setaffinity(0, sizeof cpus, &cpus), 0);
        auto r = cvtest::run_cvunpack({src / "test.cvp"}, cwd);
        EXPECT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
        return r;
    };
    runs.r1 = run(first, runs.one.path());
    runs.rn = run(all, runs.many.path());
}

}  // namespace

TEST(Chunks, StoredAndCompressedChunksGiveTheRightBytes) {
    Bytes padded = kAbcStream;
    padded.resize(100000, 0x55);  // bytes after END belong to no stream
    struct Case {
        const char* what;
        Bytes entry;
        Bytes want;
        int status;
        const char* err;
    } cases[] = {
        {"stored chunk that is also a valid stream", file_with_chunks("F", 9, {{9, kAbcStream}}),
         kAbcStream, 0, ""},
        {"compressed chunk, a byte after its END",
         file_with_chunks("F", 9, {{9, concat(kAbcStream, {0})}}), cvtest::to_bytes("abcabcabc"), 0,
         ""},
        {"stored size 100000 above the file size", file_with_chunks("F", 9, {{9, padded}}),
         cvtest::to_bytes("abcabcabc"), 0, ""},
        {"compressed then stored",
         file_with_chunks("F", 13,
                          {{9, concat(kAbcStream, {0x77})}, {4, cvtest::to_bytes("wxyz")}}),
         cvtest::to_bytes("abcabcabcwxyz"), 0, ""},
        {"expands to fewer bytes than promised", file_with_chunks("F", 12, {{12, kAbcStream}}),
         concat(cvtest::to_bytes("abcabcabc"), Bytes(3, 0)), 4, "decodes to 9 bytes instead of 12"},
        {"expands to more bytes than promised", file_with_chunks("F", 5, {{5, kAbcStream}}),
         cvtest::to_bytes("abcab"), 4, "decodes to 9 bytes instead of 5"},
        // Cut inside the copy: the copy is lost with its token.
        {"damaged stream",
         file_with_chunks("F", 9, {{9, Bytes(kAbcStream.begin(), kAbcStream.end() - 2)}}),
         concat(cvtest::to_bytes("abc"), Bytes(6, 0)), 4, "decodes to 3 bytes instead of 9"},
    };
    // Stored chunks go from the packed file to the output in the kernel, or
    // through a buffer where the kernel will not: the same files either way.
    for (const bool kernel : {true, false}) {
        SCOPED_TRACE(kernel ? "copied in the kernel" : "copied through a buffer");
        cv::disk_testing::set_without_copy_file_range(!kernel);
        cv::disk_testing::reset_copy_counts();
        for (const auto& c : cases) {
            cvtest::Sandbox box;
            // A stored chunk of X first, so that bytes left in the buffers would show.
            const Bytes before = cvtest::build_packed_file(
                {{.meta = {.name = "X"}, .data = Bytes(20, 'X')}}, {.compress = false});
            const auto later = cvtest::build_packed_file(
                {{.meta = {.name = "LATER"}, .data = cvtest::to_bytes("l")}});
            const auto r = cvtest::run_in_process(box, concat(concat(before, c.entry), later));
            EXPECT_EQ(r.fault, "") << c.what;
            EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
            EXPECT_EQ(cvtest::read_file(box.work + "/F"), c.want) << c.what;
            EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
            // Diagnostics and the alert hook show nothing.
            std::vector<std::string> want = cvtest::title_lines();
            for (const char* line : {"Unpacking file X", "Unpacking file F", "Unpacking file LATER",
                                     "Corvane Unpacker Done"})
                want.push_back(line);
            EXPECT_EQ(r.out_lines(), want) << c.what;
            EXPECT_EQ(cvtest::read_file(box.work + "/LATER"), cvtest::to_bytes("l")) << c.what;
        }
        cv::disk_testing::set_without_copy_file_range(false);
        const auto counts = cv::disk_testing::copy_counts();
        // X and LATER of every case, F of the first, wxyz of the fourth.
        EXPECT_EQ(kernel ? counts.in_kernel : counts.through_buffer, 16u);
        EXPECT_EQ(kernel ? counts.through_buffer : counts.in_kernel, 0u);
    }
}

// A chunk that decodes short puts on disk only what it decoded: the rest of
// the chunk is a hole, the chunks after it keep their offsets, and the file
// gets neither the archive's date nor its attributes.  Nine bytes of input
// claiming a million each must not fill the disk.
TEST(Chunks, ShortChunksLeaveHolesAndNoStamp) {
    std::vector<std::pair<std::int32_t, Bytes>> chunks(50, {1000000, kAbcStream});
    chunks.push_back({4, cvtest::to_bytes("tail")});
    const Bytes packed = file_with_chunks("F", 50000004, chunks);
    TempDir cwd;
    const auto r = cvtest::unpack_bytes(packed, cwd.path());
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("chunk 1 decodes to 9 bytes instead of 1000000"), std::string::npos);
    EXPECT_NE(r.err.find("F: damaged; it keeps the time it was written"), std::string::npos)
        << r.err;
    struct stat st;
    ASSERT_EQ(stat((cwd / "F").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 50000004);
    EXPECT_LT(st.st_blocks * 512, 4 << 20) << "the missing bytes were written out";
    // Written only a moment ago: not the archive's 2026-12-22 stamp; and no
    // attribute word kept.
    EXPECT_GT(st.st_mtime, time(nullptr) - 600);
    EXPECT_EQ(listxattr((cwd / "F").c_str(), nullptr, 0), 0);
    const Bytes got = cvtest::read_file(cwd / "F");
    for (std::size_t chunk = 0; chunk < 50; chunk++) {
        const std::size_t at = chunk * 1000000;
        ASSERT_EQ(Bytes(got.begin() + at, got.begin() + at + 9), cvtest::to_bytes("abcabcabc"));
        ASSERT_EQ(got[at + 9], 0);
        ASSERT_EQ(got[at + 999999], 0);
    }
    EXPECT_EQ(Bytes(got.end() - 4, got.end()), cvtest::to_bytes("tail"));
}

TEST(Chunks, StreamExpandingBeyondTheBufferEndsTheRun) {
    TempDir cwd;
    const auto r = cvtest::unpack_bytes(
        file_with_chunks("F", 1000000, {{1000000, cvtest::overflowing_stream()}}), cwd.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out_lines().back(), "Invalid packed file; exiting");
    EXPECT_NE(r.err.find("expands beyond 1000000 bytes"), std::string::npos) << r.err;
}

// A packed file of a few MB is decoded on other threads while the run writes
// what came before: what the run says and makes must be what one thread
// gives, with a short chunk and a stream that overflows among large chunks.
TEST(Chunks, ThreadsChangeNothingTheRunShows) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "SKIPPED: one CPU, so cvunpack decodes on one thread";
    const cvtest::PackOptions big_chunks{.chunk_size = 262144};
    const Bytes packed = concat(
        concat(cvtest::build_packed_file(
                   {{.meta = {.name = "A"}, .data = cvtest::text_corpus(3 << 20, 1)}}, big_chunks),
               file_with_chunks("SHORT", 400004,
                                {{400000, kAbcStream}, {4, cvtest::to_bytes("tail")}})),
        concat(cvtest::build_packed_file(
                   {{.meta = {.name = "B"}, .data = cvtest::text_corpus(2 << 20, 2)}}, big_chunks),
               concat(file_with_chunks("OVER", 1000000, {{1000000, cvtest::overflowing_stream()}}),
                      cvtest::build_packed_file(
                          {{.meta = {.name = "LATER"}, .data = cvtest::to_bytes("l")}}))));
    OneAndAll runs;
    unpack_on_one_cpu_and_all(packed, all, runs);
    if (HasFatalFailure()) return;
    const auto &r1 = runs.r1, &rn = runs.rn;
    const TempDir &one = runs.one, &many = runs.many;
    EXPECT_EQ(r1.status, 3) << r1.err;
    EXPECT_NE(r1.err.find("SHORT: chunk 1 decodes to 9 bytes instead of 400000"), std::string::npos)
        << r1.err;
    EXPECT_EQ(r1.out_lines().back(), "Invalid packed file; exiting");
    EXPECT_EQ(rn.status, r1.status);
    EXPECT_EQ(rn.out, r1.out);
    EXPECT_EQ(rn.err, r1.err);
    for (const char* name : {"A", "SHORT", "B"})
        EXPECT_EQ(cvtest::read_file(many / name), cvtest::read_file(one / name)) << name;
    EXPECT_EQ(cvtest::read_file(many / "A"), cvtest::text_corpus(3 << 20, 1));
    struct stat st;
    EXPECT_NE(stat((many / "LATER").c_str(), &st), 0);
}

// With threads, small files are finished on other threads while the run
// reads on, and the run still says and makes what one thread does: the
// lines in entry order, the status, and every file with its contents,
// stamp, attribute word and EAs.  Among many small files: a folder, one
// named twice (the later replaces the earlier), and then in another case
// (a file of its own on Linux, in the same folder), one beneath a
// file, one in a folder that is not there, a refused name, a short chunk, an
// EA the file system refuses, and damage that ends the run.
TEST(Chunks, SmallFilesOnOtherThreadsChangeNothingTheRunShows) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "SKIPPED: one CPU, so cvunpack uses one thread";
    std::vector<cvtest::PackEntry> entries = {
        {.meta = {.name = "BIG"}, .data = cvtest::random_corpus(1200000, 9)},
        {.meta = {.name = "D", .is_directory = true}}};
    for (int i = 0; i < 80; i++) {
        cvtest::PackEntry e{.meta = {.name = "D\\F" + std::to_string(i) + ".TXT",
                                     .fattr = i % 4 == 0 ? cv::FILE_READONLY : 0u,
                                     .fyear = static_cast<std::int16_t>(i % 30)},
                            .data = cvtest::text_corpus(static_cast<std::size_t>(i) * 97, i)};
        if (i % 7 == 0) e.meta.eas = {{.name = "KEY", .value = {1, 2, 3}}};
        if (i == 40) e.meta.eas.push_back({.name = std::string(251, 'N'), .value = {1}});
        entries.push_back(std::move(e));
        if (i == 20) {
            entries.push_back({.meta = {.name = "D\\F3.TXT"}, .data = {'2'}});
            entries.push_back({.meta = {.name = "d\\f3.txt"}, .data = {'3'}});
        }
        if (i == 30) entries.push_back({.meta = {.name = "D\\F5.TXT\\UNDER"}, .data = {'u'}});
        if (i == 50) entries.push_back({.meta = {.name = "NONE\\F"}, .data = {'n'}});
        if (i == 60) entries.push_back({.meta = {.name = "..\\OUT"}, .data = {'o'}});
    }
    Bytes packed = concat(cvtest::build_packed_file(entries),
                          file_with_chunks("D\\SHORT", 12, {{12, kAbcStream}}));
    const Bytes last = cvtest::build_packed_file(
        {{.meta = {.name = "D\\CUT"}, .data = cvtest::text_corpus(5000, 3)}});
    packed = concat(packed, Bytes(last.begin(), last.end() - 100));
    OneAndAll runs;
    unpack_on_one_cpu_and_all(packed, all, runs);
    if (HasFatalFailure()) return;
    const auto &r1 = runs.r1, &rn = runs.rn;
    const TempDir &one = runs.one, &many = runs.many;
    EXPECT_EQ(r1.status, 3) << r1.err;
    for (const char* said : {"D\\F5.TXT\\UNDER: cannot create", "NONE\\F: cannot create",
                             "..\\OUT: refused", "D\\SHORT: chunk 1 decodes to 9 bytes"})
        EXPECT_NE(r1.err.find(said), std::string::npos) << said << "\n" << r1.err;
    EXPECT_EQ(r1.out_lines().back(), "unpackit: bad pack size");
    EXPECT_EQ(rn.status, r1.status);
    EXPECT_EQ(rn.out, r1.out);
    EXPECT_EQ(rn.err, r1.err);
    EXPECT_EQ(cvtest::read_file(many / "D/F3.TXT"), Bytes{'2'});
    EXPECT_EQ(cvtest::read_file(many / "D/f3.txt"), Bytes{'3'});
    auto tree = cvtest::describe_tree(many.path(), false);
    // The entry the damage is in is written as the run reaches it.
    ASSERT_EQ(tree.erase("D/CUT"), 1u);
    auto tree1 = cvtest::describe_tree(one.path(), false);
    tree1.erase("D/CUT");
    // The damaged file keeps the time it was written.
    cvtest::forget_time(tree, "D/SHORT");
    cvtest::forget_time(tree1, "D/SHORT");
    EXPECT_EQ(tree, tree1);
    EXPECT_EQ(tree.size(), 84u);
}
