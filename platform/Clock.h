// The one clock seam of the process: "now" on the local clock and the local-clock setter.
// Production uses the system clock; tests install a clock they move by hand.
#pragma once

#include <cstdint>

#include "platform/DateTime.h"
#include "platform/Export.h"

// A local time to set, in the 16-bit fields the clock setter takes; the day of the week is derived.
struct CSystemTime {
    uint16_t wYear = 0;
    uint16_t wMonth = 0;
    uint16_t wDayOfWeek = 0;
    uint16_t wDay = 0;
    uint16_t wHour = 0;
    uint16_t wMinute = 0;
    uint16_t wSecond = 0;
    uint16_t wMilliseconds = 0;
};

class VRX_EXPORT IClock {
public:
    virtual ~IClock() = default;
    virtual CDateTime Now() = 0;
    // Milliseconds on a clock that never steps: intervals are measured on it, so that setting the wall
    // clock moves none of them. Its zero means nothing; only differences count.
    virtual int64_t MonotonicMs();
    // Sets the computer's local clock; false when refused or failed.
    virtual bool SetLocalTime(const CSystemTime& st) = 0;
};

// The system clock: reads the local time, sets it with clock_settime after validating it.
class VRX_EXPORT CSystemClock : public IClock {
public:
    CDateTime Now() override;
    bool SetLocalTime(const CSystemTime& st) override;
};

// True when the setter would accept the value: month 1..12, a day the month has, hour <= 23,
// minute and second <= 59, milliseconds <= 999, year 1601..30827.
VRX_EXPORT bool IsSettableLocalTime(const CSystemTime& st);

// Milliseconds of the system's monotonic clock.
VRX_EXPORT int64_t SystemMonotonicMs();

// The clock in force; the system clock unless a test installed another.
VRX_EXPORT IClock& CurrentClock();
// Installs a clock for the whole process; nullptr restores the system clock.
VRX_EXPORT void InstallClock(IClock* pClock);

// The module's clock setter (stands for the platform's SetLocalTime).
VRX_EXPORT bool SetLocalClock(const CSystemTime& st);
