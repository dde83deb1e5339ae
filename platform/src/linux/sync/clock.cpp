#include "kova/platform/clock.h"

#include "sync/clock_internal.h"

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace kova::platform {

namespace {

constexpr LONGLONG kPerformanceFrequency = 10'000'000;
// 100 ns intervals between 1601-01-01 and 1970-01-01.
timespec now(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return ts;
}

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
    timespec ts = now(CLOCK_BOOTTIME);
    const ULONGLONG ticks = static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1'000'000u;
    // On the world's scaled clock time passes N times faster for every process alike.
    return ticks * detail::timeScale();
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (!count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    timespec ts = now(CLOCK_MONOTONIC_RAW);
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

namespace {
// Seconds since 1970 that the UTC clock of this process reads instead of the real one; -1: none.
std::atomic<long long> gFixedWallClock{-1};

timespec wallClock() {
    const long long fixed = gFixedWallClock.load();
    if (fixed < 0) return now(CLOCK_REALTIME);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(fixed);
    return ts;
}
}  // namespace

void fixWallClockForTests(long long unixSeconds) { gFixedWallClock.store(unixSeconds < 0 ? -1 : unixSeconds); }

void GetSystemTime(SYSTEMTIME* time) {
    if (!time) return;
    timespec ts = wallClock();
    tm t{};
    ::gmtime_r(&ts.tv_sec, &t);
    fillSystemTime(time, t, ts.tv_nsec);
}

namespace {

// The world's "policy/wall-clock-offset": signed whole seconds added to the file-time clock,
// for the checks of time stamps. Read without allocating, once per process unless a test
// asks again.
long long readWallClockOffset() {
    const char* root = std::getenv("KOVA_SIM_ROOT");
    if (root == nullptr || root[0] != '/') return 0;
    char path[4096];
    const int length = std::snprintf(path, sizeof path, "%s/policy/wall-clock-offset", root);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return 0;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[32] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return 0;
    std::size_t i = 0;
    const bool negative = text[0] == '-';
    if (negative || text[0] == '+') i = 1;
    long long value = 0;
    for (; i < static_cast<std::size_t>(got) && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value > 400000000000LL) return 0;
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

std::atomic<long long> gWallClockOffset{0};
std::atomic<bool> gWallClockOffsetRead{false};

long long wallClockOffset() {
    if (!gWallClockOffsetRead.load(std::memory_order_acquire)) {
        gWallClockOffset.store(readWallClockOffset(), std::memory_order_relaxed);
        gWallClockOffsetRead.store(true, std::memory_order_release);
    }
    return gWallClockOffset.load(std::memory_order_relaxed);
}

}  // namespace

void GetSystemTimeAsFileTime(FILETIME* time) {
    if (!time) return;
    timespec ts = wallClock();
    const long long seconds = static_cast<long long>(ts.tv_sec) + wallClockOffset();
    ULONGLONG value = detail::kUnixEpochAsFileTime + static_cast<ULONGLONG>(seconds > 0 ? seconds : 0) * 10'000'000u +
                      static_cast<ULONGLONG>(ts.tv_nsec) / 100u;
    time->dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
    time->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

namespace {

// The world's "policy/time-scale" (a whole number N ≥ 1): sleeps run N times faster, so
// tests of retry loops count attempts without waiting them out. Read once per process, and
// without allocating: the first Sleep may come from a real-time thread.
DWORD readTimeScale() {
    const char* root = std::getenv("KOVA_SIM_ROOT");
    if (root == nullptr || root[0] != '/') return 1;
    char path[4096];
    const int length = std::snprintf(path, sizeof path, "%s/policy/time-scale", root);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return 1;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    char text[16] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return 1;
    unsigned long value = 0;
    std::size_t i = 0;
    while (i < static_cast<std::size_t>(got) && text[i] >= '0' && text[i] <= '9' && value <= 100000) {
        value = value * 10 + static_cast<unsigned long>(text[i] - '0');
        ++i;
    }
    return i > 0 && value >= 1 && value <= 100000 ? static_cast<DWORD>(value) : DWORD{1};
}

}  // namespace

namespace detail {

DWORD timeScale() {
    static const DWORD scale = readTimeScale();
    return scale;
}

DWORD scaledMilliseconds(DWORD milliseconds) {
    if (milliseconds == 0 || milliseconds == INFINITE) return milliseconds;
    const DWORD scale = timeScale();
    return scale > 1 ? (milliseconds / scale == 0 ? 1 : milliseconds / scale) : milliseconds;
}

}  // namespace detail

namespace {
// Calls by the length asked: under 250 ms, under 1000, under 2000, then 2000 and more.
std::atomic<unsigned long long> gSleepCalls[4];
int sleepBucket(DWORD milliseconds) {
    return milliseconds >= 2000 ? 3 : milliseconds >= 1000 ? 2 : milliseconds >= 250 ? 1 : 0;
}
}  // namespace

unsigned long long sleepCallsOfAtLeast(DWORD minimum) {
    unsigned long long total = 0;
    for (int bucket = sleepBucket(minimum); bucket < 4; ++bucket) total += gSleepCalls[bucket].load();
    return total;
}

void Sleep(DWORD milliseconds) {
    gSleepCalls[sleepBucket(milliseconds)].fetch_add(1);
    milliseconds = detail::scaledMilliseconds(milliseconds);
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

namespace kova::platform::clock_host {

void rereadWallClockOffset() { gWallClockOffsetRead.store(false, std::memory_order_release); }

}  // namespace kova::platform::clock_host
