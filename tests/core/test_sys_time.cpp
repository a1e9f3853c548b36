/*
 * Checks CSysTime, which converts between calendar fields, text and a day number whose whole part
 * counts days and whose fraction is the time of day. Day 2.0 is 1900-01-01, and weekdays run from
 * 1 for Monday to 7 for Sunday. The static conversions are tested first with known dates and a
 * day-by-day walk, then the object's text parsing, text output, arithmetic and current time, which
 * are compared mostly through GetString.
 */
#include "core/sys_time.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// The last field, the weekday, stays 0: the conversion to a day number works without it, and the
// way back fills it in.
DateTime dt_of(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) { return DateTime{y, mo, d, h, mi, s, 0}; }

// Twenty bytes hold the 19 characters of the full date and time plus the terminator.
std::string text_of(double day_number) {
    char buf[20];
    CSysTime::FloatToStr(buf, day_number);
    return buf;
}

}  // namespace

TEST(SysTime, DayNumbersAndWeekdays) {
    struct Case {
        DateTime dt;
        double number;
        int weekday;
    };
    // The whole part can be followed by hand: 1900-03-01 is 2 + 31 + 28 = 61. A quarter day is
    // 06:00. One minute, 1/1440, has no exact double, so a conversion that cut instead of rounding
    // could end a minute short.
    const std::vector<Case> cases = {
        {dt_of(1900, 1, 1), 2.0, 1},         // Monday
        {dt_of(1900, 3, 1), 61.0, 4},        // no 29 February in 1900
        {dt_of(1970, 1, 1), 25569.0, 4},     // Thursday
        {dt_of(2000, 1, 1), 36526.0, 6},     // Saturday
        {dt_of(2000, 2, 29), 36585.0, 2},    // Tuesday
        {dt_of(2000, 3, 1), 36586.0, 3},
        {dt_of(2024, 12, 31, 12), 45657.5, 2},
        {dt_of(1970, 1, 1, 6, 0, 0), 25569.25, 4},
        {dt_of(1970, 1, 1, 0, 1, 0), 25569.0 + 1.0 / 1440, 4},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(CSysTime::DateTimeToFloat(&c.dt), c.number) << c.dt.year << "-" << c.dt.month;
        EXPECT_EQ(CSysTime::GetWeek(c.dt.year, c.dt.month, c.dt.day), c.weekday) << c.number;
        DateTime back{};
        CSysTime::FloatToDateTime(&back, c.number);
        EXPECT_EQ(back.year, c.dt.year);
        EXPECT_EQ(back.month, c.dt.month);
        EXPECT_EQ(back.day, c.dt.day);
        EXPECT_EQ(back.hour, c.dt.hour);
        EXPECT_EQ(back.minute, c.dt.minute);
        EXPECT_EQ(back.weekday, c.weekday);
    }
    // 1900 divides by 100 but not by 400 and has no leap day, while 2000 divides by 400 and has
    // one. A month outside 1 to 12 gives 0.
    EXPECT_EQ(CSysTime::GetDaysInMonth(1900, 2), 28);
    EXPECT_EQ(CSysTime::GetDaysInMonth(2000, 2), 29);
    EXPECT_EQ(CSysTime::GetDaysInMonth(2023, 2), 28);
    EXPECT_EQ(CSysTime::GetDaysInMonth(2024, 13), 0);
    EXPECT_EQ(CSysTime::GetDaysInMonth(2024, 0), 0);
}

