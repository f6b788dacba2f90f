// Stamps to moments and back, in the process's zone.
#include "cv/stamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/testutil.h"

namespace {

// A program that sets TZ between two conversions of the same stamp gets the
// new zone's answer, not the one the first conversion was made under.
TEST(Stamp, ConversionsFollowTheZoneOfTheMoment) {
    const cv::StampFields noon{.year = 2001, .month = 2, .day = 3, .hours = 12};
    const char* before = std::getenv("TZ");
    const std::string saved = before != nullptr ? before : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    const std::time_t utc = cv::local_moment(noon).value();
    std::uint16_t utc_date = 0, utc_time = 0;
    cv::os2_stamp(utc, utc_date, utc_time);
    {
        cvtest::EastZone east;
        EXPECT_EQ(cv::local_moment(noon), utc - 3 * 3600);
        std::uint16_t date = 0, time = 0;
        cv::os2_stamp(utc, date, time);
        EXPECT_EQ(date, utc_date);
        EXPECT_EQ(time >> 11, 15);
    }
    EXPECT_EQ(cv::local_moment(noon), utc);
    if (before != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace
