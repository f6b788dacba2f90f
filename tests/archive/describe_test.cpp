// What the listing and the tester say of an entry, the words cvpack and the
// browser page both show: which stamps name a moment (and which, in a fixed
// zone), whether stored as a header's fields or as the FDATE and FTIME words
// that cut each field to its bits; what the tester finds in a header and an
// EA block; and its summary line.
#include "cv/describe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cv/stamp.h"
#include "support/testutil.h"

namespace {

cv::EntryInfo entry_with(std::int16_t year, std::int16_t month, std::int16_t day, std::int16_t hour,
                         std::int16_t minute, std::int16_t twosec) {
    cv::EntryInfo e;
    e.meta = {.name = "F.TXT",
              .fyear = year,
              .fmonth = month,
              .fday = day,
              .fhour = hour,
              .fminute = minute,
              .ftwosec = twosec};
    e.path = "F.TXT";
    return e;
}

TEST(Describe, StampsNameAMomentOnlyWhereOneExists) {
    const cvtest::EastZone zone;
    struct Case {
        const char* what;
        std::int16_t year, month, day, hour, minute, twosec;
        std::string iso;   // "" when the fields name no moment
        std::string text;  // the fields as they stand
    };
    const std::vector<Case> cases = {
        {"an ordinary stamp", 46, 12, 22, 12, 0, 0, "2026-12-22T12:00:00+03:00",
         "2026-12-22 12:00:00"},
        {"the last two seconds", 27, 12, 31, 23, 59, 29, "2007-12-31T23:59:58+03:00",
         "2007-12-31 23:59:58"},
        {"29 February of a leap year", 16, 2, 29, 0, 0, 0, "1996-02-29T00:00:00+03:00",
         "1996-02-29 00:00:00"},
        {"29 February of another year", 17, 2, 29, 0, 0, 0, "", "1997-02-29 00:00:00"},
        {"31 June", 16, 6, 31, 0, 0, 0, "", "1996-06-31 00:00:00"},
        {"month 13", 16, 13, 1, 0, 0, 0, "", "1996-13-01 00:00:00"},
        {"month 0", 16, 0, 1, 0, 0, 0, "", "1996-00-01 00:00:00"},
        {"day 0", 16, 1, 0, 0, 0, 0, "", "1996-01-00 00:00:00"},
        {"hour 24", 16, 1, 1, 24, 0, 0, "", "1996-01-01 24:00:00"},
        {"minute 60", 16, 1, 1, 0, 60, 0, "", "1996-01-01 00:60:00"},
        {"seconds 60", 16, 1, 1, 0, 0, 30, "", "1996-01-01 00:00:60"},
        {"year 128, past 2107", 128, 1, 1, 0, 0, 0, "", "2108-01-01 00:00:00"},
        {"a negative year", -1, 1, 1, 0, 0, 0, "", "1979-01-01 00:00:00"},
        {"a negative hour", 16, 1, 1, -1, 0, 0, "", "1996-01-01 -1:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const cv::EntryInfo e = entry_with(c.year, c.month, c.day, c.hour, c.minute, c.twosec);
        EXPECT_EQ(cv::stamp_iso(e.meta), c.iso);
        EXPECT_EQ(cv::stamp_text(e.meta), c.text);
        cv::EntryTest test;
        test.begin(e);
        EXPECT_EQ(test.warnings(), c.iso.empty() ? std::vector<std::string>{"the date " + c.text +
                                                                            " names no moment"}
                                                 : std::vector<std::string>{});
    }
    // The words cut each field to its bits, as OS/2's bit-fields do: year
    // 128 is year 0 there, which names a moment.
    const cv::EntryInfo e = entry_with(128, 1, 1, 0, 0, 0);
    const auto moment =
        cv::local_moment(cv::stamp_fields(e.meta.fdate_word(), e.meta.ftime_word()));
    ASSERT_TRUE(moment.has_value());
    EXPECT_EQ(*moment, cvtest::east_zone_time(1980, 1, 1, 0, 0, 0));
}

// A directory's size and stamp are not its own; a file's are.  An EA named
// as one of unpacking's own records would be refused, and a damaged EA
// block is a problem; the summary says how the archive came out.
TEST(Describe, TesterFindingsAndSummary) {
    cv::EntryInfo dir = entry_with(16, 13, 1, 0, 0, 0);
    dir.meta.is_directory = true;
    dir.meta.fsize = -5;
    cv::EntryTest test;
    test.begin(dir);
    EXPECT_EQ(test.verdict(), cv::EntryTest::Verdict::ok);
    EXPECT_EQ(cv::listed_size(dir), 0u);
    EXPECT_EQ(cv::listed_name(dir, nullptr), "F.TXT\\");

    cv::EntryInfo file = entry_with(16, 1, 1, 0, 0, 0);
    file.meta.fsize = -5;
    test.begin(file);
    EXPECT_EQ(test.problems(), std::vector<std::string>{"size -5 is negative"});
    EXPECT_EQ(cv::listed_size(file), 0u);

    test.begin(entry_with(16, 1, 1, 0, 0, 0));
    const cvtest::Bytes block =
        cv::build_fea2list({{.name = "DOSATTRIB", .value = {1}},
                            {.name = ".TYPE", .value = cv::ea_ascii_value("Text")},
                            {.name = "cvunpack.attr", .value = {1}},
                            {.name = "cvunpack.eaflags", .value = {1}}});
    test.eas(cv::parse_fea2list(block.data(), block.size()));
    EXPECT_EQ(test.problems(),
              (std::vector<std::string>{"EA DOSATTRIB would be refused (the name is reserved)",
                                        "EA cvunpack.attr would be refused (the name is reserved)",
                                        "EA cvunpack.eaflags would be refused (the name is "
                                        "reserved)"}));
    test.begin(entry_with(16, 1, 1, 0, 0, 0));
    test.eas(cv::parse_fea2list(block.data(), 3));
    ASSERT_EQ(test.problems().size(), 1u);
    EXPECT_EQ(test.problems()[0].rfind("EA block: ", 0), 0u) << test.problems()[0];

    cv::ArchiveTotals totals;
    totals.entries = 3;
    totals.bytes = 12;
    totals.add_verdict(cv::EntryTest::Verdict::ok);
    totals.add_verdict(cv::EntryTest::Verdict::warned);
    EXPECT_EQ(cv::test_summary("a.cvp", totals, false),
              "a.cvp: 3 entries, 1 OK, 1 with warnings, 0 failed; 12 bytes; sound");
    EXPECT_EQ(cv::test_summary("a.cvp", totals, true),
              "a.cvp: 3 entries, 1 OK, 1 with warnings, 0 failed; 12 bytes; damaged");
    totals.add_verdict(cv::EntryTest::Verdict::failed);
    EXPECT_EQ(cv::test_summary("a.cvp", totals, false),
              "a.cvp: 3 entries, 1 OK, 1 with warnings, 1 failed; 12 bytes");
}

}  // namespace
