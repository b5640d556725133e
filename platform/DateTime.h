// Date-time and span on the framework's scale: days since 1899-12-30 00:00 local time, kept as whole
// milliseconds so that comparisons at second edges are exact.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Export.h"

class VRX_EXPORT CDateTimeSpan {
public:
    CDateTimeSpan() = default;
    CDateTimeSpan(long nDays, int nHours, int nMinutes, int nSeconds);
    static CDateTimeSpan FromMilliseconds(int64_t ms) {
        CDateTimeSpan s;
        s.m_ms = ms;
        return s;
    }
    static CDateTimeSpan FromSeconds(int64_t s) { return FromMilliseconds(s * 1000); }

    int64_t GetTotalMilliseconds() const { return m_ms; }
    double GetTotalSeconds() const { return static_cast<double>(m_ms) / 1000.0; }
    double GetTotalDays() const { return static_cast<double>(m_ms) / 86400000.0; }

    auto operator<=>(const CDateTimeSpan&) const = default;
    CDateTimeSpan operator+(const CDateTimeSpan& o) const { return FromMilliseconds(m_ms + o.m_ms); }
    CDateTimeSpan operator-(const CDateTimeSpan& o) const { return FromMilliseconds(m_ms - o.m_ms); }
    CDateTimeSpan operator-() const { return FromMilliseconds(-m_ms); }

private:
    int64_t m_ms = 0;
};

class VRX_EXPORT CDateTime {
public:
    enum class Status { Valid, Invalid };

    // Day 0: 1899-12-30 00:00:00.
    CDateTime() = default;
    // An impossible date or time gives an invalid value.
    CDateTime(int nYear, int nMonth, int nDay, int nHour, int nMinute, int nSecond, int nMillisecond = 0);

    static CDateTime FromMilliseconds(int64_t ms) {
        CDateTime t;
        t.m_ms = ms;
        return t;
    }
    // Now on the process clock (see platform/Clock.h).
    static CDateTime GetCurrentTime();
    // Milliseconds on the process clock's monotonic reading (see platform/Clock.h).
    static int64_t GetMonotonicMs();

    Status GetStatus() const { return m_status; }
    bool IsValid() const { return m_status == Status::Valid; }
    int64_t GetTotalMilliseconds() const { return m_ms; }
    double GetDays() const { return static_cast<double>(m_ms) / 86400000.0; }

    int GetYear() const;
    int GetMonth() const;
    int GetDay() const;
    int GetHour() const;
    int GetMinute() const;
    int GetSecond() const;
    int GetMillisecond() const;
    int GetDayOfWeek() const;  // 1 = Sunday .. 7 = Saturday

    // strftime-like: %Y %m %d %H %M %S and %% are understood; other characters are copied.
    std::string Format(const char* pszFormat) const;

    bool operator==(const CDateTime& o) const { return m_ms == o.m_ms; }
    auto operator<=>(const CDateTime& o) const { return m_ms <=> o.m_ms; }
    CDateTimeSpan operator-(const CDateTime& o) const {
        return CDateTimeSpan::FromMilliseconds(m_ms - o.m_ms);
    }
    CDateTime operator+(const CDateTimeSpan& s) const;
    CDateTime operator-(const CDateTimeSpan& s) const;
    CDateTime& operator+=(const CDateTimeSpan& s) { return *this = *this + s; }

    // Civil calendar helpers shared with the clock.
    static bool IsValidDate(int nYear, int nMonth, int nDay);
    static int DaysInMonth(int nYear, int nMonth);

private:
    struct Parts {
        int year, month, day, hour, minute, second, ms;
    };
    Parts Split() const;

    int64_t m_ms = 0;
    Status m_status = Status::Valid;
};
