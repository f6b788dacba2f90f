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

TEST(CvpackCli, HelpAndVersionSucceedOnStandardOutput) {
    TempDir cwd;
    // The first element spells out its type because the loop deduces the list's element type from
    // it. The bare braced lists after it then convert to the same vector type.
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
    // rfind with a start of 0 can match at the very beginning only, so this is a prefix test: a
    // later match gives npos, not 0.
    EXPECT_EQ(r.out.rfind("cvpack ", 0), 0u) << r.out;
}

TEST(CvpackCli, UsageErrorsEndWithStatus1AndSayWhy) {
    TempDir cwd;
    // said is text the message must hold, which ties each failure to its cause. No case creates
    // a.cvp, so status 1 alone could also come from the absent archive.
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
        {{"extract", "--for-share", "--xdg", "a.cvp"}, "--for-share"},
        {{"extract", "--for-share", "--ea=os2", "a.cvp"}, "--ea=os2"},
        {{"list", "-O", "999", "a.cvp"}, "999"},
        {{"list", "-O", "latin1", "a.cvp"}, "latin1"},
        {{"test", "--bogus", "a.cvp"}, "bogus"},
    };
    for (const auto& c : cases) {
        const auto r = run_cvpack(c.args, cwd.path());
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("cvpack: ", 0), 0u) << r.err;
        // The cases share one directory, so a file left behind by one run would also fail the
        // cases after it.
        EXPECT_TRUE(cvtest::list_tree(cwd.path()).empty());
    }
}

