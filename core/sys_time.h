#pragma once
#include <string>

// A calendar value in local time. weekday: 1 = Monday .. 7 = Sunday, 0 only in
// the value of day number 0.
struct DateTime {
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
    int weekday;
};

// Date and time of day with conversions to the day number (days since
// 30 December 1899, time of day as fraction) and the text form
// "YYYY-MM-DD hh:mm:ss". Dates before 1900 are not supported. One object is
// not locked.
class CSysTime {
public:
    CSysTime();
    virtual ~CSysTime();
    CSysTime(const CSysTime&) = default;
    CSysTime& operator=(const CSysTime& other);

    int Now();
    int SetDT(const DateTime& dt);
    // 0 when the text is not in the fixed form; the value is then day number 1.0
    // (1900-01 with day 0).
    int SetDT(const char* text);
    int SetDT(const std::string& text);
    int SetDT(double day_number);

    DateTime GetDateTime() const;
    // form != 0: "YYYY-MM-DD hh:mm:ss"; form 0: "MMDDhhmmYYYY.ss". Result 0.
    int GetDateTime(int form, std::string& out) const;
    // Moves a day of 0 or less to 1 first, as DateTimeToStr does.
    std::string GetString();
    // "hh:mm" for a value of today, otherwise "MM-DD".
    std::string GetRecent() const;
    double GetFloat() const;

    // Seconds between the values, rounded, clamped to the int range.
    int operator-(const CSysTime& other) const;
    CSysTime operator+(double days) const;
    CSysTime operator-(double days) const;

    static bool IsLeapYear(int year);
    // 0 for a month outside 1-12.
    static int GetDaysInMonth(int year, int month);
    static int GetWeek(int year, int month, int day);
    static bool CheckFormat(const char* text);
    static int StrToDateTime(DateTime* dt, const char* text);
    // out holds at least 20 bytes; the text is cut to 19 characters.
    static int DateTimeToStr(char* out, DateTime* dt);
    static double DateTimeToFloat(const DateTime* dt);
    // A day number that is not finite, negative or past year 9999 gives the
    // value of day number 0.
    static int FloatToDateTime(DateTime* dt, double day_number);
    static double StrToFloat(const char* text);
    // out holds at least 20 bytes.
    static int FloatToStr(char* out, double day_number);

private:
    DateTime m_dt;
};
