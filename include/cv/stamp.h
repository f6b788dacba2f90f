// OS/2 last-write stamps and the moments they name.  A stamp comes as the
// system's FDATE and FTIME words (each field cut to its bits) or as a
// header's six fields as they stand (any 16-bit value); both become the same
// fields here, and every program, converter and listing asks the same
// question of them: which moment in local time (TZ) they name, if any.
// Pure computation over the C library's time zone; no I/O of our own.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "cv/api.h"

namespace cv {

struct EntryMeta;

// A stamp's fields as numbers, the year in full.
struct CV_API StampFields {
    int year = 1980, month = 1, day = 1;
    int hours = 0, minutes = 0, twosecs = 0;
};
CV_API StampFields stamp_fields(std::uint16_t fdate, std::uint16_t ftime);
CV_API StampFields stamp_fields(const EntryMeta& header);

// The moment the fields name in local time, or nothing when they name none:
// a year outside 1980 to 2107, month 0 or above 12, a day past the end of its
// month, hour 24 or more, minute 60 or more, two-second units 30 or more
// (mktime would roll 31 June over into 1 July; here it names nothing).
// `local`, when given, receives the moment as local time, its zone's offset
// in tm_gmtoff.
CV_API std::optional<std::time_t> local_moment(const StampFields& f, std::tm* local = nullptr);

// "YYYY-MM-DD hh:mm:ss" of the fields as they stand, for messages.
CV_API std::string stamp_text(const StampFields& f);

// A moment as OS/2 stamps it, in local time, held to the years a stamp can
// name (1980 to 2107); `clamped` says whether it had to be held.
CV_API void os2_stamp(std::time_t when, std::uint16_t& fdate, std::uint16_t& ftime,
                      bool* clamped = nullptr);

}  // namespace cv
