/*
 * Converts calendar values between fields, the fixed text form and a day number whose fraction is
 * the time of day. The static converters work on a DateTime the caller passes; the object methods
 * apply them to m_dt or fill it from the local clock. Arithmetic goes through the day number:
 * fields become a double, the offset is added, and the double is split back into fields, rounded
 * to whole seconds. Text and positive in-range day numbers get a freshly computed weekday, while a
 * DateTime handed in whole keeps its own.
 */
#include "core/sys_time.h"
#include "core/os.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Serves as the start value and as the result for day number 0. Its weekday 0 sets it apart from
// the real 1900-01-01, a Monday, although DateTimeToFloat turns both into 2.0.
constexpr DateTime kZero{1900, 1, 1, 0, 0, 0, 0};
// 400 * 365 days plus 97 leap days; the calendar repeats exactly after this many.
constexpr int kDaysIn400Years = 146097;
// 9999-12-31 23:59:59
constexpr double kMaxDayNumber = 2958465.0 + 86399.0 / 86400.0;

int year_days(int year) { return CSysTime::IsLeapYear(year) ? 366 : 365; }

// Days from 1900-01-01 to the first of January of year, without a loop so a
// wild year cannot stall the caller.
long long days_before_year(int year) {
    if (year <= 1900) return 0;
    // Only full years before the given one add leap days, hence year - 1. For 1905: 5 * 365 =
    // 1825, plus leaps(1904) - leaps(1899) = 461 - 460 = 1, gives 1826.
    const long long y = year - 1;
    auto leaps = [](long long n) { return n / 4 - n / 100 + n / 400; };
    return 365LL * (year - 1900) + (leaps(y) - leaps(1899));
}

bool local_now(std::tm& out) {
    const std::time_t t = std::time(nullptr);
    return Ferrolite::os_local_time(t, out);
}

}  // namespace

CSysTime::CSysTime() : m_dt(kZero) {}
CSysTime::~CSysTime() = default;

CSysTime& CSysTime::operator=(const CSysTime& other) {
    m_dt = other.m_dt;
    return *this;
}

bool CSysTime::IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int CSysTime::GetDaysInMonth(int year, int month) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    if (month == 2 && IsLeapYear(year)) return 29;
    return kDays[month - 1];
}

int CSysTime::GetWeek(int year, int month, int day) {
    const DateTime dt{year, month, day, 0, 0, 0, 0};
    const long long n = static_cast<long long>(std::floor(DateTimeToFloat(&dt)));
    // Day number 2 is Monday 1900-01-01: (2 + 5) % 7 = 0, plus 1 gives 1. The second modulo keeps
    // the result in 1-7 when n is negative.
    return int(((n + 5) % 7 + 7) % 7) + 1;
}

// Checks the length and the five separators only; digits and ranges are not looked at.
bool CSysTime::CheckFormat(const char* text) {
    if (!text || std::strlen(text) != 19) return false;
    return text[4] == '-' && text[7] == '-' && text[10] == ' ' && text[13] == ':' && text[16] == ':';
}

int CSysTime::StrToDateTime(DateTime* dt, const char* text) {
    if (!dt || !text) return 1;
    // Each field on its own, so one that does not parse keeps only its own value.
    struct Field {
        size_t pos;
        int width;
        int* dst;
    } fields[] = {{0, 4, &dt->year}, {5, 2, &dt->month},  {8, 2, &dt->day},
                  {11, 2, &dt->hour}, {14, 2, &dt->minute}, {17, 2, &dt->second}};
    const size_t len = std::strlen(text);
    for (const Field& f : fields) {
        // The fields stand in text order, so a short text leaves this one and all later ones as
        // they were.
        if (f.pos >= len) break;
        // Zero-filled and longer than the widest field, so the copied piece is always terminated
        // for sscanf.
        char part[8] = {};
        std::memcpy(part, text + f.pos, std::min(size_t(f.width), len - f.pos));
        int v = 0;
        if (std::sscanf(part, "%d", &v) == 1) *f.dst = v;
    }
    dt->weekday = GetWeek(dt->year, dt->month, dt->day);
    return 1;
}

int CSysTime::DateTimeToStr(char* out, DateTime* dt) {
    if (!out || !dt) return 1;
    // Changes the caller's value too: day number 1.0, held as January 1900 with day 0, prints as
    // 1900-01-01 and stays that way.
    if (dt->day <= 0) dt->day = 1;
    char text[96];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", dt->year, dt->month, dt->day,
                  dt->hour, dt->minute, dt->second);
    // Fields out of range would run past the 19 characters callers size for.
    const size_t n = std::min<size_t>(std::strlen(text), 19);
    std::memcpy(out, text, n);
    out[n] = '\0';
    return 1;
}

double CSysTime::DateTimeToFloat(const DateTime* dt) {
    if (!dt) return 0;
    // Starts at 2 because 1900-01-01 is day number 2. For 1900-03-01 the sum is 2 + 31 + 28 + 0 =
    // 61.
    double n = 2.0 + double(days_before_year(dt->year));
    // The cap lets a too large month add all twelve months and no more, which also bounds the
    // loop; a month below 1 adds nothing.
    const int months = dt->month > 13 ? 13 : dt->month;
    for (int m = 1; m < months; ++m) n += GetDaysInMonth(dt->year, m);
    n += double(dt->day) - 1;
    n += dt->hour / 24.0 + dt->minute / 1440.0 + dt->second / 86400.0;
    return n;
}

