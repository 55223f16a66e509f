#include "common/DateTime.h"

#include <algorithm>
#include <cstdint>
#include <ctime>

#include "common/Strings.h"

namespace kestrel {

namespace {

constexpr int32_t kUnixEpochDay = 2440588;  // 1 January 1970
constexpr int32_t kSecondsPerDay = 86400;

// Results are defined as 32-bit arithmetic; wider intermediates keep an
// out-of-range field from overflowing a signed int before the cut.
int32_t Wrap32(int64_t v) {
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void Overwrite(std::string& r, std::size_t pos, const std::string& value) {
    for (std::size_t i = 0; i < value.size() && pos + i < r.size(); ++i) r[pos + i] = value[i];
}

}  // namespace

DateTime UnpackDateTime(PackedDateTime p) {
    DateTime dt;
    dt.sec = static_cast<int32_t>(p & 0x1F) * 2;
    dt.min = static_cast<int32_t>((p >> 5) & 0x3F);
    dt.hour = static_cast<int32_t>((p >> 11) & 0x1F);
    dt.day = static_cast<int32_t>((p >> 16) & 0x1F);
    dt.month = static_cast<int32_t>((p >> 21) & 0x0F);
    dt.year = static_cast<int32_t>((p >> 25) & 0x7F) + 1980;
    return dt;
}

PackedDateTime PackDateTime(const DateTime& dt) {
    // Fields are added, not masked: a value out of range spills into its neighbour.
    uint32_t date = (static_cast<uint32_t>(dt.year - 1980) << 9) +
                    (static_cast<uint32_t>(dt.month) << 5) + static_cast<uint32_t>(dt.day);
    uint32_t time = (static_cast<uint32_t>(dt.hour) << 11) + (static_cast<uint32_t>(dt.min) << 5) +
                    static_cast<uint32_t>(dt.sec / 2);
    return (date << 16) + time;
}

DateTime NowLocal() {
    // Asked for every message a move writes (its arrival date): the local
    // time is worked out once per second, not again for each message.
    thread_local std::time_t lastAsked = -1;
    thread_local DateTime lastTime;
    const std::time_t now = std::time(nullptr);
    if (now == lastAsked) return lastTime;
    std::tm local{};
    localtime_r(&now, &local);
    DateTime dt;
    dt.year = local.tm_year + 1900;
    dt.month = local.tm_mon + 1;
    dt.day = local.tm_mday;
    dt.hour = local.tm_hour;
    dt.min = local.tm_min;
    dt.sec = local.tm_sec;
    lastAsked = now;
    lastTime = dt;
    return dt;
}

PackedDateTime NowPacked() {
    return PackDateTime(NowLocal());
}

std::string UtcOffsetText(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    long minutes = local.tm_gmtoff / 60;
    std::string sign = minutes < 0 ? "-" : "";
    if (minutes < 0) minutes = -minutes;
    return sign + TwoDigits(static_cast<int32_t>(minutes / 60)) +
           TwoDigits(static_cast<int32_t>(minutes % 60));
}

void PutPackedDate(char* out, PackedDateTime p) {
    const DateTime dt = UnpackDateTime(p);
    PutTwoDigits(out, dt.month);
    out[2] = '-';
    PutTwoDigits(out + 3, dt.day);
    out[5] = '-';
    PutTwoDigits(out + 6, dt.year % 100);
}

void PutPackedTime(char* out, PackedDateTime p) {
    const DateTime dt = UnpackDateTime(p);
    PutTwoDigits(out, dt.hour);
    out[2] = ':';
    PutTwoDigits(out + 3, dt.min);
    out[5] = ':';
    PutTwoDigits(out + 6, dt.sec);
}

std::string PackedToDateStr(PackedDateTime p) {
    char out[8];
    PutPackedDate(out, p);
    return std::string(out, sizeof out);
}

std::string PackedToTimeStr(PackedDateTime p) {
    char out[8];
    PutPackedTime(out, p);
    return std::string(out, sizeof out);
}

int32_t DayNumber(const DateTime& dt) {
    int64_t m = dt.month;
    int64_t y = dt.year;
    int64_t d = dt.day;
    if (m <= 2) {
        y -= 1;
        m += 12;
    }
    m -= 3;
    int64_t c = y / 100;
    int64_t a = y % 100;
    return Wrap32((146097 * c) / 4 + (1461 * a) / 4 + (153 * m + 2) / 5 + d + 1721119);
}

void DayNumberToDate(int32_t jd, int32_t& year, int32_t& month, int32_t& day) {
    int64_t j = 4 * (static_cast<int64_t>(jd) - 1721119) - 1;
    int64_t y = j / 146097;
    j = (j % 146097) / 4;
    j = 4 * j + 3;
    int64_t a = j / 1461;
    int64_t d = ((j % 1461) + 4) / 4;
    int64_t t = 5 * d - 3;
    int64_t m = t / 153;
    d = ((t % 153) + 5) / 5;
    if (m < 10) {
        m += 3;
    } else {
        m -= 9;
        a += 1;
    }
    year = Wrap32(100 * y + a);
    month = Wrap32(m);
    day = Wrap32(d);
}

DateTime UnixToDateTime(int32_t seconds) {
    // Floor division, so that a time before 1970 still lands on the right day.
    int32_t days = seconds / kSecondsPerDay;
    int32_t r = seconds % kSecondsPerDay;
    if (r < 0) {
        r += kSecondsPerDay;
        --days;
    }
    DateTime dt;
    // A move asks for the dates of every message it reads, and most fall on
    // one of two days (when it was written, when it arrived): the calendar
    // dates of the last two days asked are kept rather than worked out again.
    struct KnownDay {
        int32_t days = INT32_MIN;
        DateTime date;
    };
    thread_local KnownDay known[2];
    thread_local std::size_t older = 0;
    std::size_t slot = known[0].days == days ? 0 : known[1].days == days ? 1 : older;
    KnownDay* day = &known[slot];
    older = 1 - slot;
    if (day->days != days) {
        day->days = days;
        DayNumberToDate(Wrap32(static_cast<int64_t>(days) + kUnixEpochDay), day->date.year,
                        day->date.month, day->date.day);
    }
    dt.year = day->date.year;
    dt.month = day->date.month;
    dt.day = day->date.day;
    dt.hour = r / 3600;
    dt.min = r % 3600 / 60;
    dt.sec = r % 60;
    return dt;
}

int32_t DateTimeToUnix(const DateTime& dt) {
    int64_t days = static_cast<int64_t>(DayNumber(dt)) - kUnixEpochDay;
    return Wrap32(days * kSecondsPerDay + static_cast<int64_t>(dt.hour) * 3600 +
                  static_cast<int64_t>(dt.min) * 60 + dt.sec);
}

int32_t PackedToUnix(PackedDateTime p) {
    return DateTimeToUnix(UnpackDateTime(p));
}

std::string FormatDateTime(const DateTime& dt, const std::string& tmpl) {
    std::string r = tmpl;
    const std::string t = UpperStr(tmpl);

    std::string year = PadLeft(IntToStr(dt.year), '0', 4);
    if (t.find("YYYY") == std::string::npos) year = year.substr(2, 2);

    struct Field {
        const char* code;
        std::string value;
    };
    const Field fields[] = {
        {"DD", PadLeft(IntToStr(dt.day), '0', 2)},
        {"YY", year},
        {"MM", PadLeft(IntToStr(dt.month), '0', 2)},
        {"HH", PadLeft(IntToStr(dt.hour), ' ', 2)},
        {"SS", PadLeft(IntToStr(dt.sec), '0', 2)},
        {"II", PadLeft(IntToStr(dt.min), '0', 2)},
        {"NNN", dt.month >= 1 && dt.month <= 12 ? MonthAbbrev(static_cast<uint16_t>(dt.month))
                                                : MonthAbbrev(0)},
    };
    for (const Field& f : fields) {
        std::size_t pos = t.find(f.code);
        if (pos != std::string::npos) Overwrite(r, pos, f.value);
    }
    return r;
}

std::string MonthAbbrev(uint16_t month) {
    if (month < 1 || month > 12) return "???";
    return kMonthNames[month - 1];
}

namespace {

// Digits from..from+n of s as a number, -1 when they are not all digits.
int32_t DigitsAt(std::string_view s, std::size_t from, std::size_t n) {
    if (from + n > s.size()) return -1;
    int32_t v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

}  // namespace

void PutTwoDigitsOutOfRange(char* out, int32_t v) {
    const std::string cut = PadLeft(IntToStr(v), '0', 2);
    out[0] = cut[0];
    out[1] = cut[1];
}

std::string TwoDigits(int32_t v) {
    char out[2];
    PutTwoDigits(out, v);
    return std::string(out, sizeof out);
}

int32_t FullYear(int32_t yy) {
    return yy > 79 ? 1900 + yy : 2000 + yy;
}

int32_t MonthOfAbbrev(std::string_view name) {
    // Read for every message a move copies: the first letter leaves one to
    // three months, whose other two letters are compared.
    if (name.size() != 3) return 0;
    const char second = UpperChar(name[1]), third = UpperChar(name[2]);
    auto is = [second, third](const char* rest) { return second == rest[0] && third == rest[1]; };
    switch (UpperChar(name[0])) {
        case 'J':
            return is("AN") ? 1 : is("UN") ? 6 : is("UL") ? 7 : 0;
        case 'F':
            return is("EB") ? 2 : 0;
        case 'M':
            return is("AR") ? 3 : is("AY") ? 5 : 0;
        case 'A':
            return is("PR") ? 4 : is("UG") ? 8 : 0;
        case 'S':
            return is("EP") ? 9 : 0;
        case 'O':
            return is("CT") ? 10 : 0;
        case 'N':
            return is("OV") ? 11 : 0;
        case 'D':
            return is("EC") ? 12 : 0;
        default:
            return 0;
    }
}

// Made for every message a move writes: laid out in place, each field two
// characters (as TwoDigits gives it) and the month three.
void PutFidoDateText(char* out, const DateTime& dt) {
    static constexpr char kLayout[kFidoDateTextSize + 1] = "00 ??? 00  00:00:00";
    std::copy(kLayout, kLayout + kFidoDateTextSize, out);
    PutTwoDigits(out, dt.day);
    if (dt.month >= 1 && dt.month <= 12) std::copy_n(kMonthNames[dt.month - 1], 3, out + 3);
    PutTwoDigits(out + 7, dt.year % 100);
    PutTwoDigits(out + 11, dt.hour);
    PutTwoDigits(out + 14, dt.min);
    PutTwoDigits(out + 17, dt.sec);
}

std::string FidoDateText(const DateTime& dt) {
    std::string out(kFidoDateTextSize, ' ');
    PutFidoDateText(out.data(), dt);
    return out;
}

namespace {

// The number the two decimal digits at s make, -1 when they are not both digits.
int32_t TwoDigitsAt(const char* s) {
    const unsigned high = static_cast<unsigned>(static_cast<unsigned char>(s[0])) - '0';
    const unsigned low = static_cast<unsigned>(static_cast<unsigned char>(s[1])) - '0';
    return high <= 9 && low <= 9 ? static_cast<int32_t>(high * 10 + low) : -1;
}

}  // namespace

bool ParseFidoDateText(std::string_view text, DateTime& out) {
    // "DD Mon YY  HH:MM:SS"; a day written with a leading space is read too.
    if (text.size() < 19 || text[2] != ' ' || text[6] != ' ' || text[9] != ' ' || text[10] != ' ' ||
        text[13] != ':' || text[16] != ':') {
        return false;
    }
    const char* t = text.data();
    DateTime dt;
    if (t[0] != ' ')
        dt.day = TwoDigitsAt(t);
    else
        dt.day = t[1] >= '0' && t[1] <= '9' ? t[1] - '0' : -1;
    dt.month = MonthOfAbbrev(text.substr(3, 3));
    const int32_t yy = TwoDigitsAt(t + 7);
    dt.hour = TwoDigitsAt(t + 11);
    dt.min = TwoDigitsAt(t + 14);
    dt.sec = TwoDigitsAt(t + 17);
    if (dt.day < 1 || dt.month == 0 || yy < 0 || dt.hour < 0 || dt.hour > 23 || dt.min < 0 ||
        dt.min > 59 || dt.sec < 0 || dt.sec > 59) {
        return false;
    }
    dt.year = FullYear(yy);
    out = dt;
    return true;
}

DateTime DateTimeOfTexts(const std::string& date, const std::string& time) {
    DateTime dt;
    dt.month = std::max<int32_t>(0, DigitsAt(date, 0, 2));
    dt.day = std::max<int32_t>(0, DigitsAt(date, 3, 2));
    int32_t yy = DigitsAt(date, 6, 2);
    dt.year = yy < 0 ? 0 : FullYear(yy);
    dt.hour = std::max<int32_t>(0, DigitsAt(time, 0, 2));
    dt.min = std::max<int32_t>(0, DigitsAt(time, 3, 2));
    dt.sec = time.size() >= 8 ? std::max<int32_t>(0, DigitsAt(time, 6, 2)) : 0;
    return dt;
}

}  // namespace kestrel
