// A file that replaces another replaces it only when it is complete and
// sound: a damaged entry, a full disk or a signal leaves the old file byte
// for byte, in both programs.  Where nothing stood, a file that cannot be
// written whole, or whose run a signal ends, is removed; a damaged one keeps
// what it has.  No temporary file remains after any of these.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "support/testutil.h"

using cvtest::Bytes;
using cvtest::Sandbox;
using Lines = std::vector<std::string>;

namespace {

const Bytes kOld = cvtest::to_bytes("the old file, which must survive\n");
// abcabcabc as a stream: nine bytes, for a chunk that claims twenty.
const Bytes kAbcStream = {0x00, 0x06, 0xC2, 0x88, 0x19, 0xAB, 0x0B, 0x01, 0xFF};

enum class Cause { damaged, full_disk, signal };
enum class Program { cvunpack, cvpack };

std::vector<std::string> args_for(Program p, const std::string& archive) {
    if (p == Program::cvunpack) return {archive};
    return {"extract", "-q", "-j", "1", archive};
}
std::string binary(Program p) {
    return p == Program::cvunpack ? CVUNPACK_BIN : CVPACK_BIN;
}

bool is_temporary(const std::string& name) {
    return name.find(".cvunpack-") != std::string::npos;
}

// Two megabytes of stored chunks: F.DAT, then NEXT.TXT.
Bytes big_archive() {
    return cvtest::build_packed_file(
        {{.meta = {.name = "F.DAT"}, .data = cvtest::noise(2000000, 3)},
         {.meta = {.name = "NEXT.TXT"}, .data = cvtest::to_bytes("next")}},
        {.chunk_size = 262144, .compress = false});
}

struct Outcome {
    int status = -1;
    std::string err;
};

Outcome run(Program program, Cause cause, const Sandbox& box) {
    if (cause == Cause::damaged) {
        const Bytes packed = cvtest::concat(
            cvtest::file_with_chunks("F.DAT", 20, {{20, kAbcStream}}),
            cvtest::build_packed_file({{.meta = {.name = "NEXT.TXT"}, .data = {'n'}}}));
        cvtest::write_file(box.input, packed);
        const auto r = cvtest::run_program(binary(program), args_for(program, box.input), box.work);
        return {r.status, r.err};
    }
    const Bytes packed = big_archive();
    if (cause == Cause::full_disk) {
        cvtest::write_file(box.input, packed);
        // A file-size limit of 1 MiB stands for a disk that fills up: every
        // write past it fails (EFBIG), as on a full disk (ENOSPC).
        std::string command = "cd '" + box.work + "' && trap '' XFSZ && ulimit -f 1024 && exec '" +
                              binary(program) + "'";
        for (const auto& a : args_for(program, box.input)) command += " '" + a + "'";
        const auto r = cvtest::sh(command);
        return {r.status, r.out};
    }
    const std::string fifo = box.top / "pipe.cvp";
    cvtest::FifoRun fr(fifo, binary(program), args_for(program, fifo), box.work, box.top / "out",
                       box.top / "err");
    // The header and a few chunks: the file is made and being written.
    fr.send(Bytes(packed.begin(), packed.begin() + 700000));
    const std::string canonical = std::filesystem::weakly_canonical(box.work);
    const std::string held = fr.wait_for_descriptor([&](const std::string& p) {
        return p.rfind(canonical + "/", 0) == 0 && (is_temporary(p) || p == canonical + "/F.DAT");
    });
    EXPECT_NE(held, "") << "the program never opened its output";
    fr.signal(SIGINT);
    return {fr.finish(), fr.err()};
}

}  // namespace

TEST(SafeWrites, TheOldFileStaysAndNoTemporaryFileRemains) {
    for (const Program program : {Program::cvunpack, Program::cvpack})
        for (const Cause cause : {Cause::damaged, Cause::full_disk, Cause::signal})
            for (const bool existing : {true, false}) {
                SCOPED_TRACE((program == Program::cvunpack ? "cvunpack, " : "cvpack extract, ") +
                             std::string(cause == Cause::damaged     ? "damaged"
                                         : cause == Cause::full_disk ? "full disk"
                                                                     : "SIGINT") +
                             (existing ? ", replacing a file" : ", nothing there"));
                Sandbox box;
                if (existing) cvtest::write_file(box.work + "/F.DAT", kOld);
                const Outcome r = run(program, cause, box);
                const int status = cause == Cause::signal ? 128 + SIGINT : 4;
                EXPECT_EQ(r.status, status) << r.err;
                const Lines tree = cvtest::list_tree(box.work);
                for (const std::string& name : tree) EXPECT_FALSE(is_temporary(name)) << name;
                if (existing) {
                    EXPECT_EQ(cvtest::read_file(box.work + "/F.DAT"), kOld);
                } else if (cause == Cause::damaged) {
                    // What it has, holes where the stream fell short.
                    Bytes expected = cvtest::to_bytes("abcabcabc");
                    expected.resize(20, 0);
                    EXPECT_EQ(cvtest::read_file(box.work + "/F.DAT"), expected);
                } else {
                    EXPECT_FALSE(cvtest::exists(box.work + "/F.DAT"));
                }
                // The run goes on after a damaged or unwritable entry.
                if (cause != Cause::signal) {
                    EXPECT_TRUE(cvtest::exists(box.work + "/NEXT.TXT"));
                }
                EXPECT_TRUE(box.outside_untouched({"pipe.cvp", "out", "err"}));
            }
}
