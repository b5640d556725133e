// Calendar arithmetic for CDateTime on the proleptic Gregorian calendar.
#include "platform/DateTime.h"

#include <cstdio>

#include "platform/Civil.h"
#include "platform/Clock.h"

namespace {

// Holds a point in time as one signed millisecond count from 1899-12-30 and converts between that
// count and calendar fields. The field constructor checks its input and packs it into the count;
// Split unpacks it again for the year, month, day and Format, while the hour, minute and second
// come straight from the count by floor division. Floor division, not C++ truncation, is what
// keeps times before day 0 right.
constexpr int64_t kMsPerDay = 86400000;
// Days from 1970-01-01 to 1899-12-30.
constexpr int64_t kEpochShift = -25569;

using civil::CivilFromDays;
using civil::DaysFromCivil;
using civil::FloorDiv;

}  // namespace

// The day count is widened to 64 bits before the first multiplication, so the product isn't formed
// in int. Fields need not be in range: 1 day 2:03:04 is 1563 minutes, then 93,780,000 + 4,000 =
// 93,784,000 ms.
CDateTimeSpan::CDateTimeSpan(long nDays, int nHours, int nMinutes, int nSeconds)
    : m_ms(((static_cast<int64_t>(nDays) * 24 + nHours) * 60 + nMinutes) * 60000 +
           static_cast<int64_t>(nSeconds) * 1000) {}

int CDateTime::DaysInMonth(int nYear, int nMonth) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The 0 for a bad month also guards the table index.
    if (nMonth < 1 || nMonth > 12)
        return 0;
    // Century years need the 400 rule: 1900 has 28 days in February, 2000 has 29.
    const bool leap = (nYear % 4 == 0 && nYear % 100 != 0) || nYear % 400 == 0;
    return kDays[nMonth - 1] + (nMonth == 2 && leap ? 1 : 0);
}

bool CDateTime::IsValidDate(int nYear, int nMonth, int nDay) {
    return nYear >= 100 && nYear <= 9999 && nMonth >= 1 && nMonth <= 12 && nDay >= 1 &&
           nDay <= DaysInMonth(nYear, nMonth);
}

CDateTime::CDateTime(int nYear, int nMonth, int nDay, int nHour, int nMinute, int nSecond, int nMillisecond) {
    if (!IsValidDate(nYear, nMonth, nDay) || nHour < 0 || nHour > 23 || nMinute < 0 || nMinute > 59 ||
        nSecond < 0 || nSecond > 59 || nMillisecond < 0 || nMillisecond > 999) {
        // The count stays 0, the same as day 0, and comparisons look at the count alone, so
        // callers tell an invalid value by its status.
        m_status = Status::Invalid;
        return;
    }
    // Subtracting the negative shift moves the origin back: 1970-01-01 is day 0 + 25569.
    const int64_t days =
        DaysFromCivil(nYear, static_cast<unsigned>(nMonth), static_cast<unsigned>(nDay)) - kEpochShift;
    m_ms = days * kMsPerDay + ((static_cast<int64_t>(nHour) * 60 + nMinute) * 60 + nSecond) * 1000 +
           nMillisecond;
}

CDateTime CDateTime::GetCurrentTime() {
    return CurrentClock().Now();
}

int64_t CDateTime::GetMonotonicMs() {
    return CurrentClock().MonotonicMs();
}

CDateTime::Parts CDateTime::Split() const {
    Parts p{};
    // Rounding down keeps the rest within 0 to 86,399,999. A count of -1 gives day -1 and
    // 23:59:59.999 on 1899-12-29.
    const int64_t days = FloorDiv(m_ms, kMsPerDay);
    int64_t rest = m_ms - days * kMsPerDay;
    CivilFromDays(days + kEpochShift, p.year, p.month, p.day);
    p.ms = static_cast<int>(rest % 1000);
    rest /= 1000;
    p.second = static_cast<int>(rest % 60);
    rest /= 60;
    p.minute = static_cast<int>(rest % 60);
    p.hour = static_cast<int>(rest / 60);
    return p;
}

int CDateTime::GetYear() const {
    return Split().year;
}
int CDateTime::GetMonth() const {
    return Split().month;
}
int CDateTime::GetDay() const {
    return Split().day;
}
namespace {
// The unit of a time of day, counted in whole units of nUnitMs, modulo nPer: a day holds whole hours,
// minutes and seconds, so no calendar is needed (every pass asks for the minute).
int TimeOfDayPart(int64_t ms, int64_t nUnitMs, int64_t nPer) {
    // For the minute of 93,784,000 ms: 1563 units, less 26 * 60, leaves 3. A count of -1 gives
    // unit -1, less -60, so 59.
    const int64_t units = FloorDiv(ms, nUnitMs);
    return static_cast<int>(units - FloorDiv(units, nPer) * nPer);
}
}  // namespace

int CDateTime::GetHour() const {
    return TimeOfDayPart(m_ms, 3600000, 24);
}
int CDateTime::GetMinute() const {
    return TimeOfDayPart(m_ms, 60000, 60);
}
int CDateTime::GetSecond() const {
    return TimeOfDayPart(m_ms, 1000, 60);
}
int CDateTime::GetMillisecond() const {
    return Split().ms;
}

int CDateTime::GetDayOfWeek() const {
    // Day 0 (1899-12-30) was a Saturday.
    const int64_t days = FloorDiv(m_ms, kMsPerDay);
    // Day 0 gives 6 + 1 = 7, Saturday. The second modulo lifts negative remainders: day -8 gives
    // -2, then 5, so 6, Friday.
    return static_cast<int>(((days + 6) % 7 + 7) % 7) + 1;
}

CDateTime CDateTime::operator+(const CDateTimeSpan& s) const {
    // Starting from a copy carries the status along, so an invalid time stays invalid.
    CDateTime t = *this;
    t.m_ms += s.GetTotalMilliseconds();
    return t;
}

CDateTime CDateTime::operator-(const CDateTimeSpan& s) const {
    CDateTime t = *this;
    t.m_ms -= s.GetTotalMilliseconds();
    return t;
}

std::string CDateTime::Format(const char* pszFormat) const {
    const Parts p = Split();
    std::string out;
    char num[16];
    for (const char* c = pszFormat; *c; ++c) {
        // A lone % at the end is copied as text; reading past it would step over the terminator.
        if (*c != '%' || c[1] == '\0') {
            out += *c;
            continue;
        }
        ++c;
        switch (*c) {
            case 'Y':
                std::snprintf(num, sizeof num, "%04d", p.year);
                break;
            case 'm':
                std::snprintf(num, sizeof num, "%02d", p.month);
                break;
            case 'd':
                std::snprintf(num, sizeof num, "%02d", p.day);
                break;
            case 'H':
                std::snprintf(num, sizeof num, "%02d", p.hour);
                break;
            case 'M':
                std::snprintf(num, sizeof num, "%02d", p.minute);
                break;
            case 'S':
                std::snprintf(num, sizeof num, "%02d", p.second);
                break;
            case '%':
                std::snprintf(num, sizeof num, "%%");
                break;
            default:
                // An unknown letter keeps its percent sign, so %q comes out as %q.
                std::snprintf(num, sizeof num, "%%%c", *c);
                break;
        }
        out += num;
    }
    return out;
}
