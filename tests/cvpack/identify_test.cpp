// The magic fragment and the MIME type we install let file(1) and desktop
// file managers tell packed files from everything else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cv/convert.h"
#include "support/testutil.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kMagic = std::string(CV_SOURCE_DIR) + "/share/cvunpack.magic";
const std::string kDemo = std::string(CV_SOURCE_DIR) + "/examples/demo.cvp";

std::string sh(const std::string& command) {
    return cvtest::sh(command).out;
}

// file -m with our fragment alone: the demo archive is named a packed file,
// with our MIME type and extension; a zip, an ELF program, a text file, and
// packed files whose first header fails a sanity check are something else.
TEST(Identify, FileNamesPackedFilesAndNothingElse) {
    cvtest::TempDir dir;
    const Bytes demo = cvtest::read_file(kDemo);
    ASSERT_GT(demo.size(), 308u);
    const auto changed = [&](std::size_t at, std::uint8_t value) {
        Bytes b = demo;
        b[at] = value;
        return b;
    };
    Bytes zip;
    auto z = cv::make_zip_converter(cv::positional_sink_to_vector(zip));
    ASSERT_TRUE(z->finish());
    cvtest::write_file(dir / "empty.zip", zip);
    cvtest::write_file(dir / "text.txt", Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    cvtest::write_file(dir / "month13.cvp", changed(266, 13));
    cvtest::write_file(dir / "day0.cvp", changed(268, 0));
    cvtest::write_file(dir / "day32.cvp", changed(268, 32));
    cvtest::write_file(dir / "flag2.cvp", changed(288, 0x02));
    cvtest::write_file(dir / "magic.cvp", changed(284, 0xA6));

    const std::string packed = "Corvane packed file (OS/2)";
    EXPECT_EQ(sh("file -b -m " + kMagic + " " + kDemo),
              packed + ", first entry the directory \"DOCS\"\n");
    EXPECT_EQ(sh("file -b --mime-type -m " + kMagic + " " + kDemo),
              "application/x-corvane-packed\n");
    EXPECT_EQ(sh("file -b --extension -m " + kMagic + " " + kDemo), "cvp\n");
    const std::vector<std::string> others = {
        dir / "empty.zip", dir / "text.txt",  CVUNPACK_BIN,      dir / "month13.cvp",
        dir / "day0.cvp",  dir / "day32.cvp", dir / "flag2.cvp", dir / "magic.cvp"};
    for (const std::string& other : others) {
        const std::string said = sh("file -b -m " + kMagic + " " + other);
        EXPECT_EQ(said.find("Corvane"), std::string::npos) << other << ": " << said;
        EXPECT_NE(said, "") << other;
    }
    // And file(1) compiles the fragment without a complaint.
    EXPECT_EQ(sh("cd " + dir.path() + " && file -C -m " + kMagic), "");
}

// update-mime-database takes our XML and files the type under its glob and
// its magic, as a desktop's MIME database would.
TEST(Identify, SharedMimeInfoTakesOurType) {
    cvtest::TempDir dir;
    sh("mkdir -p " + dir / "mime/packages" + " && cp " + CV_SOURCE_DIR +
       "/share/cvunpack-mime.xml " + dir / "mime/packages/cvunpack.xml");
    const std::string said = sh("update-mime-database " + dir / "mime");
    EXPECT_EQ(said.find("rror"), std::string::npos) << said;
    EXPECT_NE(sh("cat " + dir / "mime/globs2").find("application/x-corvane-packed:*.cvp"),
              std::string::npos);
    EXPECT_NE(sh("cat " + dir / "mime/magic").find("[50:application/x-corvane-packed]"),
              std::string::npos);
}

}  // namespace
