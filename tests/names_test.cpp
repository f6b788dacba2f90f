// Names from a packed file reach standard error with everything that could
// act on a terminal written out; standard output keeps the original lines.
#include "cv/names.h"

#include <gtest/gtest.h>

#include "support/testutil.h"

namespace {

TEST(EscapeForDisplay, ControlsAndStrayBytesAreWrittenOut) {
    const struct {
        std::string in, shown;
    } cases[] = {
        {"PLAIN.TXT", "PLAIN.TXT"},
        {"DOCS\\A B.TXT", "DOCS\\A B.TXT"},
        {"a\rFAKE LINE", "a\\rFAKE LINE"},
        {"a\nb\tc", "a\\nb\\tc"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x81", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x81"},
        {"C1 \xc2\x9b"
         "31m",
         "C1 \\xc2\\x9b31m"},                    // CSI as UTF-8
        {"cp850 \x81\x9b", "cp850 \\x81\\x9b"},  // bytes of another code page
        {"cut \xe2\x82", "cut \\xe2\\x82"},      // a sequence cut short
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
    };
    for (const auto& c : cases) EXPECT_EQ(cv::escape_for_display(c.in), c.shown) << c.shown;
}

TEST(EscapeForDisplay, NamesOnStandardErrorCannotRewriteTheTerminal) {
    cvtest::TempDir cwd;
    const std::string name = "..\\OUT\rcvunpack: all fine\x1b[2K";
    const auto r =
        cvtest::unpack_bytes(cvtest::build_packed_file({{.name = name, .data = {1}}}), cwd.path());
    EXPECT_EQ(r.status, 4);
    // Standard output stays as the program has always printed it.
    EXPECT_NE(r.out.find("Unpacking file " + name + "\n"), std::string::npos);
    EXPECT_EQ(r.err,
              "cvunpack: ..\\OUT\\rcvunpack: all fine\\x1b[2K: refused: path has a '..' "
              "component\n");
}

}  // namespace
