// System clock and the process-wide clock seam.
#include "platform/Clock.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace {

// Reads and sets the local wall clock through one clock object that can be swapped for the whole
// process. SetLocalClock fills in the weekday and passes the time to whichever clock CurrentClock
// returns. With none installed that is the system clock, which checks the fields before converting
// them. The installed pointer is atomic but not owned here, so its clock must outlive every use.
CSystemClock g_systemClock;
std::atomic<IClock*> g_pClock{nullptr};

}  // namespace

bool IsSettableLocalTime(const CSystemTime& st) {
    if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12)
        return false;
    // The month is known to be 1..12 by the time DaysInMonth is asked.
    if (st.wDay < 1 || st.wDay > CDateTime::DaysInMonth(st.wYear, st.wMonth))
        return false;
    return st.wHour <= 23 && st.wMinute <= 59 && st.wSecond <= 59 && st.wMilliseconds <= 999;
}

int64_t SystemMonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t IClock::MonotonicMs() {
    return SystemMonotonicMs();
}

CDateTime CSystemClock::Now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    const time_t secs = ts.tv_sec;
    localtime_r(&secs, &local);
    // A leap second can arrive as 60 and is held at 59.
    return CDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                     local.tm_sec > 59 ? 59 : local.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
}

bool CSystemClock::SetLocalTime(const CSystemTime& st) {
    // Refuse what mktime would silently normalise into another date.
    if (!IsSettableLocalTime(st))
        return false;
    tm local{};
    local.tm_year = st.wYear - 1900;
    local.tm_mon = st.wMonth - 1;
    local.tm_mday = st.wDay;
    local.tm_hour = st.wHour;
    local.tm_min = st.wMinute;
    local.tm_sec = st.wSecond;
    // A negative flag leaves it to mktime to work out whether daylight saving applies on that
    // date.
    local.tm_isdst = -1;
    const time_t secs = mktime(&local);
    if (secs == static_cast<time_t>(-1))
        return false;
    timespec ts{};
    ts.tv_sec = secs;
    ts.tv_nsec = static_cast<long>(st.wMilliseconds) * 1000000L;
    if (clock_settime(CLOCK_REALTIME, &ts) != 0) {
        static std::atomic<bool> s_bLogged{false};
        // exchange returns the old value, so one failure per process is printed, even with
        // concurrent callers.
        if (!s_bLogged.exchange(true))
            std::perror("setting the local clock failed");
        return false;
    }
    return true;
}

IClock& CurrentClock() {
    IClock* p = g_pClock.load();
    return p ? *p : g_systemClock;
}

void InstallClock(IClock* pClock) {
    g_pClock.store(pClock);
}

bool SetLocalClock(const CSystemTime& st) {
    CSystemTime withDay = st;
    // An unsettable time keeps its weekday as given, and the clock in force decides whether to
    // refuse it.
    if (IsSettableLocalTime(st)) {
        withDay.wDayOfWeek =
            static_cast<uint16_t>(CDateTime(st.wYear, st.wMonth, st.wDay, 0, 0, 0).GetDayOfWeek() - 1);
    }
    return CurrentClock().SetLocalTime(withDay);
}
