// stripcr trims CR and LF only in the last two character positions, each
// position on its own.
#include <gtest/gtest.h>

#include <string>

#include "cvunpack/cvunpack.h"

TEST(Stripcr, TrimsOnlyTheLastTwoPositions) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},           {"\n", ""},         {"x\r", "x"},         {"\r\n\n", "\r"},
        {"a\nb", "a"},      {"a\n\n\n", "a\n"}, {"name\r\n", "name"}, {"name\n", "name"},
        {"\n\r", ""},       {"ab", "ab"},       {"a\rb\r", "a\rb"},   {"\r", ""},
        {"x\r\r\r", "x\r"},
    };
    for (const auto& c : cases) {
        std::string buf = c.in;
        buf.push_back('\0');
        EXPECT_EQ(cv::stripcr(buf.data()), 0);
        EXPECT_EQ(std::string(buf.c_str()), c.out) << "input of " << c.in.size() << " bytes";
    }
}
