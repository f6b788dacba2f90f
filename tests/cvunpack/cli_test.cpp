// The program's conversation with its user: title, usage, the closing line,
// the exit statuses, and that diagnostics never reach standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "cvunpack/cvunpack.h"
#include "support/testutil.h"

using cvtest::Bytes;
using cvtest::TempDir;
using cvtest::with_title;
using Lines = std::vector<std::string>;

namespace {

const Lines kUsage = {"To use Corvane Unpacker:", "cvunpack <filename>",
                      "where <filename> is the packed file to unpack"};

}  // namespace

TEST(Cli, NoArgumentShowsTitleAndUsageAndEndsWithStatus1) {
    TempDir cwd;
    const auto r = cvtest::run_cvunpack({}, cwd.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out_lines(), with_title(kUsage));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(cvtest::list_tree(cwd.path()).empty());
}

TEST(Cli, UnopenablePackedFileShowsUsageOnlyAndEndsWithStatus2) {
    TempDir cwd;
    for (const std::string& path :
         {std::string("missing.cvp"), cwd.path(), std::string(5000, 'x')}) {
        const auto r = cvtest::run_cvunpack({path}, cwd.path());
        EXPECT_EQ(r.status, 2) << path.substr(0, 40);
        EXPECT_EQ(r.out_lines(), with_title(kUsage));
        EXPECT_EQ(r.out.find("bad filename"), std::string::npos);
        EXPECT_NE(r.err.find("cannot open"), std::string::npos);
    }
}

TEST(Cli, EmptyPackedFileIsDoneWithStatus0) {
    TempDir cwd;
    const auto r = cvtest::unpack_bytes({}, cwd.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out_lines(), with_title({"Corvane Unpacker Done"}));
    EXPECT_EQ(r.err, "");
}

TEST(Cli, OnlyTheFirstArgumentIsUsed) {
    TempDir cwd, src;
    cvtest::write_file(
        src / "one.cvp",
        cvtest::build_packed_file({{.meta = {.name = "ONE.TXT"}, .data = cvtest::to_bytes("1")}}));
    const auto r = cvtest::run_cvunpack({src / "one.cvp", "no-such-file", "x"}, cwd.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out_lines(), with_title({"Unpacking file ONE.TXT", "Corvane Unpacker Done"}));
}

TEST(Cli, DirectoryWithEasThenFileShowsExactlyTheseLines) {
    TempDir cwd;
    // The EA content does not matter to the lines shown.
    const cvtest::Bytes eas = {12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const auto packed = cvtest::build_packed_file(
        {{.meta = {.name = "DIR", .is_directory = true}, .raw_eas = eas},
         {.meta = {.name = "DIR\\F.TXT"}, .data = cvtest::to_bytes("hello")}});
    const auto r = cvtest::unpack_bytes(packed, cwd.path());
    EXPECT_EQ(r.out_lines(), with_title({"Creating Directory DIR", "Unpacking EAs",
                                         "Unpacking file DIR\\F.TXT", "Corvane Unpacker Done"}));
}

TEST(SilentPrintf, WritesNothingAndReturnsZero) {
    testing::internal::CaptureStdout();
    // Plain text with a newline is what a compiler would turn into puts.
    const int a = cv::printf("unpackit: tsize == 0 error\n");
    const int b = cv::printf("unpackit: tsize = %d\n", 42);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
}

namespace {

// Runs cvunpack in cwd with standard output and standard error both going to
// one place: a file, or a terminal (a pseudo-terminal read from its master
// side); what arrived there, CR LF made LF.
std::string run_to_one_place(const std::string& packed, const std::string& cwd, bool terminal) {
    int target = -1, master = -1;
    cvtest::TempDir logs;
    const std::string log = logs / "both";
    if (terminal) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no terminal";
        target = open(ptsname(master), O_RDWR | O_NOCTTY);
    } else {
        target = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (target < 0) return "cannot open the target";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(target, 1);
        dup2(target, 2);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execl(CVUNPACK_BIN, CVUNPACK_BIN, packed.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(target);
    std::string got;
    if (terminal) {
        char buf[4096];
        for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) got.append(buf, n);
        close(master);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!terminal) got = cvtest::read_text(log);
    std::string lf;
    for (char c : got)
        if (c != '\r') lf += c;
    return lf;
}

}  // namespace

// Off a terminal, standard output is written in blocks; still, where it and
// standard error go to one file or one terminal, every line comes in the
// order things happened.
TEST(Cli, OutputAndErrorsInterleaveInOneFileOrTerminal) {
    const Bytes fine = cvtest::to_bytes("fine");
    const auto packed = cvtest::build_packed_file({{.meta = {.name = "A.TXT"}, .data = fine},
                                                   {.meta = {.name = "..\\EVIL.TXT"}, .data = fine},
                                                   {.meta = {.name = "C:\\B.TXT"}, .data = fine},
                                                   {.meta = {.name = "D.TXT"}, .data = fine}});
    TempDir src;
    cvtest::write_file(src / "t.cvp", packed);
    const std::string want =
        "Corvane Unpacker Version 1.1F \n"
        "Copyright (c) Corvane; this edition unpacks on Linux \n"
        "Unpacking file A.TXT\n"
        "Unpacking file ..\\EVIL.TXT\n"
        "cvunpack: ..\\EVIL.TXT: refused: path has a '..' component\n"
        "Unpacking file C:\\B.TXT\n"
        "cvunpack: C:\\B.TXT: removed leading drive letter; unpacking as B.TXT\n"
        "Unpacking file D.TXT\n"
        "Corvane Unpacker Done\n";
    for (const bool terminal : {false, true}) {
        TempDir cwd;
        EXPECT_EQ(run_to_one_place(src / "t.cvp", cwd.path(), terminal), want)
            << (terminal ? "terminal" : "file");
    }
}
