// Decoding on several threads: cvpack extract and test say and make exactly
// what they do on one, whatever the damage; -j defaults to one thread per
// CPU the process may run on only for an archive large enough to share out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>

#include "cv/archive.h"
#include "cvpack/cvpack.h"
#include "support/archive_checks.h"
#include "support/corpora.h"
#include "support/testutil.h"

using cvtest::Bytes;
using cvtest::concat;
using cvtest::TempDir;

namespace {

// abcabcabc: three literals, a copy of 6 at distance 3, END.
const Bytes kAbcStream = {0x00, 0x06, 0xC2, 0x88, 0x19, 0xAB, 0x0B, 0x01, 0xFF};

// Files of many chunks, compressed and stored, and chunks that decode short,
// lack their END or carry bytes after it, in a folder; `cut` bytes off the
// end (0: none), which cuts into the last file.
Bytes many_chunks(std::size_t cut) {
    Bytes packed = cvtest::build_packed_file(
        {{.meta = {.name = "DIR", .is_directory = true}},
         {.meta = {.name = "DIR\\TEXT.TXT"}, .data = cvtest::text_corpus(3000000)},
         {.meta = {.name = "DIR\\NOISE.BIN"}, .data = cvtest::random_corpus(700000)},
         {.meta = {.name = "BIN.DAT"}, .data = cvtest::binary_corpus(500000)}},
        {.chunk_size = 65536});
    packed = concat(packed,
                    cvtest::file_with_chunks(
                        "ODD.DAT", 21,
                        {{12, kAbcStream}, {9, Bytes(kAbcStream.begin(), kAbcStream.end() - 2)}}));
    packed =
        concat(packed, cvtest::file_with_chunks("TAIL.DAT", 9, {{9, concat(kAbcStream, {7, 7})}}));
    packed = concat(packed, cvtest::build_packed_file({{.meta = {.name = "LAST.TXT"},
                                                        .data = cvtest::text_corpus(200000, 9)}}));
    packed.resize(packed.size() - cut);
    return packed;
}

}  // namespace

// Every output of extract and test on four threads, and with the default,
// is that of one thread: the files made, the lines said, the status.
TEST(Threads, ExtractAndTestOnSeveralThreadsDoWhatOneDoes) {
    for (const std::size_t cut : {std::size_t{0}, std::size_t{20000}}) {
        SCOPED_TRACE(cut == 0 ? "sound" : "cut short");
        TempDir d;
        cvtest::write_file(d / "a.cvp", many_chunks(cut));
        const auto one = cvtest::run_cvpack({"extract", "-j", "1", "-d", "one", "a.cvp"}, d.path());
        EXPECT_EQ(one.status, cut == 0 ? 4 : 3) << one.err;
        EXPECT_NE(one.err.find("ODD.DAT: chunk 1 decodes to 9 bytes instead of 12"),
                  std::string::npos)
            << one.err;
        const auto tested = cvtest::run_cvpack({"test", "-j", "1", "a.cvp"}, d.path());
        EXPECT_NE(tested.out.find("WARNING TAIL.DAT: chunk 1: 2 bytes after the end"),
                  std::string::npos)
            << tested.out;
        for (const std::string j : {"4", ""}) {
            SCOPED_TRACE("-j " + j);
            std::vector<std::string> args = {"extract", "-d", "many" + j, "a.cvp"};
            if (!j.empty()) args.insert(args.begin() + 1, {"-j", j});
            const auto many = cvtest::run_cvpack(args, d.path());
            EXPECT_EQ(many.status, one.status);
            EXPECT_EQ(many.out, one.out);
            EXPECT_EQ(many.err, one.err);
            const auto names = cvtest::list_tree(d / "one");
            EXPECT_EQ(cvtest::list_tree(d / ("many" + j)), names);
            for (const auto& name : names) {
                if (name.back() == '/') continue;
                EXPECT_EQ(cvtest::read_file(d / ("many" + j + "/" + name)),
                          cvtest::read_file(d / ("one/" + name)))
                    << name;
            }
            args = {"test", "a.cvp"};
            if (!j.empty()) args.insert(args.begin() + 1, {"-j", j});
            const auto again = cvtest::run_cvpack(args, d.path());
            EXPECT_EQ(again.status, tested.status);
            EXPECT_EQ(again.out, tested.out);
            EXPECT_EQ(again.err, tested.err);
        }
    }
}

