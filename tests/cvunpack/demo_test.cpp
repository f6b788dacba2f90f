// The shipped example unpacks completely, with compressed and stored chunks,
// and holds what `make demo` promises: a folder, a file in it, a file of
// several chunks and an empty file.
#include <gtest/gtest.h>

#include "support/testutil.h"

TEST(Demo, ShippedExampleUnpacksCleanly) {
    cvtest::TempDir cwd;
    const auto r =
        cvtest::run_cvunpack({std::string(CV_SOURCE_DIR) + "/examples/demo.cvp"}, cwd.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(cvtest::list_tree(cwd.path()),
              (std::vector<std::string>{"DATA.BIN", "DOCS/", "DOCS/MANUAL.TXT", "DOCS/README.TXT",
                                        "EMPTY.DAT"}));
    const auto manual = cvtest::read_file(cwd / "DOCS/MANUAL.TXT");
    EXPECT_GT(manual.size(), 4096u);
    EXPECT_EQ(std::string(manual.begin(), manual.begin() + 11), "Section 1\r\n");
    EXPECT_TRUE(cvtest::read_file(cwd / "EMPTY.DAT").empty());
}