int CSysTime::FloatToDateTime(DateTime* dt, double day_number) {
    if (!dt) return 1;
    if (day_number == 0 || !std::isfinite(day_number) || day_number < 0 || day_number > kMaxDayNumber) {
        *dt = kZero;
        return 1;
    }
    // Round to the second on the whole number, so 23:59:59.7 carries into the next day.
    const long long total = std::llround(day_number * 86400.0);
    // One-based day counted from January 1900: day number 2 gives 1, the first of January. The
    // loops below rely on this and compare with > so the last day of a year or month stays in it.
    long long d = total / 86400 - 1;
    const long long s = total % 86400;
    int year = 1900;
    // 1900 is not a leap year, so start the 400-year skips at 1901 (day 366).
    if (d > 365 + kDaysIn400Years) {
        // Day 146463 is 2301-01-01: one cycle comes off, leaving 366 with year 2300, and the loop
        // below moves that to day 1 of 2301. Like 1900, the years reached here are never leap
        // years.
        const long long cycles = (d - 366) / kDaysIn400Years;
        d -= cycles * kDaysIn400Years;
        year += int(cycles * 400);
    }
    while (d > year_days(year)) {
        d -= year_days(year);
        ++year;
    }
    int month = 1;
    while (month < 12 && d > GetDaysInMonth(year, month)) {
        d -= GetDaysInMonth(year, month);
        ++month;
    }
    dt->year = year;
    dt->month = month;
    dt->day = int(d);
    dt->hour = int(s / 3600);
    dt->minute = int(s % 3600 / 60);
    dt->second = int(s % 60);
    dt->weekday = GetWeek(year, month, dt->day);
    return 1;
}

double CSysTime::StrToFloat(const char* text) {
    // Fields missing from the text keep these values, so "2024-03" means 2024-03-01 00:00:00 and a
    // null text gives 2.0.
    DateTime dt = kZero;
    StrToDateTime(&dt, text);
    return DateTimeToFloat(&dt);
}

int CSysTime::FloatToStr(char* out, double day_number) {
    DateTime dt = kZero;
    FloatToDateTime(&dt, day_number);
    return DateTimeToStr(out, &dt);
}

int CSysTime::Now() {
    std::tm tm{};
    // On failure the old value stays untouched.
    if (!local_now(tm)) return 0;
    m_dt.year = tm.tm_year + 1900;
    m_dt.month = tm.tm_mon + 1;
    m_dt.day = tm.tm_mday;
    m_dt.hour = tm.tm_hour;
    m_dt.minute = tm.tm_min;
    // A tm may carry second 60 for a leap second; it is folded into 59.
    m_dt.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
    m_dt.weekday = tm.tm_wday == 0 ? 7 : tm.tm_wday;
    return 1;
}

int CSysTime::SetDT(const DateTime& dt) {
    m_dt = dt;
    return 1;
}

int CSysTime::SetDT(const char* text) {
    if (CheckFormat(text)) {
        StrToDateTime(&m_dt, text);
        return 1;
    }
    m_dt = DateTime{1900, 1, 0, 0, 0, 0, 0};
    m_dt.weekday = GetWeek(1900, 1, 0);
    return 0;
}

int CSysTime::SetDT(const std::string& text) { return SetDT(text.c_str()); }

int CSysTime::SetDT(double day_number) { return FloatToDateTime(&m_dt, day_number); }

DateTime CSysTime::GetDateTime() const { return m_dt; }

int CSysTime::GetDateTime(int form, std::string& out) const {
    char buf[96];
    if (form != 0)
        std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", m_dt.year, m_dt.month, m_dt.day,
                      m_dt.hour, m_dt.minute, m_dt.second);
    else
        std::snprintf(buf, sizeof(buf), "%02d%02d%02d%02d%04d.%02d", m_dt.month, m_dt.day, m_dt.hour,
                      m_dt.minute, m_dt.year, m_dt.second);
    out = buf;
    return 0;
}

std::string CSysTime::GetString() {
    // Exactly the 19 characters and the terminator that DateTimeToStr writes at most.
    char buf[20];
    DateTimeToStr(buf, &m_dt);
    return buf;
}

std::string CSysTime::GetRecent() const {
    std::tm tm{};
    // If the local time cannot be read, the value counts as not today and the date is shown.
    const bool today = local_now(tm) && tm.tm_year + 1900 == m_dt.year && tm.tm_mon + 1 == m_dt.month &&
                       tm.tm_mday == m_dt.day;
    char buf[32];
    if (today)
        std::snprintf(buf, sizeof(buf), "%02d:%02d", m_dt.hour, m_dt.minute);
    else
        std::snprintf(buf, sizeof(buf), "%02d-%02d", m_dt.month, m_dt.day);
    return buf;
}

double CSysTime::GetFloat() const { return DateTimeToFloat(&m_dt); }

int CSysTime::operator-(const CSysTime& other) const {
    // Most seconds have no exact binary fraction of a day, so the difference is rounded, not cut,
    // to avoid losing one.
    const double secs = std::round(86400.0 * (GetFloat() - other.GetFloat()));
    // Clamp before the cast, since converting a double outside the int range is undefined.
    if (!(secs > double(INT_MIN))) return INT_MIN;
    if (!(secs < double(INT_MAX))) return INT_MAX;
    return int(secs);
}

CSysTime CSysTime::operator+(double days) const {
    CSysTime t;
    // Normalises through the day number: 2024-02-28 plus 2 gives 2024-03-01, plus 0.5 adds twelve
    // hours. A sum outside the supported range becomes the value of day number 0.
    t.SetDT(GetFloat() + days);
    return t;
}

CSysTime CSysTime::operator-(double days) const {
    CSysTime t;
    t.SetDT(GetFloat() - days);
    return t;
}
