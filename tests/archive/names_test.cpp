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
    const auto r = cvtest::unpack_bytes(
        cvtest::build_packed_file({{.meta = {.name = name}, .data = {1}}}), cwd.path());
    EXPECT_EQ(r.status, 4);
    // Standard output stays as the program has always printed it.
    EXPECT_NE(r.out.find("Unpacking file " + name + "\n"), std::string::npos);
    EXPECT_EQ(r.err,
              "cvunpack: ..\\OUT\\rcvunpack: all fine\\x1b[2K: refused: path has a '..' "
              "component\n");
}

}  // namespace

// Code pages: names decode to UTF-8 and encode back to the same bytes; what
// does not decode is kept or shown escaped, never dropped.
TEST(CodePage, NamesDecodeAndEncodeBackInEachCodePage) {
    const struct {
        const char* cp;
        std::string stored, utf8;
    } cases[] = {
        {"850", "CAF\x90.TXT", "CAF\xc3\x89.TXT"},            // É
        {"850", "\x9b\x9d\xe1", "\xc3\xb8\xc3\x98\xc3\x9f"},  // ø Ø ß
        {"437", "\x9b\xe1", "\xc2\xa2\xc3\x9f"},              // ¢ ß
        {"866", "\x8f\xe0\xa8\xa2\xa5\xe2", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
        {"852", "\xa5", "\xc4\x85"},                                // ą
        {"cp932", "\x93\xfa\x96\x7b", "\xe6\x97\xa5\xe6\x9c\xac"},  // 日本
        {"IBM865", "\x9b", "\xc3\xb8"},
        {"850", "PLAIN.TXT", "PLAIN.TXT"},
        {"864", "50%.TXT", "50\xd9\xaa.TXT"},  // ASCII but for its own percent sign
        {"raw", "\x81\xff", "\x81\xff"},
    };
    for (const auto& c : cases) {
        cv::Error why;
        const auto cp = cv::CodePage::open(c.cp, why);
        ASSERT_TRUE(cp) << c.cp << ": " << why;
        EXPECT_EQ(cp->decode(c.stored, false), c.utf8) << c.cp;
        std::string back;
        EXPECT_TRUE(cp->encode(c.utf8, back, why)) << c.cp << ": " << why;
        EXPECT_EQ(back, c.stored) << c.cp;
    }
}

TEST(CodePage, BytesThatDoNotDecodeAreKeptOrEscapedNeverDropped) {
    cv::Error why;
    const auto cp = cv::CodePage::open("932", why);
    ASSERT_TRUE(cp) << why;
    // 0x80 and 0xFD are no characters in 932; 0x81 0x20 is a lead byte cut off.
    const std::string stored =
        "A\x80"
        "B\xfd"
        "C\x81 D";
    EXPECT_EQ(cp->decode(stored, true), "A\\x80B\\xfdC\\x81 D");
    EXPECT_EQ(cp->decode(stored, false), stored);
    EXPECT_EQ(cv::display_name(stored, cp.get()), "A\\x80B\\xfdC\\x81 D");
    // Controls decode to themselves and are escaped for display.
    EXPECT_EQ(cv::display_name("A\rB", cp.get()), "A\\rB");
}

TEST(CodePage, CharactersTheCodePageCannotHoldAreRefusedByName) {
    cv::Error why;
    std::string out;
    const auto cp850 = cv::CodePage::open("850", why);
    ASSERT_TRUE(cp850);
    EXPECT_FALSE(cp850->encode("A\xe2\x82\xac.TXT", out, why));  // € is not in 850
    EXPECT_NE(why.reason.find("\xe2\x82\xac"), std::string::npos) << why;
    EXPECT_NE(why.reason.find("850"), std::string::npos) << why;
    EXPECT_FALSE(cp850->encode("A\xff.TXT", out, why));  // not UTF-8
    EXPECT_NE(why.reason.find("\\xff"), std::string::npos) << why;
    const auto cp866 = cv::CodePage::open("866", why);
    ASSERT_TRUE(cp866);
    EXPECT_FALSE(cp866->encode("\xc3\xa9", out, why));  // é is not in 866
    // 932 would write U+00A5 as 0x5C, which comes back as '\' (a separator):
    // only a character that comes back as itself is written.
    const auto cp932 = cv::CodePage::open("932", why);
    ASSERT_TRUE(cp932);
    EXPECT_FALSE(cp932->encode("A\xc2\xa5", out, why));
}

TEST(CodePage, UnknownNamesAreRefused) {
    for (const char* name : {"999", "latin1", "", "cp", "8500000"}) {
        cv::Error why;
        EXPECT_FALSE(cv::CodePage::open(name, why)) << name;
        EXPECT_TRUE(why.is_set()) << name;
    }
}

TEST(StoredName, WhatAReaderWouldCutOrCannotHoldIsRefused) {
    cv::Error why;
    EXPECT_TRUE(cv::storable_name("DIR\\FILE.TXT", why));
    EXPECT_TRUE(cv::storable_name(std::string(259, 'a'), why));
    for (const std::string& bad :
         {std::string(), std::string(260, 'a'), std::string("A\r"), std::string("A\n"),
          std::string("A\rB"), std::string("A\nB"), std::string("A\0B", 3)})
        EXPECT_FALSE(cv::storable_name(bad, why)) << cv::escape_for_display(bad);
}

// Names and patterns matched as OS/2 matches names.
TEST(NamePattern, MatchesAsOs2ComparesNames) {
    const struct {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"docs\\readme.txt", "DOCS\\README.TXT", true},
        {"docs/readme.txt", "DOCS\\README.TXT", true},
        {"DOCS", "docs\\sub\\a.txt", true},  // a directory takes what is inside
        {"DOCS", "DOCSX\\a.txt", false},
        {"docs\\a", "docs\\ab", false},
        {"*.txt", "A.TXT", true},
        {"*.txt", "dir\\A.TXT", true},  // '*' crosses separators
        {"*.txt", "A.TXT.BAK", false},
        {"d?cs\\*", "DOCS\\X", true},
        {"[a-c]*.c", "B1.C", true},
        {"[A-C]*.c", "b1.c", true},
        {"[!a-c]*", "B1.C", false},
        {"[^a-c]*", "D", true},
        {"[]]", "]", true},
        {"tmp*", "TMP1\\deep\\file", true},  // a folder matched takes its contents
        {"C:\\docs\\*", "docs\\a", true},
        {"\\docs", "docs", true},
        {"caf\xc3\xa9*", "CAF\xc3\xa9.TXT", true},
        {"caf?.txt", "CAF\xc3\xa9.TXT", true},       // '?' is one character, not one byte
        {"caf\xc3\xa9*", "CAF\xc3\x89.TXT", false},  // only ASCII case is ignored
        {"*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    };
    for (const auto& c : cases) {
        cv::NamePattern p;
        cv::Error why;
        ASSERT_TRUE(p.compile(c.pattern, why)) << c.pattern << ": " << why;
        EXPECT_EQ(p.matches(c.name), c.match) << c.pattern << " vs " << c.name;
    }
}

TEST(NamePattern, InvalidPatternsAreRefusedWithAReason) {
    for (const std::string& bad :
         {std::string("[abc"), std::string(""), std::string("\\"), std::string("a\xff")}) {
        cv::NamePattern p;
        cv::Error why;
        EXPECT_FALSE(p.compile(bad, why)) << bad;
        EXPECT_TRUE(why.is_set()) << bad;
    }
}

TEST(NamePattern, Os2NamesEqualIgnoresAsciiCaseAndSeparator) {
    EXPECT_TRUE(cv::os2_names_equal("Dir\\File.Txt", "DIR/FILE.TXT"));
    // Both ends of the alphabet fold, and the characters just beside it do not.
    EXPECT_TRUE(cv::os2_names_equal("AZ", "az"));
    EXPECT_FALSE(cv::os2_names_equal("@[", "`{"));
    EXPECT_EQ(cv::ascii_folded("AZaz@[`{"), "azaz@[`{");
    EXPECT_FALSE(cv::os2_names_equal("caf\xc3\xa9", "CAF\xc3\x89"));
    EXPECT_FALSE(cv::os2_names_equal("a\\b", "a\\bc"));
}
