// The FEA2LIST builder lays lists out as OS/2 does, and the parser takes back
// exactly what lies soundly inside the block it is given: damaged lists yield
// the entries before the damage and a reason, and no input makes it read
// outside the block (each block here is a heap copy of exactly its size, so
// the sanitizer build catches any over-read).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cv/fea2list.h"
#include "support/packbuild.h"

namespace {

using cv::Fea2Item;
using Bytes = std::vector<std::uint8_t>;

// The parse of a block held in a fresh allocation of exactly its size; the
// views point into that allocation, so it lives as long as they do.
struct Parsed : cv::Fea2Parse {
    std::shared_ptr<std::uint8_t[]> block;
};

Parsed parse(const Bytes& block) {
    Parsed r;
    r.block.reset(new std::uint8_t[block.size()]);
    if (!block.empty()) std::memcpy(r.block.get(), block.data(), block.size());
    static_cast<cv::Fea2Parse&>(r) = cv::parse_fea2list(r.block.get(), block.size());
    return r;
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Two EAs: the first at 4 (9 + 3 + 2 = 14 bytes, padded to 16), the second at 20.
const std::vector<Fea2Item> kTwo = {{.flags = 0x80, .name = "ABC", .value = cvtest::to_bytes("xy")},
                                    {.flags = 0, .name = ".T", .value = cvtest::to_bytes("12345")}};

TEST(Fea2List, BuildsTheOs2Layout) {
    const Bytes expected = {36,   0,   0,   0,  // cbList: up to the end of the last value
                            16,   0,   0,   0,  // oNextEntryOffset: 14 bytes rounded up to 16
                            0x80, 3,   2,   0,  // fEA, cbName, cbValue
                            'A',  'B', 'C', 0, 'x', 'y', 0, 0,  // name, NUL, value, padding
                            0,    0,   0,   0,                  // last entry
                            0,    2,   5,   0, '.', 'T', 0, '1', '2', '3', '4', '5'};
    EXPECT_EQ(cv::build_fea2list(kTwo), expected);
    EXPECT_EQ(cv::build_fea2list({}), (Bytes{4, 0, 0, 0}));
}

TEST(Fea2List, ParsesWhatWasBuilt) {
    std::vector<Fea2Item> items = kTwo;
    items.push_back({.flags = 0x40, .name = std::string(255, 'N'), .value = Bytes(65535, 0xEE)});
    items.push_back({.name = "EMPTY"});
    const Bytes list = cv::build_fea2list(items);
    const Parsed p = parse(list);
    ASSERT_TRUE(p.sound()) << p.fault;
    ASSERT_EQ(p.eas.size(), items.size());
    for (std::size_t i = 0; i < items.size(); i++) {
        EXPECT_EQ(p.eas[i].offset % 4, 0u);
        EXPECT_EQ(p.eas[i].flags, items[i].flags);
        EXPECT_EQ(p.eas[i].name, items[i].name);
        EXPECT_EQ(Bytes(p.eas[i].value.begin(), p.eas[i].value.end()), items[i].value);
    }
    EXPECT_TRUE(parse(Bytes{4, 0, 0, 0}).sound());
    EXPECT_TRUE(parse(Bytes{4, 0, 0, 0}).eas.empty());
}

TEST(Fea2List, TypedValuesCarryTypeAndLength) {
    EXPECT_EQ(cv::ea_ascii_value("Hi"), (Bytes{0xFD, 0xFF, 2, 0, 'H', 'i'}));
    const Bytes raw = {1, 2, 3};
    EXPECT_EQ(cv::ea_binary_value(raw), (Bytes{0xFE, 0xFF, 3, 0, 1, 2, 3}));
}

// What the layout cannot hold is said by fea2_item_fits and left out of a
// list, never cut to fit.
TEST(Fea2List, BuilderLeavesOutWhatTheLayoutCannotHold) {
    struct Case {
        cv::Fea2Item item;
        int err;
        const char* reason;
    } cases[] = {
        {{.name = ""}, EINVAL, "an EA without a name"},
        {{.name = std::string("A\0B", 3)}, EINVAL, "an EA name holds a NUL"},
        {{.name = std::string(256, 'N')}, ENAMETOOLONG, "an EA name of 256 bytes, more than 255"},
        {{.name = "V", .value = Bytes(65536)},
         E2BIG,
         "an EA value of 65536 bytes, more than 65535"},
    };
    const cv::Fea2Item fits{.name = std::string(255, 'N'), .value = Bytes(65535)};
    cv::Error why;
    EXPECT_TRUE(cv::fea2_item_fits(fits, why));
    for (const Case& c : cases) {
        EXPECT_FALSE(cv::fea2_item_fits(c.item, why)) << c.reason;
        EXPECT_EQ(why.err, c.err);
        EXPECT_EQ(why.reason, c.reason);
        EXPECT_EQ(cv::build_fea2list({kTwo[0], c.item, kTwo[1]}), cv::build_fea2list(kTwo))
            << c.reason;
    }
}

TEST(Fea2List, DamagedListsGiveTheSoundEntriesAndAReason) {
    const Bytes good = cv::build_fea2list(kTwo);  // entries at 4 and 20, cbList 36
    auto edit = [&](auto change) {
        Bytes b = good;
        change(b);
        return b;
    };
    struct Case {
        const char* what;
        Bytes block;
        std::size_t sound_entries;
        const char* fault;  // nullptr: the list is sound
    } cases[] = {
        {"trailing bytes after the list", edit([](Bytes& b) { b.resize(40, 0xCC); }), 2, nullptr},
        {"entries not aligned",
         edit([](Bytes& b) {  // second entry moved back onto the end of the first
             b.erase(b.begin() + 18, b.begin() + 20);
             put32(b, 4, 14);
             put32(b, 0, 34);
         }),
         2, nullptr},
        {"block shorter than the length word", Bytes{31, 0, 0}, 0, "no room for the list length"},
        {"cbList below 4", edit([](Bytes& b) { put32(b, 0, 3); }), 0, "less than its own"},
        {"cbList past the block, entries inside it", edit([](Bytes& b) { put32(b, 0, 400); }), 2,
         "runs past the block of 36 bytes"},
        {"cbList past the block, second value cut", edit([](Bytes& b) { b.resize(28); }), 1,
         "EA at byte 20: its name and value run past"},
        {"cbList cuts the second header", edit([](Bytes& b) { put32(b, 0, 24); }), 1,
         "EA at byte 20: its header runs past"},
        {"empty name", edit([](Bytes& b) { b[9] = 0; }), 0, "EA at byte 4: it has no name"},
        {"name without its NUL", edit([](Bytes& b) { b[15] = 'D'; }), 0, "does not end in a NUL"},
        {"NUL inside the name", edit([](Bytes& b) { b[13] = 0; }), 0, "its name holds a NUL"},
        {"next offset back into the entry", edit([](Bytes& b) { put32(b, 4, 8); }), 1,
         "(+8) does not start after it"},
        {"next offset one byte short", edit([](Bytes& b) { put32(b, 4, 13); }), 1,
         "does not start after it"},
        {"next offset past the list", edit([](Bytes& b) { put32(b, 4, 0xFFFFFFF0u); }), 1,
         "lies past the end of the list"},
        {"value length past the list", edit([](Bytes& b) { b[26] = 0xFF; }), 1,
         "EA at byte 20: its name and value run past"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Parsed p = parse(c.block);
        EXPECT_EQ(p.eas.size(), c.sound_entries);
        if (c.fault == nullptr) {
            EXPECT_TRUE(p.sound()) << p.fault;
        } else {
            EXPECT_NE(p.fault.find(c.fault), std::string::npos) << p.fault;
        }
        if (!p.eas.empty()) {
            EXPECT_EQ(p.eas[0].name, "ABC");
        }
    }
}

TEST(Fea2List, EveryCutOfAListKeepsOnlyTheEntriesInsideIt) {
    std::vector<Fea2Item> items;
    for (int i = 0; i < 5; i++)
        items.push_back({.name = "EA" + std::to_string(i), .value = Bytes(3 * i + 1, 'v')});
    const Bytes list = cv::build_fea2list(items);
    const Parsed whole = parse(list);
    ASSERT_EQ(whole.eas.size(), items.size());
    for (std::size_t cut = 0; cut < list.size(); cut++) {
        const Bytes part(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(cut));
        std::size_t inside = 0;
        for (const auto& ea : whole.eas)
            if (ea.offset + 9 + ea.name.size() + ea.value.size() <= cut) inside++;
        const Parsed p = parse(part);
        EXPECT_EQ(p.eas.size(), inside) << "cut at " << cut;
        EXPECT_FALSE(p.sound()) << "cut at " << cut;
    }
}

}  // namespace
