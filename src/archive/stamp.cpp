/*
 * Converts between 16-bit date and time stamps and time_t in the local zone. Towards time_t,
 * stamp_fields() splits the stamp without checking it, and local_moment() rejects impossible
 * fields before it asks mktime. The other way, os2_stamp() goes through localtime_r and clamps
 * moments outside 1980 to 2107. Both directions first try a small per-thread cache that also
 * matches on the TZ pointer. Seconds are stored halved, so an odd second is rounded down.
 */
#include "cv/stamp.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cv/archive.h"

namespace cv {

namespace {

// The month must already be 1 to 12, since it indexes the table. Within the stamp's years, 2000 is
// a leap year and 2100 is not.
int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// The last conversions each thread made, kept because the C library takes
// the zone's lock on every call: threads that finish files side by side would
// otherwise queue at it, and stamps repeat a lot (files made in the same
// second, entries packed at the same moment).  Each is kept with the TZ
// string it was made under, which the C library never changes or frees in
// place, so a program that sets TZ meanwhile misses rather than gets another
// zone's answer.
template <class Key, class Value>
class RecentlyMade {
  public:
    // Zones are compared as pointers, not as text, and null (TZ unset) matches null. The used flag
    // matters: an empty slot has a zero key and a null zone, and would otherwise answer for time 0
    // with TZ unset. The result points into a slot, so it holds only until keep() overwrites that
    // slot.
    const Value* find(const Key& k, const char* zone) const {
        for (const Slot& s : slots_)
            if (s.used && s.zone == zone && s.key == k) return &s.value;
        return nullptr;
    }
    // Slots are refilled in turn, 0 to 3 and then 0 again, so the oldest kept goes first; a hit
    // does not renew its slot.
    void keep(const Key& k, const char* zone, const Value& v) {
        slots_[next_] = {k, zone, v, true};
        next_ = (next_ + 1) % kSlots;
    }

  private:
    static constexpr std::size_t kSlots = 4;
    struct Slot {
        Key key{};
        const char* zone = nullptr;
        Value value{};
        bool used = false;
    };
    Slot slots_[kSlots];
    std::size_t next_ = 0;
};

struct FieldsKey {
    int year, month, day, hours, minutes, twosecs;
    bool operator==(const FieldsKey&) const = default;
};

struct Moment {
    std::time_t when;
    std::tm local;
};

struct Stamp {
    std::uint16_t fdate, ftime;
    bool clamped;
};

}  // namespace

// 2000-03-15 13:45:30 is fdate 20 << 9 | 3 << 5 | 15 = 10351 and ftime 13 << 11 | 45 << 5 | 15 =
// 28079. The masks let through values no calendar has, such as month 15 or twosecs 31.
StampFields stamp_fields(std::uint16_t fdate, std::uint16_t ftime) {
    return {.year = 1980 + (fdate >> 9),
            .month = (fdate >> 5) & 0x0F,
            .day = fdate & 0x1F,
            .hours = ftime >> 11,
            .minutes = (ftime >> 5) & 0x3F,
            .twosecs = ftime & 0x1F};
}

StampFields stamp_fields(const EntryMeta& h) {
    return {.year = 1980 + h.fyear,
            .month = h.fmonth,
            .day = h.fday,
            .hours = h.fhour,
            .minutes = h.fminute,
            .twosecs = h.ftwosec};
}

std::optional<std::time_t> local_moment(const StampFields& f, std::tm* local) {
    if (f.year < 1980 || f.year > 1980 + 127) return {};
    if (f.month < 1 || f.month > 12) return {};
    // Must follow the month check, because days_in_month() indexes its table with the month.
    if (f.day < 1 || f.day > days_in_month(f.year, f.month)) return {};
    if (f.hours < 0 || f.hours > 23 || f.minutes < 0 || f.minutes > 59 || f.twosecs < 0 ||
        f.twosecs > 29)
        return {};
    thread_local RecentlyMade<FieldsKey, Moment> recent;
    const FieldsKey key{f.year, f.month, f.day, f.hours, f.minutes, f.twosecs};
    const char* zone = std::getenv("TZ");
    if (const Moment* m = recent.find(key, zone)) {
        if (local != nullptr) *local = m->local;
        return m->when;
    }
    std::tm tm{};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hours;
    tm.tm_min = f.minutes;
    tm.tm_sec = f.twosecs * 2;
    // Leaves it to mktime to decide whether daylight saving applies; 0 would put summer stamps off
    // by the shift in zones that have it.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    // No valid moment can be mistaken for this error value, as -1 lies in 1969 or 1970 and years
    // before 1980 were refused above. Failures are not cached.
    if (t == static_cast<std::time_t>(-1)) return {};
    // Keeps tm as mktime left it, normalized and with tm_isdst settled, so a hit fills `local`
    // just as the first call did.
    recent.keep(key, zone, {t, tm});
    if (local != nullptr) *local = tm;
    return t;
}

std::string stamp_text(const StampFields& f) {
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day,
                  f.hours, f.minutes, 2 * f.twosecs);
    return text;
}

namespace {

void stamp_of(std::time_t when, std::uint16_t& fdate, std::uint16_t& ftime, bool* clamped) {
    std::tm tm{};
    const bool known = localtime_r(&when, &tm) != nullptr;
    // tm_year counts from 1900, so 80 is 1980 and 207 is 2107, the last year seven bits can hold.
    if (clamped != nullptr) *clamped = !known || tm.tm_year < 80 || tm.tm_year > 80 + 127;
    if (!known || tm.tm_year < 80) {
        fdate = 1 << 5 | 1;  // 1980-01-01 00:00:00
        ftime = 0;
        return;
    }
    if (tm.tm_year > 80 + 127) {
        fdate = 127 << 9 | 12 << 5 | 31;  // 2107-12-31 23:59:58
        ftime = 23 << 11 | 59 << 5 | 29;
        return;
    }
    fdate = static_cast<std::uint16_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
    // A leap second of 60 would halve to 30, which local_moment() refuses; capping at 59 gives 29.
    ftime =
        static_cast<std::uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | std::min(tm.tm_sec, 59) / 2);
}

}  // namespace

void os2_stamp(std::time_t when, std::uint16_t& fdate, std::uint16_t& ftime, bool* clamped) {
    thread_local RecentlyMade<std::time_t, Stamp> recent;
    const char* zone = std::getenv("TZ");
    if (const Stamp* s = recent.find(when, zone)) {
        fdate = s->fdate;
        ftime = s->ftime;
        if (clamped != nullptr) *clamped = s->clamped;
        return;
    }
    // Recorded even when the caller passes no `clamped`, so that a later hit can answer a caller
    // who does.
    bool was_clamped = false;
    stamp_of(when, fdate, ftime, &was_clamped);
    recent.keep(when, zone, {fdate, ftime, was_clamped});
    if (clamped != nullptr) *clamped = was_clamped;
}

}  // namespace cv