// -j given is taken as it is; otherwise one thread per CPU the process may
// run on (not per CPU of the machine) for an archive of a few default chunks
// or more, and one for a smaller one or a pipe.
TEST(Threads, DefaultIsOnePerUsableCpuForLargeArchivesOnly) {
    TempDir d;
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const int cores = CPU_COUNT(&allowed);
    const auto threads_for = [&](std::size_t size, int jobs) {
        cvtest::write_file(d / "f", Bytes(size, 0));
        const int fd = open((d / "f").c_str(), O_RDONLY | O_CLOEXEC);
        cvpack::Common c;
        c.jobs = jobs;
        const int n = cvpack::decoding_threads(c, fd);
        close(fd);
        return n;
    };
    EXPECT_EQ(threads_for(cvpack::kManyChunks - 1, 0), 1);
    EXPECT_EQ(threads_for(cvpack::kManyChunks, 0), cores);
    // Allowed one CPU (as taskset would), on a machine of more.
    const cpu_set_t one = cvtest::first_cpu_of(allowed);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const int on_one = threads_for(cvpack::kManyChunks, 0);
    ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(on_one, 1);
    EXPECT_EQ(threads_for(cvpack::kManyChunks, 3), 3);
    EXPECT_EQ(threads_for(10, 2), 2);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(cvpack::decoding_threads(cvpack::Common{}, p[0]), 1);
    close(p[0]);
    close(p[1]);
}

namespace {

// Threads of this process.
std::size_t threads_now() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task"))
        n++;
    return n;
}

// The most threads the process had while the reader handed out every event.
std::size_t threads_while_reading(const Bytes& packed) {
    TempDir d;
    cvtest::write_file(d / "a.cvp", packed);
    const int fd = open((d / "a.cvp").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::size_t most = 0;
    {
        cv::ParallelReader reader(fd, {}, {.threads = 4});
        for (cv::Event e; e.kind != cv::EventKind::end && e.kind != cv::EventKind::error;) {
            e = reader.next();
            most = std::max(most, threads_now());
        }
    }
    close(fd);
    return most;
}

}  // namespace

// Handing a small chunk to a thread costs more than decoding it: a tree of
// tiny files is decoded on the caller's thread, and no thread is started;
// a chunk large enough to share out starts them.
TEST(Threads, SmallChunksStartNoThread) {
    std::vector<cvtest::PackEntry> small;
    for (int i = 0; i < 300; i++)
        small.push_back({.meta = {.name = "F" + std::to_string(i)},
                         .data = cvtest::text_corpus(3000, static_cast<std::uint32_t>(i))});
    const std::size_t before = threads_now();
    EXPECT_EQ(threads_while_reading(cvtest::build_packed_file(small)), before);
    small.push_back({.meta = {.name = "BIG"}, .data = cvtest::text_corpus(1000000)});
    EXPECT_GT(threads_while_reading(cvtest::build_packed_file(small, {.chunk_size = 262144})),
              before);
}

// A tree of small files, none worth a thread on its own but worth reading
// ahead together, is decoded on the threads in batches, and the events are
// those of one thread: a chunk that decodes short among them is handed out
// as it decoded, and one that expands too far ends the reading in its
// place, with what was read past it dropped.
TEST(Threads, SmallChunksReadAheadTogetherGiveTheEventsOfOne) {
    const auto files = [](int from, int to) {
        std::vector<cvtest::PackEntry> tree;
        for (int i = from; i < to; i++)
            tree.push_back({.meta = {.name = "H" + std::to_string(i)},
                            .data = cvtest::text_corpus(12000, static_cast<std::uint32_t>(i))});
        return cvtest::build_packed_file(tree);
    };
    const Bytes head = files(0, 150), tail = files(150, 300);
    const Bytes odd = cvtest::file_with_chunks("ODD", 12, {{12, kAbcStream}});
    const Bytes over = cvtest::file_with_chunks("OVER", 12, {{12, cvtest::overflowing_stream()}});
    for (const Bytes& packed :
         {concat(concat(head, odd), tail), concat(concat(concat(head, odd), over), tail)}) {
        const bool overflows = packed.size() > head.size() + odd.size() + tail.size();
        SCOPED_TRACE(overflows ? "a chunk expands too far" : "sound");
        const auto read = [&](bool threaded) {
            const int fd = cv::archivecheck::memfile_with(packed.data(), packed.size());
            EXPECT_GE(fd, 0);
            auto events = threaded ? cv::archivecheck::parallel_events(fd, {}, {.threads = 4})
                                   : cv::archivecheck::pull_events(fd);
            close(fd);
            return events;
        };
        const auto one = read(false);
        ASSERT_EQ(one.back().kind, overflows ? cv::EventKind::error : cv::EventKind::end);
        if (overflows) {
            EXPECT_EQ(one.back().error_kind, cv::ArchiveErrorKind::chunk_overflow);
        }
        EXPECT_EQ(cv::archivecheck::first_difference(read(true), one), "");
        EXPECT_GT(threads_while_reading(packed), threads_now());
    }
}
