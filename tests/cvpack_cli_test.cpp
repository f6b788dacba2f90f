// cvpack's command line: help, version, usage errors and their status, the
// progress line, and the install rule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "cvpack/progress.h"
#include "support/testutil.h"

using cvtest::run_cvpack;
using cvtest::TempDir;

namespace {

// Runs the top-level help and each subcommand's help, then the version. Standard error must stay
// empty for help, so the usage text counts only if it arrives on standard output.
TEST(CvpackCli, HelpAndVersionSucceedOnStandardOutput) {
    TempDir cwd;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                                 {"create", "--help"},
                                                 {"list", "--help"},
                                                 {"test", "--help"},
                                                 {"extract", "--help"}}) {
        const auto r = run_cvpack(args, cwd.path());
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_NE(r.out.find("Usage: cvpack"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    const auto r = run_cvpack({"--version"}, cwd.path());
    EXPECT_EQ(r.status, 0);
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test.
    EXPECT_EQ(r.out.rfind("cvpack ", 0), 0u) << r.out;
}

// Each row pairs arguments with a fragment that the error message must contain. No row creates
// a.cvp or x, so a complaint merely about a missing file would not satisfy the option rows.
TEST(CvpackCli, UsageErrorsEndWithStatus1AndSayWhy) {
    TempDir cwd;
    const struct {
        std::vector<std::string> args;
        const char* said;
    } cases[] = {
        {{}, "subcommand"},
        {{"frobnicate"}, "frobnicate"},
        {{"list"}, "ARCHIVE"},
        {{"create", "a.cvp"}, "PATH"},
        {{"create", "-j", "0", "a.cvp", "x"}, "jobs"},
        {{"create", "--chunk-size", "1000001", "a.cvp", "x"}, "chunk-size"},
        {{"extract", "--max-size", "-5", "a.cvp"}, "max-size"},
        {{"extract", "-o", "-n", "a.cvp"}, "overwrite"},
        {{"list", "-O", "999", "a.cvp"}, "999"},
        {{"list", "-O", "latin1", "a.cvp"}, "latin1"},
        {{"test", "--bogus", "a.cvp"}, "bogus"},
    };
    for (const auto& c : cases) {
        const auto r = run_cvpack(c.args, cwd.path());
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("cvpack: ", 0), 0u) << r.err;
        // The rows share one folder, so a file left by any rejected command fails this check for
        // the later rows too.
        EXPECT_TRUE(cvtest::list_tree(cwd.path()).empty());
    }
}

TEST(Progress, LineShowsBytesRateAndTimeLeft) {
    // 12.3 of 45.6 MB is 26.97%, shown as 26 because the percentage is cut, not rounded. The
    // remaining 33.3 MB at 12.3 MB/s takes about 2.7 s, shown as 0:03.
    EXPECT_EQ(cvpack::format_progress(12'300'000, 45'600'000, 1.0),
              "12.3 MB of 45.6 MB (26%), 12.3 MB/s, 0:03 left");
    // A total of 0 means the size is unknown, so the percentage and the time left are dropped.
    EXPECT_EQ(cvpack::format_progress(5'000'000, 0, 2.0), "5.0 MB, 2.5 MB/s");
    // 4600 MB remain at 1 MB/s: 4600 s is 1:16:40, so an hours field appears.
    EXPECT_EQ(cvpack::format_progress(1'000'000, 4'601'000'000, 1.0),
              "1.0 MB of 4601.0 MB (0%), 1.0 MB/s, 1:16:40 left");
    // Once everything is done, the time left is omitted.
    EXPECT_EQ(cvpack::format_progress(10, 10, 1.0), "0.0 MB of 0.0 MB (100%), 0.0 MB/s");
    // With no time elapsed there is no rate to compute, so only the amounts and percentage remain.
    EXPECT_EQ(cvpack::format_progress(0, 10, 0.0), "0.0 MB of 0.0 MB (0%)");
}

// make install DESTDIR=... puts both programs, their manual pages, the
// completions, the magic fragment and the MIME type under the prefix inside
// DESTDIR.
TEST(Install, HonoursPrefixAndDestdir) {
    TempDir dest;
    // The shell sets DESTDIR for this one command, and the install puts it in front of the
    // absolute prefix. Output is discarded, so only the exit status reports a failure.
    const std::string cmd = "DESTDIR='" + dest.path() +
                            "' cmake --install '" CV_BINARY_DIR
                            "' --prefix /opt/cv >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (const char* file :
         {"/opt/cv/bin/cvpack", "/opt/cv/bin/cvunpack", "/opt/cv/share/man/man1/cvpack.1",
          "/opt/cv/share/man/man1/cvunpack.1", "/opt/cv/share/bash-completion/completions/cvpack",
          "/opt/cv/share/bash-completion/completions/cvunpack",
          "/opt/cv/share/cvunpack/cvunpack.magic", "/opt/cv/share/mime/packages/cvunpack.xml"}) {
        struct stat st;
        EXPECT_EQ(stat((dest.path() + file).c_str(), &st), 0) << file;
        EXPECT_GT(st.st_size, 0) << file;
    }
}

}  // namespace
