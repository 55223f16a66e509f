// Dates in the shapes the message bases keep them: the "MM-DD-YY" and HH:MM
// texts of the area interface, 32-bit packed date-times (date in the high
// word, time in two-second steps in the low word), and seconds since 1970 in
// local time (no time-zone adjustment).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace kestrel {

struct DateTime {
    int32_t year = 0;  // full year
    int32_t month = 0;
    int32_t day = 0;
    int32_t hour = 0;
    int32_t min = 0;
    int32_t sec = 0;
};

using PackedDateTime = uint32_t;

DateTime UnpackDateTime(PackedDateTime p);
PackedDateTime PackDateTime(const DateTime& dt);
PackedDateTime NowPacked();
// The local time now, to the second.
DateTime NowLocal();

std::string PackedToDateStr(PackedDateTime p);  // "MM-DD-YY"
std::string PackedToTimeStr(PackedDateTime p);  // "HH:MM:SS", even seconds
// Their eight characters at out, without a string.
void PutPackedDate(char* out, PackedDateTime p);
void PutPackedTime(char* out, PackedDateTime p);

int32_t DayNumber(const DateTime& dt);  // Julian day; 1970-01-01 is 2440588
void DayNumberToDate(int32_t jd, int32_t& year, int32_t& month, int32_t& day);

DateTime UnixToDateTime(int32_t seconds);
int32_t DateTimeToUnix(const DateTime& dt);
int32_t PackedToUnix(PackedDateTime p);

// Fills DD MM YYYY YY HH II SS NNN codes (any case, first occurrence each) of
// the template; the result is as long as the template.
std::string FormatDateTime(const DateTime& dt, const std::string& tmpl);

// The local clock's offset from UTC at the moment when, as a message's
// time-zone kludge gives it: hours and minutes in four digits, a minus sign
// only west of UTC ("0300", "-0500", "0000", "0530").
std::string UtcOffsetText(std::time_t when);

// v in two characters, a leading zero below 10 ("07", "12"); a number of
// more characters keeps its first two ("12" for 123, "-1" for -15).
std::string TwoDigits(int32_t v);
// The two characters of TwoDigits(v) at out, without a string. Inline, and
// taken from a table of "00" to "99": every date a move reads or writes is
// laid out through it, a dozen times a message.
void PutTwoDigitsOutOfRange(char* out, int32_t v);
struct TwoDigitTable {
    char pairs[200];
};
constexpr TwoDigitTable MakeTwoDigitTable() {
    TwoDigitTable t{};
    for (int v = 0; v < 100; ++v) {
        t.pairs[2 * v] = static_cast<char>('0' + v / 10);
        t.pairs[2 * v + 1] = static_cast<char>('0' + v % 10);
    }
    return t;
}
inline constexpr TwoDigitTable kTwoDigitTable = MakeTwoDigitTable();
inline void PutTwoDigits(char* out, int32_t v) {
    if (v < 0 || v > 99) {
        PutTwoDigitsOutOfRange(out, v);
        return;
    }
    out[0] = kTwoDigitTable.pairs[2 * v];
    out[1] = kTwoDigitTable.pairs[2 * v + 1];
}
// The year a two-digit year of a message date stands for: 80-99 are
// 1980-1999, 00-79 are 2000-2079.
int32_t FullYear(int32_t yy);

// "Jan" .. "Dec", "???" for any other number.
std::string MonthAbbrev(uint16_t month);
// 1 .. 12 for a month's three letters in any case, 0 for anything else.
int32_t MonthOfAbbrev(std::string_view name);

// The date text of a FidoNet message header, "DD Mon YY  HH:MM:SS".
std::string FidoDateText(const DateTime& dt);
// Its characters (always kFidoDateTextSize of them, no NUL) at out.
constexpr std::size_t kFidoDateTextSize = 19;
void PutFidoDateText(char* out, const DateTime& dt);
// Reads that text back (years 80-99 are 1980-1999, 00-79 are 2000-2079);
// false when it is not in that layout.
bool ParseFidoDateText(std::string_view text, DateTime& out);
// "MM-DD-YY" and "HH:MM" or "HH:MM:SS" as the area interface gives them.
DateTime DateTimeOfTexts(const std::string& date, const std::string& time);

}  // namespace kestrel