TEST(SysTime, EveryDayRoundTripsUpToYear9999) {
    // walks every day from 1900 to 2400, checking it follows the day before
    DateTime prev{};
    CSysTime::FloatToDateTime(&prev, 2.0);
    // 500 years of 365 days leave out the leap days, so the walk ends within 2399. It crosses 2000
    // with its leap day and 2100, 2200 and 2300 without.
    for (int n = 3; n < 2 + 365 * 500; ++n) {
        DateTime dt{};
        CSysTime::FloatToDateTime(&dt, n);
        ASSERT_DOUBLE_EQ(CSysTime::DateTimeToFloat(&dt), n) << n;
        const bool next_day = dt.year == prev.year && dt.month == prev.month && dt.day == prev.day + 1;
        const bool next_month = dt.year == prev.year && dt.month == prev.month + 1 && dt.day == 1 &&
                                prev.day == CSysTime::GetDaysInMonth(prev.year, prev.month);
        const bool next_year = dt.year == prev.year + 1 && dt.month == 1 && dt.day == 1 && prev.month == 12 &&
                               prev.day == 31;
        ASSERT_TRUE(next_day || next_month || next_year) << n;
        // Weekday 7 is followed by 1: 7 % 7 + 1.
        ASSERT_EQ(dt.weekday, prev.weekday % 7 + 1) << n;
        prev = dt;
    }
    // last day of a year stays in that year, far out too
    for (int year : {1900, 1999, 2000, 2100, 2300, 2301, 2700, 5000, 9999}) {
        // One second before midnight is where an error in rounding would spill into the next year.
        // Near year 9999 a double still separates day numbers about 40 microseconds apart, so the
        // second must survive.
        const DateTime dec31 = dt_of(year, 12, 31, 23, 59, 59);
        DateTime back{};
        CSysTime::FloatToDateTime(&back, CSysTime::DateTimeToFloat(&dec31));
        EXPECT_EQ(back.year, year);
        EXPECT_EQ(back.month, 12);
        EXPECT_EQ(back.day, 31);
        EXPECT_EQ(back.second, 59);
    }
}

TEST(SysTime, RoundingCarriesIntoTheNextDay) {
    // 23:59:59.7 rounds to the next midnight, never to 24:00:00
    EXPECT_EQ(text_of(36526.0 + 86399.7 / 86400.0), "2000-01-02 00:00:00");
    EXPECT_EQ(text_of(36526.0 + 86399.2 / 86400.0), "2000-01-01 23:59:59");
}

TEST(SysTime, OutOfRangeDayNumbersGiveTheZeroValue) {
    // NaN compares false with everything, so a plain lower-bound test would let it through, and
    // infinity or 1e300 cannot be converted to an integer day.
    const double bad[] = {0.0, -5.0, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(), 1e300};
    for (double d : bad) {
        // Filled with nines so that a field left unwritten shows.
        DateTime dt{9, 9, 9, 9, 9, 9, 9};
        CSysTime::FloatToDateTime(&dt, d);
        EXPECT_EQ(dt.year, 1900);
        EXPECT_EQ(dt.month, 1);
        EXPECT_EQ(dt.day, 1);
        EXPECT_EQ(dt.hour, 0);
        // Weekday 0 tells this value from the real 1900-01-01, which has weekday 1.
        EXPECT_EQ(dt.weekday, 0);
    }
}

TEST(SysTime, SetFromText) {
    struct Case {
        const char* text;
        int result;
        const char* shown;  // GetString afterwards
    };
    const std::vector<Case> cases = {
        {"2024-05-06 07:08:09", 1, "2024-05-06 07:08:09"},
        {"1900-01-01 00:00:00", 1, "1900-01-01 00:00:00"},
        {"2024-5-6 7:8:9", 0, "1900-01-01 00:00:00"},     // not zero-padded
        {"2024-05-06T07:08:09", 0, "1900-01-01 00:00:00"},
        {"2024-05-06 07:08:09 ", 0, "1900-01-01 00:00:00"},
        {"", 0, "1900-01-01 00:00:00"},
        {nullptr, 0, "1900-01-01 00:00:00"},
    };
    for (const auto& c : cases) {
        CSysTime t;
        EXPECT_EQ(t.SetDT(c.text), c.result) << (c.text ? c.text : "null");
        if (c.result == 0) {
            // 1.0 is the day before 1900-01-01, because the day field is still 0. This has to be
            // read before GetString, which changes the stored day.
            EXPECT_DOUBLE_EQ(t.GetFloat(), 1.0);
        }
        EXPECT_EQ(t.GetString(), c.shown);
        if (c.result == 0) {
            EXPECT_EQ(t.GetDateTime().day, 1);  // GetString moved day 0 to 1
        }
    }
    // letters in place of digits still pass the format check
    EXPECT_TRUE(CSysTime::CheckFormat("abcd-ef-gh ij:kl:mn"));
    CSysTime letters;
    EXPECT_EQ(letters.SetDT(std::string("abcd-ef-gh ij:kl:mn")), 1);
    // fields that do not parse keep their own value only
    CSysTime mixed;
    ASSERT_EQ(mixed.SetDT("2024-05-06 07:08:09"), 1);
    ASSERT_EQ(mixed.SetDT("2030-xx-07 yy:09:10"), 1);
    // Month 05 and hour 07 remain from the first text, and the other fields come from the second.
    EXPECT_EQ(mixed.GetString(), "2030-05-07 07:09:10");
}

