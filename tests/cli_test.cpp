// The program's conversation with its user: title, usage, the closing line,
// the exit statuses, and that diagnostics never reach standard output.
#include <gtest/gtest.h>

#include "cvunpack/cvunpack.h"
#include "support/testutil.h"

using cvtest::TempDir;
using cvtest::with_title;
using Lines = std::vector<std::string>;

namespace {

// The tests compare the whole of standard output with these lines after the title, so an extra,
// missing or reordered line fails them.
const Lines kUsage = {"To use Corvane Unpacker:", "cvunpack <filename>",
                      "where <filename> is the packed file to unpack"};

}  // namespace

TEST(Cli, NoArgumentShowsTitleAndUsageAndEndsWithStatus1) {
    TempDir cwd;
    const auto r = cvtest::run_cvunpack({}, cwd.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out_lines(), with_title(kUsage));
    EXPECT_EQ(r.err, "");
    // The run's working folder is still empty, so asking for usage creates nothing.
    EXPECT_TRUE(cvtest::list_tree(cwd.path()).empty());
}

TEST(Cli, UnopenablePackedFileShowsUsageOnlyAndEndsWithStatus2) {
    TempDir cwd;
    // On Linux a directory can be opened for reading, so a successful open alone must not count as
    // a packed file. The 5000-character name exceeds the system's path limit of 4096 bytes.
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
    // Zero bytes are a valid packed file with no entries, so the closing line directly follows the
    // title.
    const auto r = cvtest::unpack_bytes({}, cwd.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out_lines(), with_title({"Corvane Unpacker Done"}));
    EXPECT_EQ(r.err, "");
}

TEST(Cli, OnlyTheFirstArgumentIsUsed) {
    TempDir cwd, src;
    cvtest::write_file(src / "one.cvp", cvtest::build_packed_file(
                                            {{.name = "ONE.TXT", .data = cvtest::to_bytes("1")}}));
    // Trying to open no-such-file would end with status 2, as a missing file does above.
    const auto r = cvtest::run_cvunpack({src / "one.cvp", "no-such-file", "x"}, cwd.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out_lines(), with_title({"Unpacking file ONE.TXT", "Corvane Unpacker Done"}));
}

TEST(Cli, DirectoryWithEasThenFileShowsExactlyTheseLines) {
    TempDir cwd;
    // The EA content does not matter to the lines shown.
    const cvtest::Bytes eas = {12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const auto packed =
        cvtest::build_packed_file({{.name = "DIR", .directory = true, .eas = eas},
                                   {.name = "DIR\\F.TXT", .data = cvtest::to_bytes("hello")}});
    const auto r = cvtest::unpack_bytes(packed, cwd.path());
    // The EA line follows the directory that carries the block, and names keep their stored
    // backslash.
    EXPECT_EQ(r.out_lines(), with_title({"Creating Directory DIR", "Unpacking EAs",
                                         "Unpacking file DIR\\F.TXT", "Corvane Unpacker Done"}));
}

TEST(SilentPrintf, WritesNothingAndReturnsZero) {
    // The capture redirects the descriptor itself, so output through puts would be caught too.
    testing::internal::CaptureStdout();
    // Plain text with a newline is what a compiler would turn into puts.
    const int a = cv::printf("unpackit: tsize == 0 error\n");
    const int b = cv::printf("unpackit: tsize = %d\n", 42);
    // Reading the capture also ends it. The return values are checked afterwards, so that a
    // failure message is not swallowed. The standard printf would have returned 27 and 21, the
    // characters written.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
}
