// Clocks, time stamps and short waits, Win32-shaped.
#pragma once

#include "kova/platform/base.h"

namespace kova::platform {

union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};

// 100 ns intervals since 1601-01-01 UTC, split in two halves.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;  // 0 = Sunday
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// Milliseconds since boot, counting time spent suspended. Stand-in world: on the scaled clock
// ("policy/time-scale" N) N times the real count, so time passes N times faster for every
// process of the world alike; waits (sync.h) and Sleep are divided by N to match.
ULONGLONG GetTickCount64();

// A monotonic counter at QueryPerformanceFrequency ticks per second (always 10 MHz,
// the frequency current Windows reports). Null pointer → FALSE, 87.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

void GetLocalTime(SYSTEMTIME* time);
void GetSystemTime(SYSTEMTIME* time);  // UTC
// Stand-in world: "policy/wall-clock-offset" (signed whole seconds, read once per process)
// moves this clock, and only this one, for checks of time stamps.
void GetSystemTimeAsFileTime(FILETIME* time);

// Calendar conversions with Windows' ranges: SystemTimeToFileTime takes years 1601 to 30827,
// a real day of the month, hours 0-23, minutes and seconds 0-59 and milliseconds 0-999 (the
// day of the week is ignored); FileTimeToSystemTime takes values below 2^63. Anything else,
// or a null pointer → FALSE with last error 87.
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);

// Sleep(0) gives up the rest of the time slice; INFINITE never returns.
// Stand-in world: "policy/time-scale" N divides every other sleep by N (at least 1 ms).
void Sleep(DWORD milliseconds);
BOOL SwitchToThread();
// Stand-in world: how many Sleep calls of at least `minimum` ms (0, 250, 1000 or 2000; as
// asked, before scaling) this process has made, for tests that judge whether a pause was taken.
unsigned long long sleepCallsOfAtLeast(DWORD minimum);
// Test knob: GetSystemTime and GetSystemTimeAsFileTime of this process read this many seconds
// since 1970 (UTC) from now on; a negative value gives back the real clock.
void fixWallClockForTests(long long unixSeconds);

// FILETIME as one 64-bit count.
constexpr ULONGLONG fileTimeValue(const FILETIME& time) {
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace kova::platform

namespace kova::platform::clock_host {

// Reads the world's wall-clock offset again at the next GetSystemTimeAsFileTime.
void rereadWallClockOffset();

}  // namespace kova::platform::clock_host
