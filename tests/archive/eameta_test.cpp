// What text EAs say, the desktop attributes and long names made of them, and
// the sidecar lists that keep refused EAs.
#include "cv/eameta.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cv/fea2list.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The low byte goes first, so 850 (0x0352) is stored as 52 03.
void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// One typed value: a type word, a length word, then the bytes. The length word holds at most
// 65535, so longer data would carry a length that disagrees with its bytes.
Bytes item(std::uint16_t type, const std::string& data) {
    Bytes b;
    put16(b, type);
    put16(b, static_cast<std::uint16_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}
// A multi-valued value: its type, code page 850, the count, then the items.
Bytes multi(std::uint16_t type, std::uint16_t count, const std::vector<Bytes>& items) {
    // The count is written as given, not taken from the items, so a case can claim 9 items while
    // holding one.
    Bytes b;
    put16(b, type);
    put16(b, 850);
    put16(b, count);
    for (const Bytes& i : items) b.insert(b.end(), i.begin(), i.end());
    return b;
}
// The value is taken by copy, so the caller's bytes stay whole for later checks. An n above the
// size would pad with zeros instead of cutting.
Bytes cut(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

// Code page 850 as far as these tests need it.
std::string cp850(std::string_view s) {
    // Only byte 0x82 is translated, and it grows to two bytes in UTF-8; the length limit in the
    // long name test depends on that growth.
    std::string out;
    for (const char c : s) out += c == '\x82' ? std::string("é") : std::string(1, c);
    return out;
}

TEST(EaTexts, TextsOfEachValueType) {
    // Here the item type stands once, after the count, and each item is just a length and its
    // text. That is why it is built by hand: item() would repeat the type in front of every text.
    Bytes mvst;
    put16(mvst, cv::EAT_MVST);
    put16(mvst, 850);
    put16(mvst, 2);
    put16(mvst, cv::EAT_ASCII);
    for (const std::string s : {"one", "two"}) {
        put16(mvst, static_cast<std::uint16_t>(s.size()));
        mvst.insert(mvst.end(), s.begin(), s.end());
    }
    // The binary item in the middle has to be stepped over by its length to reach the third. That
    // one is given an explicit size of 8, since a plain literal would end at its first NUL; the
    // two NULs are stored but must not show in the text.
    const Bytes mvmt = multi(cv::EAT_MVMT, 3,
                             {item(cv::EAT_ASCII, "first"), item(cv::EAT_BINARY, "\x01\x02"),
                              item(cv::EAT_ASCII, std::string("second\0\0", 8))});
    struct Case {
        const char* what;
        Bytes value;
        std::vector<std::string> texts;
    };
    // A text that is not all there is dropped, not shortened. Cutting 3 bytes off the multi-typed
    // value leaves 5 of the 8 its third item declares, so only "first" remains. "abcdef" takes 4 +
    // 6 bytes, and cut to 7 it holds 3 of its 6 letters and gives nothing.
    const std::vector<Case> cases = {
        {"text", item(cv::EAT_ASCII, "Plain Text"), {"Plain Text"}},
        {"text with NULs at its end", item(cv::EAT_ASCII, std::string("x\0", 2)), {"x"}},
        {"binary", item(cv::EAT_BINARY, "abc"), {}},
        {"multi-typed", mvmt, {"first", "second"}},
        {"single-typed", mvst, {"one", "two"}},
        {"multi-typed, cut inside its third item", cut(mvmt, mvmt.size() - 3), {"first"}},
        {"multi-typed, count above its items",
         multi(cv::EAT_MVMT, 9, {item(cv::EAT_ASCII, "a")}),
         {"a"}},
        {"text longer than the value", cut(item(cv::EAT_ASCII, "abcdef"), 7), {}},
        {"one byte", Bytes{0xFD}, {}},
        {"empty", Bytes{}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(cv::ea_texts(c.value), c.texts) << c.what;
}

// The views point into the list, so the caller must keep it in a named variable for as long as it
// uses them. The check is an EXPECT because a gtest ASSERT cannot be used in a function that
// returns a value.
std::vector<cv::Fea2View> views(const Bytes& list) {
    const cv::Fea2Parse p = cv::parse_fea2list(list.data(), list.size());
    EXPECT_TRUE(p.sound()) << p.fault;
    return p.eas;
}

TEST(DesktopAttributes, CommentsTagsAndSubjectInUtf8) {
    const Bytes list = cv::build_fea2list(
        {{.name = ".COMMENTS",
          .value = multi(cv::EAT_MVMT, 2,
                         {item(cv::EAT_ASCII, "R\x82sum\x82"), item(cv::EAT_ASCII, "2nd")})},
         {.name = ".KEYPHRASES",
          .value = multi(cv::EAT_MVMT, 3,
                         {item(cv::EAT_ASCII, "os2"), item(cv::EAT_ASCII, ""),
                          item(cv::EAT_ASCII, "caf\x82")})},
         {.name = ".SUBJECT", .value = item(cv::EAT_ASCII, "old")},
         {.name = ".SUBJECT", .value = item(cv::EAT_ASCII, "Letters")},
         {.name = ".TYPE", .value = item(cv::EAT_ASCII, "Plain Text")}});
    // Several comments are joined by line ends and key phrases by commas, with the empty phrase
    // left out so that no ",," appears. Of the two subjects the later one wins, and .TYPE yields
    // no attribute.
    const auto got = cv::desktop_attributes(views(list), cp850);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"user.xdg.comment", "Résumé\n2nd"},
                       {"user.xdg.tags", "os2,café"},
                       {"user.dublincore.subject", "Letters"}}));
    // A value without any text gives no attribute at all, not an empty one.
    const Bytes binary =
        cv::build_fea2list({{.name = ".SUBJECT", .value = item(cv::EAT_BINARY, "x")}});
    EXPECT_TRUE(cv::desktop_attributes(views(binary), cp850).empty());
}

