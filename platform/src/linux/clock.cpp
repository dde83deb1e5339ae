/*
 * Answers the Windows time, tick and sleep calls from POSIX clocks. Clock readings go through one
 * helper and are converted to the unit or structure the caller expects, so the calls need no set
 * order. Finite sleeps can be shortened by a scale that is loaded on first need and then stays
 * fixed.
 */
#include "kova/platform/clock.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "kova/platform/world.h"

namespace kova::platform {

namespace {

constexpr LONGLONG kPerformanceFrequency = 10'000'000;
// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ull;

timespec now(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return ts;
}

// tm counts years from 1900 and months from 0, while SYSTEMTIME wants the full year and months
// from 1: tm_year 124 and tm_mon 0 become 2024 and 1. Milliseconds are cut off, not rounded, so
// 999,999,999 ns gives 999.
void fillSystemTime(SYSTEMTIME* out, const tm& t, long nanoseconds) {
    out->wYear = static_cast<WORD>(t.tm_year + 1900);
    out->wMonth = static_cast<WORD>(t.tm_mon + 1);
    out->wDayOfWeek = static_cast<WORD>(t.tm_wday);
    out->wDay = static_cast<WORD>(t.tm_mday);
    out->wHour = static_cast<WORD>(t.tm_hour);
    out->wMinute = static_cast<WORD>(t.tm_min);
    // A leap second shows as 60 on Linux; Windows never reports it.
    out->wSecond = static_cast<WORD>(t.tm_sec > 59 ? 59 : t.tm_sec);
    out->wMilliseconds = static_cast<WORD>(nanoseconds / 1'000'000);
}

}  // namespace

ULONGLONG GetTickCount64() {
    // CLOCK_BOOTTIME also runs while the machine is suspended. 12 s and 345,678,901 ns give 12,345
    // ms.
    timespec ts = now(CLOCK_BOOTTIME);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1'000'000u;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (!count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    timespec ts = now(CLOCK_MONOTONIC_RAW);
    // Dividing by 100 fits only a frequency of 10,000,000 per second, so the two must change
    // together; 2 s and 500 ns give 20,000,005.
    count->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * kPerformanceFrequency + ts.tv_nsec / 100;
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    frequency->QuadPart = kPerformanceFrequency;
    return TRUE;
}

void GetLocalTime(SYSTEMTIME* time) {
    if (!time) return;
    timespec ts = now(CLOCK_REALTIME);
    tm t{};
    ::localtime_r(&ts.tv_sec, &t);
    fillSystemTime(time, t, ts.tv_nsec);
}

void GetSystemTime(SYSTEMTIME* time) {
    if (!time) return;
    timespec ts = now(CLOCK_REALTIME);
    tm t{};
    ::gmtime_r(&ts.tv_sec, &t);
    fillSystemTime(time, t, ts.tv_nsec);
}

void GetSystemTimeAsFileTime(FILETIME* time) {
    if (!time) return;
    timespec ts = now(CLOCK_REALTIME);
    // One second past the Unix epoch gives 116444736010000000.
    ULONGLONG value = kUnixEpochAsFileTime + static_cast<ULONGLONG>(ts.tv_sec) * 10'000'000u +
                      static_cast<ULONGLONG>(ts.tv_nsec) / 100u;
    time->dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
    time->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

namespace {

// The world's "policy/time-scale" (a whole number N ≥ 1): sleeps run N times faster, so
// tests of retry loops count attempts without waiting them out. Read once per process.
DWORD timeScale() {
    // A function-local static is initialised once even when threads race here. A file that is
    // absent, unparsable or outside 1 to 100000 means no scaling.
    static const DWORD scale = [] {
        const std::string path = worldPath("policy/time-scale");
        if (path.empty()) return DWORD{1};
        std::FILE* file = std::fopen(path.c_str(), "r");
        if (!file) return DWORD{1};
        unsigned long value = 1;
        const bool read = std::fscanf(file, "%lu", &value) == 1;
        std::fclose(file);
        return read && value >= 1 && value <= 100000 ? static_cast<DWORD>(value) : DWORD{1};
    }();
    return scale;
}

}  // namespace

void Sleep(DWORD milliseconds) {
    // INFINITE stays out of the division, which would turn it into a finite wait.
    if (milliseconds != 0 && milliseconds != INFINITE) {
        const DWORD scale = timeScale();
        // With scale 100, 500 ms becomes 5; 20 ms would become 0 and merely yield, so it is raised
        // to 1.
        if (scale > 1) milliseconds = milliseconds / scale == 0 ? 1 : milliseconds / scale;
    }
    if (milliseconds == 0) {
        ::sched_yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;) ::pause();
    }
    // An absolute deadline keeps signal interruptions from stretching the sleep.
    timespec deadline = now(CLOCK_MONOTONIC);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000u);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000u) * 1'000'000L;
    // Both parts are below one second, so one carry is enough: 0.7 s plus 0.5 s becomes 1 s and
    // 200,000,000 ns.
    if (deadline.tv_nsec >= 1'000'000'000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000L;
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

BOOL SwitchToThread() {
    ::sched_yield();
    return TRUE;
}

}  // namespace kova::platform