TEST(SysTime, TextForms) {
    CSysTime t;
    t.SetDT(dt_of(2024, 5, 6, 7, 8, 9));
    std::string out;
    EXPECT_EQ(t.GetDateTime(1, out), 0);
    EXPECT_EQ(out, "2024-05-06 07:08:09");
    EXPECT_EQ(t.GetDateTime(0, out), 0);
    // The short form runs month, day, hour, minute, year, then a dot and the seconds.
    EXPECT_EQ(out, "050607082024.09");
    // wild fields cannot overrun a 20-byte buffer
    DateTime wild{INT_MIN, INT_MAX, INT_MAX, INT_MIN, INT_MIN, INT_MIN, 0};
    char buf[20];
    CSysTime::DateTimeToStr(buf, &wild);
    EXPECT_EQ(std::string(buf).size(), 19u);
}

TEST(SysTime, Arithmetic) {
    CSysTime a, b;
    a.SetDT("2024-02-28 12:00:00");
    b.SetDT("2024-02-29 12:00:00");
    EXPECT_DOUBLE_EQ(b.GetFloat() - std::floor(b.GetFloat()), 0.5);
    EXPECT_EQ(b - a, 86400);
    EXPECT_EQ(a - b, -86400);
    CSysTime c;
    c.SetDT("2024-02-28 12:00:01");
    // One second is 1/86400 of a day and is not exact in a double, so the difference has to be
    // rounded; cutting it could give 0.
    EXPECT_EQ(c - a, 1);
    EXPECT_EQ(a - c, -1);

    // 2024 is a leap year, so one day leads to 29 February and two to 1 March. 28 February is day
    // 59 of the year, so going back 59 days reaches 31 December.
    EXPECT_EQ((a + 1.0).GetString(), "2024-02-29 12:00:00");
    EXPECT_EQ((a + 2.0).GetString(), "2024-03-01 12:00:00");
    EXPECT_EQ((a - 59.0).GetString(), "2023-12-31 12:00:00");
    EXPECT_EQ((a + 0.5).GetString(), "2024-02-29 00:00:00");

    // more than 68 years apart does not fit an int of seconds
    CSysTime old_t, new_t;
    old_t.SetDT("1900-01-01 00:00:00");
    new_t.SetDT("2100-01-01 00:00:00");
    // The gap is 73049 days, or 6311433600 seconds, above the int limit of 2147483647. The result
    // stays at the limit of its sign and does not wrap.
    EXPECT_EQ(new_t - old_t, INT_MAX);
    EXPECT_EQ(old_t - new_t, INT_MIN);

    CSysTime copy;
    copy = b;
    EXPECT_EQ(copy.GetString(), "2024-02-29 12:00:00");
}

TEST(SysTime, NowAndRecent) {
    CSysTime now;
    ASSERT_EQ(now.Now(), 1);
    const DateTime dt = now.GetDateTime();
    EXPECT_GE(dt.year, 2024);
    EXPECT_EQ(dt.weekday, CSysTime::GetWeek(dt.year, dt.month, dt.day));
    char hm[8], md[8];
    snprintf(hm, sizeof(hm), "%02d:%02d", dt.hour, dt.minute);
    snprintf(md, sizeof(md), "%02d-%02d", dt.month, dt.day);
    // A time of today is shown as hour and minute, another day as month and day.
    EXPECT_EQ(now.GetRecent(), hm);
    const CSysTime yesterday = now - 1.0;
    const DateTime y = yesterday.GetDateTime();
    snprintf(md, sizeof(md), "%02d-%02d", y.month, y.day);
    EXPECT_EQ(yesterday.GetRecent(), md);
}