TEST(LongName, ALinuxNameOrNothing) {
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> name;
    };
    const std::string e300(300, '\x82');
    const std::vector<Case> cases = {
        {"plain", "My Letters", "My Letters"},
        {"code page", "Caf\x82 Menu", "Café Menu"},
        {"slashes", "a/b/c", "a_b_c"},
        {"up to a line end", "First\r\nSecond", "First"},
        {"up to a NUL", std::string("Name\0junk", 9), "Name"},
        {"dot", ".", std::nullopt},
        {"dot dot", "..", std::nullopt},
        {"empty", "", std::nullopt},
        {"too long: cut between characters", e300,
         [] {
             // Each of the 300 bytes becomes two in UTF-8. 127 characters take 254 bytes, and one
             // more would make 256, past the 255 a Linux name may have.
             std::string s;
             for (int i = 0; i < 127; i++) s += "é";
             return s;
         }()},
    };
    for (const Case& c : cases) {
        const Bytes list =
            cv::build_fea2list({{.name = ".LONGNAME", .value = item(cv::EAT_ASCII, c.text)}});
        EXPECT_EQ(cv::long_name(views(list), cp850), c.name) << c.what;
    }
    EXPECT_EQ(cv::long_name({}, cp850), std::nullopt);
}

TEST(LongName, UnusedNameGetsASuffixBeforeTheExtension) {
    // With "a (2).txt" taken as well, the search has to go on to 3.
    const std::set<std::string> taken = {"a.txt", "a (2).txt", ".profile", "noext", "free"};
    const auto is_taken = [&](const std::string& n) { return taken.count(n) > 0; };
    EXPECT_EQ(cv::unused_name("new.txt", is_taken), "new.txt");
    EXPECT_EQ(cv::unused_name("a.txt", is_taken), "a (3).txt");
    // A leading dot does not start an extension, so the suffix follows the whole name.
    EXPECT_EQ(cv::unused_name(".profile", is_taken), ".profile (2)");
    EXPECT_EQ(cv::unused_name("noext", is_taken), "noext (2)");
    // The suffix " (2)" takes 4 bytes, so a full name gives up its last 4: 251 + 4 is 255 again.
    const std::string full(255, 'x');
    const std::string got = cv::unused_name(full, [&](const std::string& n) { return n == full; });
    EXPECT_EQ(got, std::string(251, 'x') + " (2)");
}

TEST(Sidecar, NamesThatNoOs2EntryCanHave) {
    EXPECT_EQ(cv::sidecar_name("ICON.EXE"), "ICON.EXE:EAS");
    EXPECT_EQ(cv::sidecar_owner("ICON.EXE:EAS"), "ICON.EXE");
    EXPECT_EQ(cv::sidecar_owner("ICON.EXE"), std::nullopt);
    // The suffix alone has no owner, and a partial suffix does not count.
    EXPECT_EQ(cv::sidecar_owner(":EAS"), std::nullopt);
    EXPECT_EQ(cv::sidecar_owner("X:EA"), std::nullopt);
}

// The refused EAs go to the sidecar as stored, and come back from it beside
// the EAs the file kept: together they are the entry's EAs again.  When all
// were refused, the sidecar is the block itself.
TEST(Sidecar, RefusedEasComeBackWhole) {
    const std::vector<cv::Fea2Item> all = {
        {.name = "A", .value = item(cv::EAT_ASCII, "a")},
        {.flags = 0x80, .name = ".ICON", .value = item(cv::EAT_BINARY, std::string(5000, 'i'))},
        {.name = "C", .value = item(cv::EAT_ASCII, "c")}};
    const Bytes block = cv::build_fea2list(all);
    const auto eas = views(block);
    // These are positions in eas; 1 is .ICON, whose flag 0x80 must survive the trip.
    const std::vector<std::size_t> refused = {1};
    const Bytes side = cv::sidecar_list(eas, refused);
    EXPECT_EQ(side, cv::build_fea2list({all[1]}));

    // The stale .ICON must give way to the one from the sidecar, so the count stays at 3 rather
    // than growing to 4.
    std::vector<cv::Fea2Item> kept = {
        all[0], all[2], {.name = ".ICON", .value = item(cv::EAT_ASCII, "stale")}};
    cv::Error fault;
    std::vector<std::string> taken;
    ASSERT_TRUE(cv::add_sidecar(kept, side, fault, taken)) << fault.reason;
    EXPECT_TRUE(taken.empty());
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[2].name, ".ICON");
    EXPECT_EQ(kept[2].flags, 0x80);
    EXPECT_EQ(kept[2].value, all[1].value);

    const std::vector<std::size_t> every = {0, 1, 2};
    EXPECT_EQ(cv::sidecar_list(eas, every), block);

    // A sidecar one byte short is refused with a reason, and the list it was to be added to keeps
    // its single EA.
    std::vector<cv::Fea2Item> untouched = {all[0]};
    EXPECT_FALSE(cv::add_sidecar(untouched, cut(side, side.size() - 1), fault, taken));
    EXPECT_TRUE(fault.is_set());
    EXPECT_EQ(untouched.size(), 1u);
}

}  // namespace
