// OS/2 icons decoded to pixels: every kind, header form and depth against
// the picture it was built from, the choice within bitmap arrays, hostile
// files refused with a fault, and the PNG that comes out read back.
#include "cv/icon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/iconbuild.h"

namespace {

using cvtest::Bytes;
using cvtest::IconSpec;
using cvtest::Mask;

Bytes rgba_of(const Bytes& file, cv::IconRequest request = {}) {
    const cv::IconDecode d = cv::decode_icon(file, request);
    EXPECT_TRUE(d.ok()) << d.fault;
    return d.rgba;
}

// A 2 by 2 icon written out byte by byte, so that the layout itself (which
// half of the mask is which, rows bottom first, bits from the top) is pinned
// and not only agreement with the builder.  Top row: white, transparent;
// bottom row: inverted, black.
TEST(Icon, TwoByTwoIconByHand) {
    const Bytes file = {
        'I',  'C', 26, 0,    0,    0,    0, 0, 0, 0, 32, 0, 0, 0,  // file header, bits at 32
        12,   0,   0,  0,    2,    0,    4, 0, 1, 0, 1,  0,        // 1.x info: 2 by 4 rows, 1 bit
        0,    0,   0,  0xFF, 0xFF, 0xFF,                           // black, white
        0x80, 0,   0,  0,  // XOR, bottom row: inverted, black
        0x80, 0,   0,  0,  // XOR, top row: white, transparent
        0x80, 0,   0,  0,  // AND, bottom row
        0x40, 0,   0,  0,  // AND, top row
    };
    const cv::IconDecode d = cv::decode_icon(file);
    ASSERT_TRUE(d.ok()) << d.fault;
    EXPECT_EQ(d.image().kind, cv::IconKind::icon);
    EXPECT_EQ(d.image().width, 2u);
    EXPECT_EQ(d.image().height, 2u);
    EXPECT_TRUE(d.image().os2_1x);
    const Bytes want = {255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0, 255};
    EXPECT_EQ(d.rgba, want);
}

// Each kind in each header form and depth, at sizes whose rows need padding
// and at an icon's usual size, gives the pixels of the picture it was built
// from, and its headers' facts.
TEST(Icon, EveryKindHeaderFormAndDepth) {
    struct Form {
        bool os2_1x;
        std::uint32_t cbfix;
    };
    const Form forms[] = {{true, 12}, {false, 16}, {false, 40}, {false, 64}};
    int cases = 0;
    for (const std::string type : {"BM", "IC", "PT", "CI", "CP"})
        for (const Form form : forms)
            for (const std::uint16_t bits : {1, 4, 8, 24})
                for (const auto& [w, h] : {std::pair{5u, 3u}, std::pair{32u, 32u}}) {
                    if ((type == "IC" || type == "PT") && bits != 1) continue;
                    IconSpec s = cvtest::sample_icon(type, w, h, bits, form.os2_1x, w + bits);
                    s.cbfix = form.cbfix;
                    s.hotspot_x = 3;
                    s.hotspot_y = -2;
                    const std::string what = type + " " + std::to_string(form.cbfix) + " " +
                                             std::to_string(bits) + " bits " + std::to_string(w);
                    const cv::IconDecode d = cv::decode_icon(cvtest::icon_file(s));
                    ASSERT_TRUE(d.ok()) << what << ": " << d.fault;
                    EXPECT_EQ(d.images.size(), 1u) << what;
                    EXPECT_EQ(cv::icon_kind_letters(d.image().kind), type) << what;
                    EXPECT_EQ(d.image().width, w) << what;
                    EXPECT_EQ(d.image().height, h) << what;
                    EXPECT_EQ(d.image().bit_count, bits) << what;
                    EXPECT_EQ(d.image().os2_1x, form.os2_1x) << what;
                    EXPECT_EQ(d.image().hotspot_x, 3) << what;
                    EXPECT_EQ(d.image().hotspot_y, -2) << what;
                    EXPECT_EQ(d.rgba, cvtest::expected_rgba(s)) << what;
                    cases++;
                }
    EXPECT_EQ(cases, 4 * 2 * (3 * 4 + 2));
}

// A pixel whose index lies past the table the header names is black.
TEST(Icon, IndexPastTheTableIsBlack) {
    IconSpec s{.type = "BM", .width = 3, .height = 1, .bits = 4};
    s.palette = {0xFF0000, 0x00FF00};  // cclrUsed 2
    s.pixels = {1, 9, 0};
    EXPECT_EQ(rgba_of(cvtest::icon_file(s)), (Bytes{0, 255, 0, 255, 0, 0, 0, 255, 255, 0, 0, 255}));
}

// In a bitmap array: the largest at the greatest depth, or the width nearest
// a size asked for (the larger of two as near), each decoded as built.
TEST(Icon, BitmapArrayChoosesBySizeAndDepth) {
    const std::vector<IconSpec> specs = {cvtest::sample_icon("CI", 16, 16, 4, true, 1),
                                         cvtest::sample_icon("IC", 32, 32, 1, true, 2),
                                         cvtest::sample_icon("CI", 32, 32, 8, false, 3),
                                         cvtest::sample_icon("CI", 20, 20, 8, false, 4),
                                         cvtest::sample_icon("CI", 32, 32, 4, false, 5)};
    const Bytes array = cvtest::icon_array(specs);
    const struct {
        std::uint32_t size;
        std::size_t chosen;
    } cases[] = {{0, 2}, {32, 2}, {20, 3}, {24, 3}, {26, 2}, {16, 0}, {8, 0}, {100, 2}};
    for (const auto& c : cases) {
        const cv::IconDecode d = cv::decode_icon(array, {.size = c.size});
        ASSERT_TRUE(d.ok()) << d.fault;
        EXPECT_EQ(d.images.size(), specs.size());
        EXPECT_EQ(d.chosen, c.chosen) << "size " << c.size;
        EXPECT_EQ(d.rgba, cvtest::expected_rgba(specs[c.chosen])) << "size " << c.size;
        EXPECT_TRUE(d.fault.empty()) << d.fault;
    }
    // Without pixels: the same images and choice, nothing drawn.
    const cv::IconDecode plain = cv::decode_icon(array, {.pixels = false});
    EXPECT_EQ(plain.chosen, 2u);
    EXPECT_EQ(plain.images.size(), specs.size());
    EXPECT_TRUE(plain.rgba.empty());
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
Bytes with(Bytes b, std::size_t at, std::uint32_t v, int width = 4) {
    width == 4 ? put32(b, at, v) : put16(b, at, static_cast<std::uint16_t>(v));
    return b;
}
Bytes cut(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

// Files that lie: each gives no image and says why, reading nothing outside
// the bytes (ASan) and allocating nothing in proportion to what they claim.
TEST(Icon, HostileFilesFailWithAFault) {
    const IconSpec one = cvtest::sample_icon("CI", 8, 8, 4, false);  // 2.x, cbfix 40
    const Bytes ci = cvtest::icon_file(one);
    const IconSpec old = cvtest::sample_icon("IC", 8, 8, 1, true);
    const Bytes ic = cvtest::icon_file(old);
    const std::size_t info = 14;
    const std::size_t second = 14 + 40 + 2 * 4;  // the colour bitmap's file header
    const struct {
        const char* what;
        Bytes file;
        const char* fault;
    } cases[] = {
        {"nothing", {}, "too short"},
        {"the letters alone", {'I', 'C'}, "header cut short"},
        {"an unknown type", with(ci, 0, 'X' | 'Y' << 8, 2), "no icon, pointer or bitmap"},
        {"an info header of 13 bytes", with(ci, info, 13), "13 bytes"},
        {"an info header of 100 bytes", with(ci, info, 100), "100 bytes"},
        {"an info header past the end", cut(ci, 30), "info header cut short"},
        {"two planes", with(ci, info + 12, 2, 2), "2 colour planes"},
        {"2 bits a pixel", with(ic, info + 10, 2, 2), "2 bits a pixel"},
        {"32 bits a pixel", with(ci, second + 14 + 14, 32, 2), "32 bits a pixel"},
        {"compressed", with(ci, info + 16, 1), "compressed pixels"},
        {"no width", with(ic, info + 4, 0, 2), "no pixels"},
        {"giant 1.x", with(with(ic, info + 4, 60000, 2), info + 6, 60000, 2), "larger than 1024"},
        {"giant 2.x", with(with(ci, info + 4, 0x7FFFFFFF), info + 8, 0xFFFFFFFE), "larger than"},
        {"a mask of odd height", with(ic, info + 6, 15, 2), "odd height"},
        {"a mask of 4 bits", with(ci, info + 14, 4, 2), "a mask of 4 bits"},
        {"a colour table that lies", with(ci, second + 14 + 32, 0x40000000), "colour table"},
        {"bits past the end", with(ic, 10, 5000), "run past the end"},
        {"bits at the last offset", with(ic, 10, 0xFFFFFFFF), "run past the end"},
        {"bits cut by one byte", cut(ic, ic.size() - 1), "run past the end"},
        {"a colour bitmap of another size", with(ci, second + 14 + 8, 4),
         "of 8 by 4 pixels for a mask of 8 by 8"},
        {"no colour bitmap after the mask", with(ci, second, 'Q' | 'Q' << 8, 2),
         "no colour bitmap"},
        // The mask's table claims all but the last 10 bytes.
        {"the colour header cut off",
         with(ci, info + 32, static_cast<std::uint32_t>((ci.size() - 8 - 54) / 4)),
         "colour bitmap: a bitmap header cut short"},
        {"an array of nothing", {'B', 'A', 0, 0}, "breaks off"},
    };
    for (const auto& c : cases) {
        const cv::IconDecode d = cv::decode_icon(c.file);
        EXPECT_FALSE(d.ok()) << c.what;
        EXPECT_TRUE(d.rgba.empty()) << c.what;
        EXPECT_NE(d.fault.find(c.fault), std::string::npos) << c.what << ": " << d.fault;
    }
    // A size the caller holds smaller.
    const cv::IconDecode small = cv::decode_icon(ci, {.max_side = 7});
    EXPECT_FALSE(small.ok());
    EXPECT_NE(small.fault.find("larger than 7"), std::string::npos) << small.fault;
}

// A broken image in an array is passed over, and a chain that turns back or
// leaves the data ends the walk: what was sound before still decodes.
TEST(Icon, BrokenArraysKeepTheirSoundImages) {
    const std::vector<IconSpec> specs = {cvtest::sample_icon("CI", 16, 16, 4, false, 1),
                                         cvtest::sample_icon("CI", 32, 32, 8, false, 2),
                                         cvtest::sample_icon("IC", 20, 20, 1, true, 3)};
    const Bytes array = cvtest::icon_array(specs);
    const std::size_t second = array[6] | array[7] << 8;  // offNext of the first
    const std::size_t third = array[second + 6] | array[second + 7] << 8;
    const struct {
        const char* what;
        Bytes file;
        std::vector<std::uint32_t> widths;
        const char* fault;
    } cases[] = {
        {"the second image's depth broken",
         with(array, second + 14 + 14 + 14, 3, 2),
         {16, 20},
         "passed over"},
        {"the chain pointing at itself",
         with(array, second + 6, static_cast<std::uint32_t>(second)),
         {16, 32},
         "does not follow"},
        {"the chain pointing back", with(array, third + 6, 0x01), {16, 32, 20}, "does not follow"},
        {"the chain leaving the data", with(array, second + 6, 0x7FFFFFF0), {16, 32}, "breaks off"},
        {"the next header no array's",
         with(array, third, 'C' | 'I' << 8, 2),
         {16, 32},
         "breaks off"},
    };
    for (const auto& c : cases) {
        const cv::IconDecode d = cv::decode_icon(c.file);
        ASSERT_TRUE(d.ok()) << c.what << ": " << d.fault;
        std::vector<std::uint32_t> widths;
        for (const auto& im : d.images) widths.push_back(im.width);
        EXPECT_EQ(widths, c.widths) << c.what;
        EXPECT_NE(d.fault.find(c.fault), std::string::npos) << c.what << ": " << d.fault;
        EXPECT_EQ(d.rgba.size(), std::size_t{d.image().width} * d.image().height * 4);
    }
    // Every image broken: no image at all.
    Bytes none = with(with(array, 14 + 14 + 14, 3, 2), second + 14 + 14 + 14, 3, 2);
    none = with(none, third + 14 + 14 + 10, 3, 2);  // 1.x: the bit count at 10 of the info header
    EXPECT_FALSE(cv::decode_icon(none).ok());
}

// libpng reads the PNG back to the decoded pixels.
TEST(IconPng, ReadsBackToTheDecodedPixels) {
    const std::vector<IconSpec> specs = {cvtest::sample_icon("CI", 16, 16, 4, false, 1),
                                         cvtest::sample_icon("CP", 40, 40, 24, false, 2)};
    const Bytes array = cvtest::icon_array(specs);
    for (const std::uint32_t size : {0u, 16u}) {
        const cv::PngResult p = cv::icon_png(array, {.size = size});
        ASSERT_TRUE(p.ok()) << p.error;
        std::uint32_t w = 0, h = 0;
        const Bytes pixels = cvtest::read_png(p.png, w, h);
        const IconSpec& s = specs[size == 16 ? 0 : 1];
        EXPECT_EQ(w, s.width);
        EXPECT_EQ(h, s.height);
        EXPECT_EQ(pixels, cvtest::expected_rgba(s));
        EXPECT_EQ(cv::icon_png(array, {.size = size}).png, p.png) << "the same bytes again";
    }
    const cv::PngResult broken = cv::icon_png(Bytes{'B', 'A'});
    EXPECT_FALSE(broken.ok());
    EXPECT_NE(broken.error.find("breaks off"), std::string::npos) << broken.error;
    EXPECT_FALSE(cv::rgba_png(2, 2, Bytes(15)).ok());
    EXPECT_FALSE(cv::rgba_png(0, 0, Bytes()).ok());
}

}  // namespace
