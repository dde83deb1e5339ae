/*
 * Checks the clock calls against something independent of them: the length of a sleep,
 * /proc/uptime and the C library's time(). The tests share no state of their own and can run in
 * any order. The time zone test changes TZ for the whole process, so it puts the old value back
 * and calls tzset again before it ends.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <fstream>

#include "kova/platform/clock.h"

namespace kova::platform {
namespace {

TEST(ClockTest, PerformanceCounterRunsAtTenMegahertz) {
    LARGE_INTEGER frequency{};
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency.QuadPart, 10'000'000);
    LARGE_INTEGER before{};
    LARGE_INTEGER after{};
    ASSERT_TRUE(QueryPerformanceCounter(&before));
    Sleep(20);
    ASSERT_TRUE(QueryPerformanceCounter(&after));
    // At 10 MHz a millisecond is 10,000 counts, so 20 ms is at least 200,000. There is no upper
    // bound, because a sleep may run long on a busy machine.
    EXPECT_GE(after.QuadPart - before.QuadPart, 20 * 10'000);
}

TEST(ClockTest, NullOutputsAreRefused) {
    SetLastError(0);
    EXPECT_FALSE(QueryPerformanceCounter(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(QueryPerformanceFrequency(nullptr));
}

TEST(ClockTest, TickCountCountsFromBoot) {
    std::ifstream uptime("/proc/uptime");
    double seconds = 0;
    ASSERT_TRUE(uptime >> seconds);
    auto ticks = static_cast<double>(GetTickCount64());
    EXPECT_NEAR(ticks / 1000.0, seconds, 1.0);
}

TEST(ClockTest, FileTimeCountsHundredNanosecondsSince1601) {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    time_t now = ::time(nullptr);
    // Whole seconds since 1601, less the 11,644,473,600 seconds between 1601 and 1970, give Unix
    // time.
    auto unixSeconds = static_cast<long long>(fileTimeValue(ft) / 10'000'000ull) - 11'644'473'600ll;
    EXPECT_NEAR(static_cast<double>(unixSeconds), static_cast<double>(now), 1.0);
}

// Local time follows the time zone; system time is UTC.
TEST(ClockTest, LocalTimeFollowsTimeZone) {
    const char* previous = std::getenv("TZ");
    // Copied because setenv may invalidate the text getenv returned.
    std::string saved = previous ? previous : "";
    ::setenv("TZ", "XYZ-5:30", 1);
    ::tzset();
    SYSTEMTIME local{};
    SYSTEMTIME utc{};
    // The two clocks are read one after the other, so a pair that straddles a second could also
    // differ by a minute; such a pair is read again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        GetLocalTime(&local);
        GetSystemTime(&utc);
        if (local.wSecond == utc.wSecond) break;  // not across a second boundary
    }
    int localMinutes = local.wHour * 60 + local.wMinute;
    int utcMinutes = utc.wHour * 60 + utc.wMinute;
    // POSIX offsets count westward, so "-5:30" is 5 h 30 min ahead of UTC, or 330 minutes. The
    // double modulo handles midnight: local 01:30 and UTC 20:00 give 90 - 1200 = -1110, and adding
    // 1440 gives 330.
    EXPECT_EQ(((localMinutes - utcMinutes) % 1440 + 1440) % 1440, 5 * 60 + 30);
    EXPECT_LT(local.wMilliseconds, 1000);
    EXPECT_LE(local.wDayOfWeek, 6);
    EXPECT_GE(local.wYear, 2024);
    if (previous) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace kova::platform