TEST(Progress, LineShowsBytesRateAndTimeLeft) {
    // The percentage is cut, not rounded: 12.3 of 45.6 is 26.97%, shown as 26. The 33.3 MB left at
    // 12.3 MB/s take 2.7 s, shown as 0:03.
    EXPECT_EQ(cvpack::format_progress(12'300'000, 45'600'000, 1.0),
              "12.3 MB of 45.6 MB (26%), 12.3 MB/s, 0:03 left");
    // A total of 0 drops the share and the time left, while the rate stays: 5.0 MB in 2 s.
    EXPECT_EQ(cvpack::format_progress(5'000'000, 0, 2.0), "5.0 MB, 2.5 MB/s");
    // Sizes stay in MB even in the thousands. 4600 MB left at 1 MB/s is 4600 s, which needs an
    // hours field.
    EXPECT_EQ(cvpack::format_progress(1'000'000, 4'601'000'000, 1.0),
              "1.0 MB of 4601.0 MB (0%), 1.0 MB/s, 1:16:40 left");
    // When done equals total, no time left is shown.
    EXPECT_EQ(cvpack::format_progress(10, 10, 1.0), "0.0 MB of 0.0 MB (100%), 0.0 MB/s");
    // With no time elapsed there is no rate to divide by, so both rate and time left are omitted.
    EXPECT_EQ(cvpack::format_progress(0, 10, 0.0), "0.0 MB of 0.0 MB (0%)");
}

// Completion in bash and fish, run as the shells run it: values of --ea,
// packed files (and folders) for ARCHIVE, members of ARCHIVE for the
// names, also where they hold a space.  zsh's must at least parse.
TEST(Completion, OffersValuesArchivesAndMembers) {
    TempDir d;
    ASSERT_EQ(mkdir((d / "sub").c_str(), 0755), 0);
    cvtest::write_file(d / "sub/my file.txt", {1});
    // A plain file that is no archive: it must not turn up among the offers for ARCHIVE.
    cvtest::write_file(d / "other.txt", {2});
    ASSERT_EQ(run_cvpack({"create", "my arch.cvp", "sub"}, d.path()).status, 0);
    // The lone _ becomes $0, so the program and the case's words form "$@". For list '' that makes
    // three words and COMP_CWORD 2, the index of the empty last word.
    const std::string bash = "cd '" + d.path() +
                             "' && bash -c 'source " CV_SOURCE_DIR
                             "/completion/cvpack.bash; COMP_WORDS=(\"$@\"); "
                             "COMP_CWORD=$(($#-1)); _cvpack; printf \"%s\\n\" "
                             "\"${COMPREPLY[@]}\"' _ '" CVPACK_BIN "' ";
    // The build directory leads PATH so that a plain cvpack resolves there. fish prints a
    // description after a tab, which cut removes.
    const std::string fish = "cd '" + d.path() +
                             "' && PATH='" CV_BINARY_DIR "':$PATH fish -c 'source " CV_SOURCE_DIR
                             "/completion/cvpack.fish; complete -C \"$argv\" | cut -f1' ";
    const struct {
        std::string bash;  // the words bash gets, the last one being completed
        std::string fish;  // the same line for fish
        // The two differ by shell: bash treats = as a word of its own and gets the bare value,
        // while fish gets the whole --ea=none. bash also needs the space escaped.
        std::string bash_offers, fish_offers;
    } cases[] = {
        {"extract --ea ''", "cvpack extract --ea ", "none\nos2\nuser\n", "none\nos2\nuser\n"},
        {"extract --ea = ''", "cvpack extract --ea=", "none\nos2\nuser\n",
         "--ea=none\n--ea=os2\n--ea=user\n"},
        {"list ''", "cvpack list ", "my arch.cvp\nsub\n", "my arch.cvp\nsub/\n"},
        {"extract -d x 'my arch.cvp' sub/m", "cvpack extract -d x \"my arch.cvp\" sub/m",
         "sub/my\\ file.txt\n", "sub/my file.txt\n"},
        {"mount --ea ''", "cvpack mount --ea ", "os2\nuser\n", "os2\nuser\n"},
        {"unmount ''", "cvpack unmount ", "sub\n", "sub/\n"},
        {"''", "cvpack ",
         "--help\n--"
         "version\nconvert\ncreate\nextract\nicons\nlist\nmanifest\nmount\ntest\nunmount\n",
         "convert\ncreate\nextract\nicons\nlist\nmanifest\nmount\ntest\nunmount\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bash);
        // Sorting makes the order of the offers irrelevant, so the expected strings must be
        // written in sorted order.
        EXPECT_EQ(cvtest::sh(bash + c.bash + " | sort").out, c.bash_offers);
        // The line goes to fish as one single-quoted argument, so a case may use double quotes
        // inside it but not single ones.
        EXPECT_EQ(cvtest::sh(fish + "'" + c.fish + "' | sort").out, c.fish_offers);
    }
    EXPECT_EQ(cvtest::sh("zsh -n " CV_SOURCE_DIR "/completion/_cvpack").status, 0);
}

// make install DESTDIR=... puts both programs, their manual pages, the
// completions, the magic fragment and the MIME type under the prefix inside
// DESTDIR.
TEST(Install, HonoursPrefixAndDestdir) {
    TempDir dest;
    // DESTDIR is put in front of the absolute prefix, so the files land in the temporary directory
    // under opt/cv and not in the real /opt.
    const std::string cmd = "DESTDIR='" + dest.path() +
                            "' cmake --install '" CV_BINARY_DIR
                            "' --prefix /opt/cv >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (const char* file :
         {"/opt/cv/bin/cvpack", "/opt/cv/bin/cvunpack", "/opt/cv/share/man/man1/cvpack.1",
          "/opt/cv/share/man/man1/cvunpack.1", "/opt/cv/share/bash-completion/completions/cvpack",
          "/opt/cv/share/bash-completion/completions/cvunpack",
          "/opt/cv/share/zsh/site-functions/_cvpack",
          "/opt/cv/share/fish/vendor_completions.d/cvpack.fish",
          "/opt/cv/share/cvunpack/cvunpack.magic", "/opt/cv/share/mime/packages/cvunpack.xml"}) {
        struct stat st;
        EXPECT_EQ(stat((dest.path() + file).c_str(), &st), 0) << file;
        EXPECT_GT(st.st_size, 0) << file;
    }
}

}  // namespace
