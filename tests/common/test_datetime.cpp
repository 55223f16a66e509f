// Date conversions between packed values, day numbers, seconds since 1970
// and the template formatter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/DateTime.h"

namespace kestrel {
namespace {

// Fills the fields in declaration order with no range check, so the tests can hand over month 13
// or year 12345 as easily as a real date. The time defaults to midnight.
DateTime Make(int32_t y, int32_t mo, int32_t d, int32_t h = 0, int32_t mi = 0, int32_t s = 0) {
    return DateTime{y, mo, d, h, mi, s};
}

TEST(FormatDateTime, Templates) {
    const DateTime dt = Make(1994, 3, 5, 9, 7, 3);
    // The output is as long as the template, and codes work in either letter case. Only the first
    // place of a code is filled, so "DD/DD" keeps its second DD. The hour is filled with a space
    // where the other numbers take a zero. In "YY YYYY" the four-digit year is written from the
    // first YY on, over "YY Y", which leaves "1994" and then "YYY".
    const struct {
        const char* tmpl;
        const char* out;
    } cases[] = {
        {"MM-DD-YY", "03-05-94"},
        {"HH:II", " 9:07"},
        {"DD NNN YY  ", "05 Mar 94  "},
        {"YYYY-MM-DD", "1994-03-05"},
        {"dd.mm.yy", "05.03.94"},
        {"DD/DD", "05/DD"},
        {"YY YYYY", "1994YYY"},
        {"no codes here", "no codes here"},
        {"", ""},
        {"HH:II:SS", " 9:07:03"},
        {"Date: dd nnn yyyy", "Date: 05 Mar 1994"},
        {"D", "D"},
        {"YYY", "94Y"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatDateTime(dt, c.tmpl), c.out) << c.tmpl;
}

TEST(FormatDateTime, OddFields) {
    // A longer number keeps its first characters; a two-digit hour keeps no fill.
    EXPECT_EQ(FormatDateTime(Make(12345, 11, 30, 23, 59, 58), "YYYY-MM-DD HH:II:SS"),
              "1234-11-30 23:59:58");
    // The short year is the year's last two digits, while the four-character year above keeps the
    // first four digits of 12345.
    EXPECT_EQ(FormatDateTime(Make(2005, 1, 1), "YY"), "05");
    EXPECT_EQ(FormatDateTime(Make(2005, 13, 1), "NNN"), "???");
    // 65537 is 1 modulo 65536, so a month cut to 16 bits before its range check would come out as
    // "Jan".
    EXPECT_EQ(FormatDateTime(Make(2005, 65537, 1), "NNN"), "???");
}

TEST(MonthAbbrev, AllMonths) {
    const char* names[] = {"???", "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec", "???"};
    for (uint16_t m = 0; m <= 13; ++m) EXPECT_EQ(MonthAbbrev(m), names[m]) << m;
    EXPECT_EQ(MonthAbbrev(65535), "???");
}

TEST(FidoDateText, ReadsEveryMonthInAnyLetterCase) {
    const char* const names[] = {"Jan", "FEB", "mar", "Apr", "mAY", "Jun",
                                 "jul", "Aug", "SEP", "oct", "Nov", "dEC"};
    for (int m = 1; m <= 12; ++m) {
        DateTime dt;
        ASSERT_TRUE(ParseFidoDateText("05 " + std::string(names[m - 1]) + " 26  07:08:09", dt))
            << names[m - 1];
        EXPECT_EQ(dt.month, m) << names[m - 1];
        EXPECT_EQ(dt.day, 5);
        EXPECT_EQ(dt.year, 2026);
    }
    // The last name is split into two literals because a hex escape takes every hex digit after
    // it, and the "a" would be read as part of it. 0x8A has the same low six bits as "J" (0x4A),
    // and "." the same low five as "N", so a comparison that masks bits to ignore case would
    // wrongly accept them.
    for (const char* bad : {"Jnu", "J n", "Ja.",
                            "\x8A"
                            "an"}) {
        DateTime dt;
        EXPECT_FALSE(ParseFidoDateText("05 " + std::string(bad) + " 26  07:08:09", dt)) << bad;
    }
}

TEST(MonthAbbrev, ReadBackInAnyCaseAndOnlyWholeNames) {
    const struct {
        const char* name;
        int32_t month;
    } cases[] = {
        {"Jan", 1}, {"FEB", 2},  {"mar", 3}, {"aPr", 4}, {"Dec", 12},
        {"Ja", 0},  {"Janu", 0}, {"", 0},    {"???", 0}, {"J@N", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(MonthOfAbbrev(c.name), c.month) << c.name;
    for (uint16_t m = 1; m <= 12; ++m) EXPECT_EQ(MonthOfAbbrev(MonthAbbrev(m)), m);
}

// Every three characters of the letters in both cases and a few others:
// a month's name in any letter case, and nothing else, is a month.
TEST(MonthAbbrev, EveryThreeLettersAreAMonthOnlyWhenTheyNameOne) {
    // These eight characters include the neighbours of the letter ranges: "@" and "[" stand on
    // either side of A to Z, "`" and "{" on either side of a to z. With the 52 letters that makes
    // 60 characters, or 216,000 names of three.
    std::string alphabet = "@[`{ 0\x8A\xE1";
    for (char c = 'A'; c <= 'Z'; ++c) alphabet += {c, static_cast<char>(c - 'A' + 'a')};
    const char* const names[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    // Changes only a to z and leaves every other byte as it is, whatever the locale, so the
    // expected month does not depend on the case folding under test.
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    std::string name(3, ' ');
    for (char a : alphabet)
        for (char b : alphabet)
            for (char c : alphabet) {
                name = {a, b, c};
                // Stays 0 unless a name matches. The twelve names differ from one another, so at
                // most one can set it.
                int32_t expected = 0;
                for (int m = 0; m < 12; ++m)
                    if (upper(a) == names[m][0] && upper(b) == names[m][1] &&
                        upper(c) == names[m][2])
                        expected = m + 1;
                ASSERT_EQ(MonthOfAbbrev(name), expected) << name;
            }
}

TEST(TwoDigits, AlwaysTwoCharacters) {
    // The text is the first two characters of the number, with a zero in front if it has only one:
    // 123 gives "12", -15 gives "-1". This is not the remainder by 100, which would make 123 "23".
    const struct {
        int32_t v;
        const char* text;
    } cases[] = {{0, "00"},   {7, "07"},  {10, "10"},  {99, "99"},
                 {123, "12"}, {-5, "-5"}, {-15, "-1"}, {2147483647, "21"}};
    for (const auto& c : cases) {
        EXPECT_EQ(TwoDigits(c.v), c.text) << c.v;
        char out[3] = {'x', 'x', 'x'};
        PutTwoDigits(out, c.v);
        EXPECT_EQ(std::string(out, 2), c.text) << c.v;
        EXPECT_EQ(out[2], 'x') << c.v;  // nothing past the two
    }
    for (int32_t v = 0; v <= 99; ++v) {
        // There is no room for a terminator here: the function writes exactly two characters, and
        // callers must not expect a NUL.
        char out[2] = {'x', 'x'};
        PutTwoDigits(out, v);
        EXPECT_EQ(std::string(out, 2), (v < 10 ? "0" : "") + std::to_string(v)) << v;
    }
}

TEST(FidoDateText, LayoutAndOddFields) {
    const struct {
        DateTime dt;
        const char* text;
    } cases[] = {
        {Make(1994, 3, 5, 9, 7, 3), "05 Mar 94  09:07:03"},
        {Make(2000, 12, 31, 23, 59, 59), "31 Dec 00  23:59:59"},
        {Make(2079, 1, 1), "01 Jan 79  00:00:00"},
        {Make(1980, 0, 0), "00 ??? 80  00:00:00"},
        {Make(1980, 13, 123, 24, 60, 61), "12 ??? 80  24:60:61"},
        {Make(-5, 6, 7), "07 Jun -5  00:00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FidoDateText(c.dt), c.text) << c.text;
        // One byte longer than the text, so comparing the whole field checks both that the last
        // byte is untouched and that kFidoDateTextSize is the exact length of the text.
        std::string field(kFidoDateTextSize + 1, 'x');
        PutFidoDateText(field.data(), c.dt);
        EXPECT_EQ(field, std::string(c.text) + "x");  // nothing past the text, no NUL
    }
}

TEST(FidoDateText, ReadBack) {
    // The columns are fixed and the text must have at least 19 characters; what follows them is
    // ignored. Two-digit years turn at 80: 80 is read as 1980 and 79 as 2079. A text of the right
    // length is still refused if its parts stand in other columns, as with a single space before
    // the time.
    const struct {
        const char* text;
        bool ok;
        DateTime dt;
    } cases[] = {
        {"05 Mar 94  09:07:03", true, Make(1994, 3, 5, 9, 7, 3)},
        {" 5 Mar 94  09:07:03", true, Make(1994, 3, 5, 9, 7, 3)},  // a day with a leading space
        {"31 DEC 79  23:59:59", true, Make(2079, 12, 31, 23, 59, 59)},
        {"01 jan 80  00:00:00 and more", true, Make(1980, 1, 1)},
        {"05 Mar 94  09:07:0", false, {}},  // too short
        {"  Mar 94  09:07:03", false, {}},
        {"x5 Mar 94  09:07:03", false, {}},
        {"00 Mar 94  09:07:03", false, {}},
        {"05 Mrz 94  09:07:03", false, {}},
        {"05 Mar 9x  09:07:03", false, {}},
        {"05 Mar 94  24:00:00", false, {}},
        {"05 Mar 94  23:60:00", false, {}},
        {"05 Mar 94  23:00:60", false, {}},
        {"05-Mar-94  09:07:03", false, {}},
        {"05 Mar 94 09:07:03 ", false, {}},
        {"Sat 05 Mar 94 09:07", false, {}},
    };
    for (const auto& c : cases) {
        // Recognisable values in every field, so that a parser which stores some fields before
        // refusing the text is caught.
        DateTime out = Make(1, 2, 3, 4, 5, 6);
        ASSERT_EQ(ParseFidoDateText(c.text, out), c.ok) << '"' << c.text << '"';
        const DateTime want = c.ok ? c.dt : Make(1, 2, 3, 4, 5, 6);  // untouched when refused
        EXPECT_EQ(FidoDateText(out), FidoDateText(want)) << '"' << c.text << '"';
        // The year is compared by itself because the text holds only two digits of it: 1994 and
        // 2094 would print alike.
        EXPECT_EQ(out.year, want.year) << '"' << c.text << '"';
    }
    // Day 28 exists in every month, and 56 seconds is even, so packing loses nothing and one
    // comparison covers all six fields.
    for (uint16_t m = 1; m <= 12; ++m) {
        DateTime out;
        const DateTime dt = Make(1999, m, 28, 12, 34, 56);
        ASSERT_TRUE(ParseFidoDateText(FidoDateText(dt), out)) << m;
        EXPECT_EQ(PackDateTime(out), PackDateTime(dt)) << m;
    }
}

TEST(Packed, LayoutAndRoundTrip) {
    // 5 March 1994 09:05:07: date word (14 << 9) | (3 << 5) | 5, time word (9 << 11) | (5 << 5)
    // | 3.
    const PackedDateTime p = PackDateTime(Make(1994, 3, 5, 9, 5, 7));
    // The date word is the high half, so packed values within range sort by time. The year is
    // counted from 1980 (1994 gives 14) and the seconds are halved (7 gives 3).
    EXPECT_EQ(p, (((14u << 9) | (3u << 5) | 5u) << 16) | ((9u << 11) | (5u << 5) | 3u));
    const DateTime back = UnpackDateTime(p);
    EXPECT_EQ(back.year, 1994);
    EXPECT_EQ(back.month, 3);
    EXPECT_EQ(back.day, 5);
    EXPECT_EQ(back.hour, 9);
    EXPECT_EQ(back.min, 5);
    EXPECT_EQ(back.sec, 6);  // two-second steps
    EXPECT_EQ(PackedToDateStr(p), "03-05-94");
    EXPECT_EQ(PackedToTimeStr(p), "09:05:06");

    // With all bits set, each field shows its full width: 7 bits of year, 4 of month, 5 of day, 5
    // of hour, 6 of minute and 5 of two-second steps (31 * 2 = 62). Unpacking does not check
    // ranges, so month 15 and hour 31 come back as they are.
    const DateTime top = UnpackDateTime(0xFFFFFFFFu);
    EXPECT_EQ(top.year, 1980 + 127);
    EXPECT_EQ(top.month, 15);
    EXPECT_EQ(top.day, 31);
    EXPECT_EQ(top.hour, 31);
    EXPECT_EQ(top.min, 63);
    EXPECT_EQ(top.sec, 62);
}

TEST(Packed, FieldsSpillInsteadOfBeingMasked) {
    // Sixty seconds is thirty steps: one more than the field holds, so it adds into the minutes.
    EXPECT_EQ(PackDateTime(Make(1980, 1, 1, 0, 0, 64)), PackDateTime(Make(1980, 1, 1, 0, 1, 0)));
}

TEST(Packed, DateAndTimeText) {
    EXPECT_EQ(PackedToDateStr(PackDateTime(Make(2000, 12, 31))), "12-31-00");
    EXPECT_EQ(PackedToDateStr(PackDateTime(Make(2005, 1, 9))), "01-09-05");
    // Odd seconds go down to the even one below, so 59 becomes 58 and nothing carries into the
    // minute.
    for (int s = 0; s < 60; ++s) {
        std::string t = PackedToTimeStr(PackDateTime(Make(2000, 1, 1, 23, 59, s)));
        ASSERT_EQ(t.size(), 8u);
        EXPECT_EQ((t[7] - '0') % 2, 0) << t;
        EXPECT_EQ(t.substr(0, 6), "23:59:");
    }
}

TEST(Packed, NowIsTheLocalClock) {
    // The clock is read on both sides of the call, so the packed time must lie between the two
    // readings even if a second passes in the middle.
    std::time_t before = std::time(nullptr);
    PackedDateTime p = NowPacked();
    std::time_t after = std::time(nullptr);
    std::tm lb{}, la{};
    localtime_r(&before, &lb);
    localtime_r(&after, &la);
    DateTime dt = UnpackDateTime(p);
    EXPECT_EQ(dt.sec % 2, 0);
    // Local time without zone adjustment: compare as seconds since 1970 of the local fields.
    auto local_seconds = [](const std::tm& t) {
        // Local fields are treated as if they were UTC. The result is not the true time since
        // 1970, but both sides are converted the same way and can be compared.
        return DateTimeToUnix(
            Make(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec));
    };
    int32_t now = DateTimeToUnix(dt);
    // Packing may drop one second: a clock at :07 is stored as :06. It never rounds up, so the
    // upper bound needs no such allowance.
    EXPECT_GE(now, local_seconds(lb) - 1);
    EXPECT_LE(now, local_seconds(la));
}

TEST(DayNumber, KnownDays) {
    const struct {
        int32_t y, m, d, jd;
    } cases[] = {
        {1970, 1, 1, 2440588},   {2000, 1, 1, 2451545}, {2000, 2, 29, 2451604},
        {2000, 3, 1, 2451605},   {1900, 3, 1, 2415080}, {1600, 1, 1, 2305448},
        {2400, 12, 31, 2598007}, {1980, 1, 1, 2444240},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DayNumber(Make(c.y, c.m, c.d)), c.jd) << c.y << "-" << c.m << "-" << c.d;
        int32_t y = 0, m = 0, d = 0;
        DayNumberToDate(c.jd, y, m, d);
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(m, c.m);
        EXPECT_EQ(d, c.d);
    }
}

TEST(DayNumber, AgreesWithTheGregorianCalendar1600To2400) {
    auto leap = [](int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
    const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The starting number comes from the function under test and is then counted up by one a day,
    // so this loop proves that days follow on without gaps or repeats. KnownDays fixes the
    // absolute value for 1 January 1600.
    int32_t jd = DayNumber(Make(1600, 1, 1));
    for (int y = 1600; y <= 2400; ++y) {
        for (int m = 1; m <= 12; ++m) {
            int days = lengths[m - 1] + (m == 2 && leap(y) ? 1 : 0);
            for (int d = 1; d <= days; ++d, ++jd) {
                ASSERT_EQ(DayNumber(Make(y, m, d)), jd) << y << "-" << m << "-" << d;
                int32_t yy = 0, mm = 0, dd = 0;
                DayNumberToDate(jd, yy, mm, dd);
                ASSERT_TRUE(yy == y && mm == m && dd == d) << y << "-" << m << "-" << d;
            }
        }
    }
    // 29 February of 1900 and 2100 is the first of March.
    EXPECT_EQ(DayNumber(Make(1900, 2, 29)), DayNumber(Make(1900, 3, 1)));
    EXPECT_EQ(DayNumber(Make(2100, 2, 29)), DayNumber(Make(2100, 3, 1)));
}

TEST(UnixSeconds, Conversions) {
    EXPECT_EQ(DateTimeToUnix(Make(1970, 1, 1)), 0);
    EXPECT_EQ(DateTimeToUnix(Make(1980, 1, 1)), 315532800);
    // The last second a signed 32-bit count can hold.
    EXPECT_EQ(DateTimeToUnix(Make(2038, 1, 19, 3, 14, 7)), 2147483647);
    const DateTime dt = UnixToDateTime(86399);
    EXPECT_EQ(dt.year, 1970);
    EXPECT_EQ(dt.month, 1);
    EXPECT_EQ(dt.day, 1);
    EXPECT_EQ(dt.hour, 23);
    EXPECT_EQ(dt.min, 59);
    EXPECT_EQ(dt.sec, 59);
    const DateTime leap = UnixToDateTime(951782400 + 3661);  // 29 February 2000 01:01:01
    EXPECT_EQ(leap.year, 2000);
    EXPECT_EQ(leap.month, 2);
    EXPECT_EQ(leap.day, 29);
    EXPECT_EQ(leap.hour, 1);
    EXPECT_EQ(leap.min, 1);
    EXPECT_EQ(leap.sec, 1);
    // One second is less than a two-second step, so it is lost and the answer is exactly midnight.
    // In the next case 09:05:07 comes back as 09:05:06.
    EXPECT_EQ(PackedToUnix(PackDateTime(Make(1980, 1, 1, 0, 0, 1))), 315532800);
    EXPECT_EQ(PackedToUnix(PackDateTime(Make(1994, 3, 5, 9, 5, 7))), 762858306);
}

TEST(UnixSeconds, RoundTripEveryHourOfYears) {
    // The step is 25,213 seconds, under a third of a day, so every day in the range is tried at
    // several different times of day. The limit leaves enough room below INT32_MAX for the last
    // addition not to overflow.
    for (int32_t s = 0; s < 2100000000; s += 3600 * 7 + 13) {
        ASSERT_EQ(DateTimeToUnix(UnixToDateTime(s)), s);
    }
}

TEST(UnixSeconds, EachAnswerIsItsOwnDayWhateverWasAskedBefore) {
    // In turn: the same day again, the days before and after, days far off
    // and before 1970, and back.
    const int32_t times[] = {86399,     86400,     86399,     0,          -1,        -86400,
                             -86401,    951782400, 951782399, 951868800,  951786061, INT32_MIN,
                             INT32_MAX, INT32_MIN, 0,         2147397247, 2147397248};
    // The order of the times matters, since an answer kept from one call must not show in the
    // next. Adding a day to 2147397247 gives exactly INT32_MAX, and adding it to 2147397248 would
    // overflow.
    for (const int32_t s : times) {
        const DateTime dt = UnixToDateTime(s);
        // Division in C++ rounds toward zero, so the remainder is first made non-negative to round
        // down before 1970. For -1 the remainder is 86399 and the day is -1, which leaves second
        // 86399: 31 December 1969, 23:59:59. The 64-bit type keeps INT32_MIN from overflowing in
        // the subtraction.
        const int64_t day = (static_cast<int64_t>(s) - ((s % 86400 + 86400) % 86400)) / 86400;
        const int64_t second = static_cast<int64_t>(s) - day * 86400;
        int32_t y = 0, m = 0, d = 0;
        DayNumberToDate(static_cast<int32_t>(day + 2440588), y, m, d);
        EXPECT_EQ(dt.year, y) << s;
        EXPECT_EQ(dt.month, m) << s;
        EXPECT_EQ(dt.day, d) << s;
        EXPECT_EQ(dt.hour, second / 3600) << s;
        EXPECT_EQ(dt.min, second % 3600 / 60) << s;
        EXPECT_EQ(dt.sec, second % 60) << s;
    }
}

// The offset a message's time-zone kludge carries, under zones east and west
// of UTC, with and without summer time and half hours; the zone is set
// through TZ as a node's environment would set it.
TEST(UtcOffsetText, FourDigitsMinusOnlyWestOfUtc) {
    const std::time_t winter = 1767225600;  // 2026-01-01 00:00 UTC
    const std::time_t summer = 1782864000;  // 2026-07-01 00:00 UTC
    // The sign in a TZ string is the reverse of the expected text: "MSK-3" is three hours east of
    // UTC and gives "0300", while "NST3:30" is west and gives "-0330". East has no plus sign.
    struct Case {
        const char* tz;
        std::time_t when;
        const char* offset;
    } cases[] = {
        {"UTC0", winter, "0000"},
        {"MSK-3", winter, "0300"},
        {"EST5EDT,M3.2.0,M11.1.0", winter, "-0500"},
        {"EST5EDT,M3.2.0,M11.1.0", summer, "-0400"},
        {"IST-5:30", summer, "0530"},
        {"NST3:30", winter, "-0330"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", summer, "0200"},
        {"Europe/Moscow", summer, "0300"},
        {"America/New_York", winter, "-0500"},
    };
    const char* saved = std::getenv("TZ");
    // Copied before the loop because setenv may change or free the string that getenv pointed to.
    // After this, saved serves only to tell whether TZ was set.
    std::string before = saved ? saved : "";
    for (const Case& c : cases) {
        // Named zones need the zone database (the tzdata package).
        if (std::strchr(c.tz, '/') != nullptr &&
            ::access((std::string("/usr/share/zoneinfo/") + c.tz).c_str(), R_OK) != 0)
            continue;
        ::setenv("TZ", c.tz, 1);
        ::tzset();
        // An EXPECT lets the loop go on to the code that restores TZ; an ASSERT would return here
        // and leave later tests in this process with the wrong zone.
        EXPECT_EQ(UtcOffsetText(c.when), c.offset) << c.tz;
    }
    // An unset TZ and an empty one are different settings, so a variable that was absent is
    // removed, not set to "". The tzset afterwards makes the C library take up the restored zone.
    if (saved)
        ::setenv("TZ", before.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace kestrel
