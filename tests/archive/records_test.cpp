// The records kept beside the EAs: the attribute word in both of Samba's
// forms, which names the records take, and how a file's word is read.
#include "cv/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Bytes written out in hex, for records as getfattr -e hex shows them.
std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

TEST(DosAttrib, TextFormAndBothFormsReadBack) {
    EXPECT_EQ(cv::dosattrib_text(0x21), std::string("0x21\0", 5));
    EXPECT_EQ(cv::dosattrib_text(0), std::string("0x0\0", 4));
    EXPECT_EQ(cv::dosattrib_text(0xDEADBEEF), std::string("0xdeadbeef\0", 11));
    struct Case {
        const char* what;
        std::string value;
        std::optional<std::uint32_t> attr;
    };
    const std::vector<Case> cases = {
        {"our text", std::string("0x21\0", 5), 0x21},
        {"text without its NUL", "0x21", 0x21},
        {"upper-case hex", "0XfF", 0xFF},
        {"text, then bytes no record holds", std::string("0x20\0\x03\x00\x04", 8), 0x20},
        {"nine digits", "0x123456789", {}},
        {"no digits", "0x", {}},
        {"no 0x", "21", {}},
        {"not hex", "0x2g", {}},
        {"empty", "", {}},
        // What smbd 4.17 wrote on 127.0.0.1 after smbclient's setmode: +rh
        // on a new file, +a on another, +s on a folder (getfattr -e hex).
        {"smbd, version 5, +rh", unhex("00000500050000001100000023000000177f87a75694dd01"), 0x23},
        {"smbd, version 5, +a", unhex("0000050005000000110000002000000087fc87a75694dd01"), 0x20},
        {"smbd, version 5, folder +s", unhex("00000500050000001100000014000000ca4a88a75694dd01"),
         0x14},
        // Version 3 (with the text before it, as older releases wrote it)
        // and version 4, laid out the same way.
        {"version 3 after its text",
         std::string("0x21\0\0", 6) + unhex("030003000000") + unhex("0100000003000000") +
             std::string(40, '\0'),
         0x03},
        {"version 4", unhex("000004000400000001000000220000000000000000000000000000000000000000"),
         0x22},
        {"attributes not marked valid: the text counts",
         std::string("0x1\0", 4) + unhex("0500050010000000200000000000000000000000"), 0x1},
        {"version 2 is not read", unhex("0000020002000000010000002000000000000000"), {}},
        {"versions that differ", unhex("0000050004000000010000002000000000000000"), {}},
        {"cut inside the record", unhex("00000500050000000100"), {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cv::parse_dosattrib(c.value), c.attr) << c.what;
    }
    EXPECT_EQ(cv::parse_old_attr("0x00000021"), 0x21u);
    EXPECT_EQ(cv::parse_old_attr("0x21"), std::nullopt);
}

// The read-only bit of a file comes from its record or its permissions,
// whichever says so; a folder's, once kept, from its record alone.
TEST(DosAttrib, TheWordOfAFileOnDisk) {
    struct Case {
        std::optional<std::uint32_t> kept;
        bool directory, no_write;
        std::uint32_t word;
    } cases[] = {
        {0x21, false, false, 0x21},  // Samba keeps read-only in the record alone
        {0x20, false, true, 0x21},   // and a file without write permission is read-only
        {{}, false, true, 0x01},    {{}, false, false, 0x00},   {0x10 | 0x01, true, false, 0x11},
        {0x00, true, true, 0x10},  // a folder's permissions say nothing once a record keeps it
        {{}, true, true, 0x11},     {0x10, false, false, 0x00},  // the directory bit says what the
                                                                 // entry is
    };
    for (const Case& c : cases)
        EXPECT_EQ(cv::attribute_word(c.kept, c.directory, c.no_write), c.word)
            << (c.kept ? *c.kept : 99) << " " << c.directory << c.no_write;
}

TEST(Records, EaNamesTakenByOurRecords) {
    for (const char* taken : {"DOSATTRIB", "cvunpack.attr", "cvunpack.eaflags", "cvunpack.name"})
        EXPECT_TRUE(cv::is_record_name(taken)) << taken;
    for (const char* free :
         {"dosattrib", ".LONGNAME", "cvunpack", "cvunpack.names", "user.DOSATTRIB"})
        EXPECT_FALSE(cv::is_record_name(free)) << free;
}

}  // namespace
