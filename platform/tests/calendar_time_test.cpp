// The calendar conversions: known instants both ways, and the ranges Windows refuses.
#include <gtest/gtest.h>

#include "kova/platform/clock.h"

namespace kova::platform {
namespace {

// Builds a SYSTEMTIME by position. The third member, the day of the week, is left at 0, so the
// weekday the round trip checks must be worked out by FileTimeToSystemTime and can't be an echo of
// the input.
SYSTEMTIME at(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0, WORD ms = 0) {
    return SYSTEMTIME{year, month, 0, day, hour, minute, second, ms};
}

TEST(CalendarTime, KnownInstantsRoundTrip) {
    struct Row {
        SYSTEMTIME time;
        ULONGLONG value;
        WORD dayOfWeek;
    };
    // Values are 100 ns steps since 1601-01-01 UTC. 1970-01-01 lies 11,644,473,600 seconds later,
    // and times 10,000,000 that gives 116444736000000000. The 999 ms rows add 9,990,000 steps. The
    // last row is in 30827, the last year accepted; the next test expects 30828 to be refused.
    const Row rows[] = {
        {at(1601, 1, 1), 0, 1},
        {at(1970, 1, 1), 116444736000000000ull, 4},
        {at(2024, 2, 29, 23, 59, 59, 999), 133537247999990000ull, 4},
        {at(9999, 12, 31, 23, 59, 59), 2650467743990000000ull, 5},
        {at(30827, 12, 31, 23, 59, 59, 999), 9223149887999990000ull, 5},
    };
    for (const Row& row : rows) {
        FILETIME file{};
        ASSERT_TRUE(SystemTimeToFileTime(&row.time, &file)) << row.time.wYear;
        EXPECT_EQ(fileTimeValue(file), row.value) << row.time.wYear;
        SYSTEMTIME back{};
        ASSERT_TRUE(FileTimeToSystemTime(&file, &back));
        EXPECT_EQ(back.wYear, row.time.wYear);
        EXPECT_EQ(back.wMonth, row.time.wMonth);
        EXPECT_EQ(back.wDay, row.time.wDay);
        EXPECT_EQ(back.wHour, row.time.wHour);
        EXPECT_EQ(back.wMinute, row.time.wMinute);
        EXPECT_EQ(back.wSecond, row.time.wSecond);
        EXPECT_EQ(back.wMilliseconds, row.time.wMilliseconds);
        EXPECT_EQ(back.wDayOfWeek, row.dayOfWeek) << row.time.wYear;
    }
}

TEST(CalendarTime, OutOfRangeFieldsAreRefused) {
    // Each row is wrong in one respect. 2023 isn't a leap year, and 2100 isn't one either, since a
    // century must divide by 400; 2000 does and is accepted below.
    const SYSTEMTIME rows[] = {
        at(1600, 12, 31), at(30828, 1, 1), at(2023, 2, 29), at(2100, 2, 29), at(2024, 4, 31), at(2024, 0, 1),
        at(2024, 13, 1),  at(2024, 1, 0),  at(2024, 1, 1, 24), at(2024, 1, 1, 0, 60), at(2024, 1, 1, 0, 0, 60),
        at(2024, 1, 1, 0, 0, 0, 1000),
    };
    for (const SYSTEMTIME& row : rows) {
        FILETIME file{};
        // Cleared for each row, so the error code left by the row before can't satisfy the check.
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&row, &file)) << row.wYear << "-" << row.wMonth << "-" << row.wDay;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    SYSTEMTIME leap = at(2000, 2, 29);
    FILETIME file{};
    EXPECT_TRUE(SystemTimeToFileTime(&leap, &file));
    // FILETIME holds the low half first, so this is 2^63, just past the largest signed 64-bit
    // value.
    const FILETIME tooLate{0, 0x80000000u};
    SYSTEMTIME out{};
    EXPECT_FALSE(FileTimeToSystemTime(&tooLate, &out));
    EXPECT_FALSE(SystemTimeToFileTime(nullptr, &file));
    EXPECT_FALSE(FileTimeToSystemTime(&file, nullptr));
}

}  // namespace
}  // namespace kova::platform
