// EA values decoded by type: texts from the code page, lists item by item,
// icons through the icon decoder, binary types with their size, and what is
// damaged said without losing what came before it.
#include "cv/eavalue.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cv/describe.h"
#include "support/iconbuild.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::string_literals;

Bytes word(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}
Bytes raw(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
// A length-preceded value without its type word, and with it.
Bytes body(const Bytes& data) {
    return cat({word(static_cast<std::uint16_t>(data.size())), data});
}
Bytes typed(std::uint16_t type, const Bytes& data) {
    return cat({word(type), body(data)});
}
Bytes text(const std::string& s) {
    return typed(cv::EAT_ASCII, raw(s));
}
// A multi-valued, multi-typed list: code page, count, then the items, each
// its own typed value.
Bytes mvmt(std::uint16_t codepage, std::uint16_t count, std::initializer_list<Bytes> items) {
    return cat({word(cv::EAT_MVMT), word(codepage), word(count), cat(items)});
}

// Two texts, the second claiming 5 bytes and holding 1.
Bytes cut_items() {
    return mvmt(0, 2, {text("a"), cat({word(cv::EAT_ASCII), word(5), raw("b")})});
}

const cv::CodePage& cp850() {
    static const auto cp = [] {
        cv::Error why;
        return cv::CodePage::open("850", why);
    }();
    return *cp;
}

// What a test expects of a decoded value, item by item.
struct Want {
    std::string type;
    std::size_t size;
    std::string text = "-";  // "-": no text
    std::vector<Want> items = {};
    std::string fault = "";  // a part of it
};

void expect_value(const cv::EaValue& v, const Want& w, const std::string& where) {
    EXPECT_EQ(cv::ea_type_text(v), w.type) << where;
    EXPECT_EQ(v.data.size(), w.size) << where;
    EXPECT_EQ(v.is_text ? v.text : "-", w.text) << where;
    if (w.fault.empty()) {
        EXPECT_EQ(v.fault, "") << where;
    } else {
        EXPECT_NE(v.fault.find(w.fault), std::string::npos) << where << ": " << v.fault;
    }
    ASSERT_EQ(v.items.size(), w.items.size()) << where;
    for (std::size_t i = 0; i < w.items.size(); i++)
        expect_value(v.items[i], w.items[i], where + " item " + std::to_string(i));
}

TEST(EaValue, EachTypeDecoded) {
    Bytes deep = text("x");
    for (int i = 0; i < 9; i++) deep = mvmt(0, 1, {deep});
    // The ninth list is not read; each around it is cut short there.
    Want nine{"EAT_MVMT", 9, "-", {}, "nested more than 8"};
    for (int i = 0; i < 8; i++)
        nine = {"EAT_MVMT", nine.size + 6, "-", {nine}, "item 0 is cut short"};
    const struct {
        const char* what;
        Bytes value;
        Want want;
    } cases[] = {
        {"text", text("Plain Text"), {"EAT_ASCII", 10, "Plain Text"}},
        {"text in the code page, its NULs dropped",
         text("R\x82sum\x82\0\0"s),
         {"EAT_ASCII", 8, "Résumé"}},
        {"the name of another EA", typed(cv::EAT_EA, raw(".SUBJECT")), {"EAT_EA", 8, ".SUBJECT"}},
        {"binary", typed(cv::EAT_BINARY, {1, 2, 3}), {"EAT_BINARY", 3}},
        {"bitmap", typed(cv::EAT_BITMAP, Bytes(40, 7)), {"EAT_BITMAP", 40}},
        {"metafile", typed(cv::EAT_METAFILE, Bytes(5, 1)), {"EAT_METAFILE", 5}},
        {"ASN.1: everything after the type",
         cat({word(cv::EAT_ASN1), {0x30, 1, 5}}),
         {"EAT_ASN1", 3}},
        {"a type of its own", cat({word(0x1234), {9, 9}}), {"0x1234", 2}},
        {"empty", {}, {"none", 0}},
        {"one byte", {0xFD}, {"none", 1, "-", {}, "no type word"}},
        {"text longer than the value",
         cat({word(cv::EAT_ASCII), word(9), raw("abc")}),
         {"EAT_ASCII", 3, "abc", {}, "says 9 bytes, 3 follow"}},
        {"no length word", word(cv::EAT_BINARY), {"EAT_BINARY", 0, "-", {}, "no length word"}},
        {"a list of several types",
         mvmt(0, 3, {text("first"), typed(cv::EAT_BINARY, {1, 2}), text("second")}),
         {"EAT_MVMT",
          29,
          "-",
          {{"EAT_ASCII", 5, "first"}, {"EAT_BINARY", 2}, {"EAT_ASCII", 6, "second"}}}},
        {"a list of one type",
         cat({word(cv::EAT_MVST), word(0), word(2), word(cv::EAT_ASCII), body(raw("one")),
              body(raw("two"))}),
         {"EAT_MVST", 16, "-", {{"EAT_ASCII", 3, "one"}, {"EAT_ASCII", 3, "two"}}}},
        {"a list in a list",
         mvmt(0, 2,
              {cat({word(cv::EAT_MVST), word(0), word(1), word(cv::EAT_ASCII), body(raw("in"))}),
               text("out")}),
         {"EAT_MVMT",
          23,
          "-",
          {{"EAT_MVST", 10, "-", {{"EAT_ASCII", 2, "in"}}}, {"EAT_ASCII", 3, "out"}}}},
        {"more items claimed than there are",
         mvmt(0, 3, {text("a")}),
         {"EAT_MVMT", 9, "-", {{"EAT_ASCII", 1, "a"}}, "item 1 of 3 is missing"}},
        {"an item cut short",
         cut_items(),
         {"EAT_MVMT",
          14,
          "-",
          {{"EAT_ASCII", 1, "a"}, {"EAT_ASCII", 1, "b", {}, "says 5"}},
          "item 1 is cut short"}},
        {"an ASN.1 item ends the list",
         mvmt(0, 2, {text("a"), cat({word(cv::EAT_ASN1), {1}})}),
         {"EAT_MVMT", 12, "-", {{"EAT_ASCII", 1, "a"}}, "ASN.1"}},
        {"lists nested nine deep", deep, nine},
    };
    for (const auto& c : cases)
        expect_value(cv::decode_ea_value(c.value, &cp850()), c.want, c.what);
}

// A list names its own code page: its texts are read in it (0x9B is a cent
// sign in 437 and an o with a stroke in 850); 0 leaves the caller's.
TEST(EaValue, ListTextsInTheListsCodePage) {
    const cv::EaValue own = cv::decode_ea_value(mvmt(437, 1, {text("\x9B")}), &cp850());
    ASSERT_EQ(own.items.size(), 1u);
    EXPECT_EQ(own.codepage, 437);
    EXPECT_EQ(own.items[0].text, "¢");
    const cv::EaValue system = cv::decode_ea_value(mvmt(0, 1, {text("\x9B")}), &cp850());
    EXPECT_EQ(system.items[0].text, "ø");
    // Without a code page the bytes stay as stored.
    EXPECT_EQ(cv::decode_ea_value(text("\x9B"), nullptr).text, "\x9B");
}

Bytes icon_bytes() {
    return cvtest::icon_array({cvtest::sample_icon("CI", 32, 32, 4, true, 1),
                               cvtest::sample_icon("CI", 16, 16, 8, false, 2)});
}

// An icon is read through the icon decoder: its chosen image's size and
// depth; a damaged one says why, and a list goes on after it, since its
// bytes are all there.
TEST(EaValue, IconsThroughTheIconDecoder) {
    const cv::EaValue v = cv::decode_ea_value(typed(cv::EAT_ICON, icon_bytes()), &cp850());
    ASSERT_TRUE(v.icon.has_value()) << v.fault;
    EXPECT_EQ(v.icon->width, 32u);
    EXPECT_EQ(v.icon->bit_count, 4);
    EXPECT_EQ(v.icon_images, 2u);
    EXPECT_EQ(v.data.size(), icon_bytes().size());

    const cv::EaValue list = cv::decode_ea_value(
        mvmt(0, 2, {typed(cv::EAT_ICON, raw("IC junk")), text("after")}), &cp850());
    ASSERT_EQ(list.items.size(), 2u);
    EXPECT_FALSE(list.items[0].icon.has_value());
    EXPECT_NE(list.items[0].fault.find("icon: "), std::string::npos) << list.items[0].fault;
    EXPECT_EQ(list.items[1].text, "after");
    EXPECT_EQ(list.fault, "");
}

// The JSON of a value carries the tree: type names, texts, items, sizes,
// the first bytes of binary data and all of them up to a bound, an icon's
// facts, and faults.
TEST(EaValue, JsonCarriesTheTree) {
    const Bytes value = mvmt(0, 3,
                             {text("Plain Text"), typed(cv::EAT_BINARY, {0xAB, 0xCD, 0xEF}),
                              typed(cv::EAT_ICON, icon_bytes())});
    const auto j =
        nlohmann::json::parse(cv::ea_value_json(cv::decode_ea_value(value, &cp850()), 2, 3));
    EXPECT_EQ(j["type"], "EAT_MVMT");
    EXPECT_EQ(j["codepage"], 0);
    ASSERT_EQ(j["items"].size(), 3u);
    EXPECT_EQ(j["items"][0],
              nlohmann::json({{"type", "EAT_ASCII"}, {"size", 10}, {"text", "Plain Text"}}));
    EXPECT_EQ(j["items"][1],
              nlohmann::json(
                  {{"type", "EAT_BINARY"}, {"size", 3}, {"preview", "abcd"}, {"hex", "abcdef"}}));
    const auto& icon = j["items"][2];
    EXPECT_EQ(icon["type"], "EAT_ICON");
    EXPECT_EQ(icon["icon"],
              nlohmann::json(
                  {{"kind", "CI"}, {"width", 32}, {"height", 32}, {"bits", 4}, {"images", 2}}));
    EXPECT_FALSE(icon.contains("hex"));  // more bytes than the bound
    const auto cut = nlohmann::json::parse(cv::ea_value_json(
        cv::decode_ea_value(cat({word(cv::EAT_ASCII), word(9), raw("ab")}), &cp850())));
    EXPECT_EQ(cut["fault"], "the length word says 9 bytes, 2 follow");
}

// The entry's icon is its last sound .ICON of type EAT_ICON, named in any
// case; the listings show EAs through the same decoder.
TEST(EaValue, EntryIconAndTheListingsShowTheTree) {
    const Bytes icon = typed(cv::EAT_ICON, icon_bytes());
    const Bytes other = typed(cv::EAT_ICON, raw("second"));
    const Bytes as_binary = typed(cv::EAT_BINARY, icon_bytes());
    const Bytes cut = cat({word(cv::EAT_ICON), word(100), raw("x")});
    const auto list_of = [](std::vector<cv::Fea2Item> items) { return cv::build_fea2list(items); };
    const struct {
        const char* what;
        Bytes block;
        Bytes want;  // empty: no icon
    } cases[] = {
        {"one", list_of({{.name = ".ICON", .value = icon}}), icon_bytes()},
        {"the last of two, in another case",
         list_of({{.name = ".ICON", .value = icon}, {.name = ".icon", .value = other}}),
         raw("second")},
        {"binary is no icon", list_of({{.name = ".ICON", .value = as_binary}}), {}},
        {"cut short is none", list_of({{.name = ".ICON", .value = cut}}), {}},
        {"another name", list_of({{.name = ".ICONS", .value = icon}}), {}},
    };
    for (const auto& c : cases) {
        const cv::Fea2Parse p = cv::parse_fea2list(c.block.data(), c.block.size());
        const auto found = cv::entry_icon(p.eas);
        EXPECT_EQ(found.has_value(), !c.want.empty()) << c.what;
        if (found) {
            EXPECT_EQ(Bytes(found->begin(), found->end()), c.want) << c.what;
        }
    }
    const Bytes block =
        list_of({{.name = ".TYPE", .value = mvmt(0, 2, {text("Plain Text"), text("C Code")})}});
    const cv::Fea2Parse p = cv::parse_fea2list(block.data(), block.size());
    const cv::EaShown shown = cv::show_ea(p.eas[0], cp850());
    ASSERT_EQ(shown.value.items.size(), 2u);
    EXPECT_EQ(shown.value.items[1].text, "C Code");
    EXPECT_FALSE(shown.is_text);
}

}  // namespace

// The lines a listing shows: each item of a list on its own line, two spaces
// further in for each level, with what a value lacks said after it; a value
// too short for its type word is shown as its bytes.
TEST(EaValue, LinesIndentEachLevel) {
    const Bytes value =
        mvmt(0, 2,
             {cat({word(cv::EAT_MVST), word(850), word(1), word(cv::EAT_ASCII), body(raw("in"))}),
              cat({word(cv::EAT_BINARY), word(4), raw("x")})});
    EXPECT_EQ(cv::ea_value_lines(cv::decode_ea_value(value, &cp850())),
              (std::vector<std::string>{
                  "EAT_MVMT, code page 0, 2 items (item 1 is cut short)",
                  "  EAT_MVST, code page 850, 1 item",
                  "    EAT_ASCII \"in\"",
                  "  EAT_BINARY, 1 byte: 78 (the length word says 4 bytes, 1 follow)",
              }));
    EXPECT_EQ(cv::ea_value_lines(cv::decode_ea_value(Bytes{0xFD}, &cp850())),
              (std::vector<std::string>{"none, 1 byte: fd (a value of 1 byte has no type word)"}));
}
