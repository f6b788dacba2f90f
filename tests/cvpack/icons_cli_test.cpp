// cvpack icons: each entry's .ICON as NAME.png beneath the folder, read back
// with a PNG reader to the pixels the icon was built from; members chosen as
// extract chooses them; what cannot be drawn or placed reported with status
// 4.  And cvpack list --json says which entries have an icon, and its size.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cv/fea2list.h"
#include "support/iconbuild.h"
#include "support/testutil.h"

namespace {

using cvtest::Bytes;
using cvtest::run_cvpack;
using cvtest::TempDir;

// An EAT_ICON value: a binary one with the other type word.
Bytes icon_value(const Bytes& file) {
    Bytes v = cv::ea_binary_value(file);
    // The type word is stored low byte first, and the binary and icon types share their high byte,
    // so changing this one byte is enough. The length word and the data after it stay valid.
    v[0] = cv::EAT_ICON & 0xFF;
    return v;
}
Bytes with_icon(const Bytes& file) {
    return cv::build_fea2list({{.name = ".ICON", .value = icon_value(file)}});
}

// Members are initialised in the order declared, so the specs must stay above the folder icon and
// the archive built from them. The JSON test finds entries by position, so a new entry belongs at
// the end.
struct Fixture {
    cvtest::IconSpec small = cvtest::sample_icon("CI", 16, 16, 4, true, 1);
    cvtest::IconSpec large = cvtest::sample_icon("CI", 32, 32, 8, false, 2);
    cvtest::IconSpec mono = cvtest::sample_icon("IC", 32, 32, 1, true, 3);
    // Two images of different size and depth, so a test can tell which one was picked.
    Bytes folder_icon = cvtest::icon_array({small, large});
    Bytes archive = cvtest::build_packed_file({
        {.meta = {.name = "DOCS", .is_directory = true}, .raw_eas = with_icon(folder_icon)},
        {.meta = {.name = "DOCS\\README.TXT"},
         .data = cvtest::to_bytes("hi"),
         .raw_eas = with_icon(cvtest::icon_file(mono))},
        {.meta = {.name = "PLAIN.TXT"},
         .raw_eas =
             cv::build_fea2list({{.name = ".LONGNAME", .value = cv::ea_ascii_value("Plain")}})},
        {.meta = {.name = "BROKEN.EXE"}, .raw_eas = with_icon(cvtest::to_bytes("IC junk"))},
        {.meta = {.name = "..\\EVIL.TXT"}, .raw_eas = with_icon(cvtest::icon_file(mono))},
    });
};

// The sizes are compared before the pixels, so a wrongly chosen image shows up as a size mismatch.
void expect_png(const std::string& path, const cvtest::IconSpec& spec) {
    std::uint32_t w = 0, h = 0;
    const Bytes pixels = cvtest::read_png(cvtest::read_file(path), w, h);
    EXPECT_EQ(w, spec.width) << path;
    EXPECT_EQ(h, spec.height) << path;
    EXPECT_EQ(pixels, cvtest::expected_rgba(spec)) << path;
}

TEST(CvpackIcons, WritesEachIconAsPngBeneathTheFolder) {
    const Fixture f;
    TempDir cwd;
    cvtest::write_file(cwd.path() + "/a.cvp", f.archive);
    const auto r = run_cvpack({"icons", "a.cvp", "-d", "out"}, cwd.path());
    // Two entries fail, yet the icons of the others are still written.
    EXPECT_EQ(r.status, 4) << r.err;
    // Lists the working folder and not just out, because a PNG written for ..\EVIL.TXT would land
    // beside a.cvp.
    EXPECT_EQ(cvtest::list_tree(cwd.path()),
              (std::vector<std::string>{"a.cvp", "out/", "out/DOCS.png", "out/DOCS/",
                                        "out/DOCS/README.TXT.png"}));
    // With no --size given, the 32 x 32 image is taken over the 16 x 16 one.
    expect_png(cwd.path() + "/out/DOCS.png", f.large);
    expect_png(cwd.path() + "/out/DOCS/README.TXT.png", f.mono);
    EXPECT_EQ(cvtest::lines_of(r.out),
              (std::vector<std::string>{"DOCS.png  32 x 32, 8 bits",
                                        "DOCS/README.TXT.png  32 x 32, 1 bit"}));
    const auto said = cvtest::lines_of(r.err);
    // Stops here on a wrong count, since both lines are indexed next. PLAIN.TXT, which has no
    // icon, gets no message.
    ASSERT_EQ(said.size(), 2u) << r.err;
    // rfind from position 0 matches only a prefix, which leaves the wording of the reason free.
    EXPECT_EQ(said[0].rfind("cvpack: BROKEN.EXE: .ICON: ", 0), 0u) << said[0];
    EXPECT_EQ(said[1].rfind("cvpack: ..\\EVIL.TXT: refused: ", 0), 0u) << said[1];

    // One member, named in another case and with the other separator, at the
    // size nearest 16.
    const auto one =
        run_cvpack({"icons", "a.cvp", "docs/readme.txt", "DOCS", "--size", "16", "-d", "one", "-q"},
                   cwd.path());
    // The broken and refused entries were not asked for, so they do not affect the status.
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, "");
    expect_png(cwd.path() + "/one/DOCS.png", f.small);
    // The size is a preference: this icon has only a 32 x 32 image, and that is written.
    expect_png(cwd.path() + "/one/DOCS/README.TXT.png", f.mono);
    const auto none =
        run_cvpack({"icons", "a.cvp", "PLAIN.TXT", "NOTHERE", "-d", "none"}, cwd.path());
    EXPECT_EQ(none.status, 4);
    EXPECT_NE(none.err.find("NOTHERE: matches nothing"), std::string::npos) << none.err;
    EXPECT_EQ(none.out, "no entry has an icon\n");
}

TEST(CvpackIcons, ListJsonSaysWhichEntriesHaveAnIcon) {
    const Fixture f;
    TempDir cwd;
    cvtest::write_file(cwd.path() + "/a.cvp", f.archive);
    const auto r = run_cvpack({"list", "--json", "a.cvp"}, cwd.path());
    // A broken icon or an unsafe name does not make listing fail.
    ASSERT_EQ(r.status, 0) << r.err;
    const auto doc = nlohmann::json::parse(r.out);
    const auto& e = doc["entries"];
    ASSERT_EQ(e.size(), 5u);
    // Compares the whole object, so an added key fails here too. The size and depth are those of
    // the larger image.
    EXPECT_EQ(e[0]["icon"], nlohmann::json({{"bytes", f.folder_icon.size()},
                                            {"kind", "CI"},
                                            {"width", 32},
                                            {"height", 32},
                                            {"bits", 8},
                                            {"images", 2}}));
    EXPECT_EQ(e[1]["icon"]["kind"], "IC");
    EXPECT_EQ(e[1]["icon"]["bits"], 1);
    // Null, with the key present, means the entry has no .ICON.
    EXPECT_TRUE(e[2]["icon"].is_null());
    // "IC junk" is 7 bytes; the 4 bytes of type and length before it are not counted.
    EXPECT_EQ(e[3]["icon"]["bytes"], 7);
    EXPECT_TRUE(e[3]["icon"].contains("fault"));
}

}  // namespace
