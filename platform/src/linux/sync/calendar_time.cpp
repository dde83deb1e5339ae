// SystemTimeToFileTime and FileTimeToSystemTime as pure calendar arithmetic (proleptic
// Gregorian, UTC, no leap seconds), over Windows' ranges.
#include <cstdint>

#include "kova/platform/clock.h"

namespace kova::platform {

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kTicksPerMillisecond = 10'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

bool leapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, as it indexes the table directly.
int daysInMonth(std::int64_t year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

// Days since 0000-03-01 of a civil date (H. Hinnant's days_from_civil, shifted).
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end of the counted year.
    year -= month <= 2 ? 1 : 0;
    // Plain division finds the 400-year era only for years that are not negative; the callers here
    // pass 1601 or later.
    const std::int64_t era = year / 400;
    const std::int64_t yearOfEra = year - era * 400;
    // The fraction yields the days before each month counted from March. For 1 May the month index
    // is 2, and (153 * 2 + 2) / 5 = 61, the 31 days of March plus the 30 of April.
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146'097 + dayOfEra;
}

// Inverse of daysFromCivil, for day counts that are not negative.
void civilFromDays(std::int64_t days, std::int64_t& year, int& month, int& day) {
    const std::int64_t era = days / 146'097;
    const std::int64_t dayOfEra = days - era * 146'097;
    // The corrections take out leap days so that dividing by 365 gives the right year. On the
    // era's last day, 146096, they give 146096 - 100 + 4 - 1 = 145999, hence year 399; without the
    // last term it would be 400.
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

BOOL refuse() {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

}  // namespace

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) {
    if (systemTime == nullptr || fileTime == nullptr) return refuse();
    const SYSTEMTIME& t = *systemTime;
    // The month is tested before daysInMonth runs, which keeps its table index in range. The
    // weekday is not examined.
    if (t.wYear < 1601 || t.wYear > 30827 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 ||
        t.wDay > daysInMonth(t.wYear, t.wMonth) || t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59 ||
        t.wMilliseconds > 999) {
        return refuse();
    }
    // Subtracting the 1601 count moves the origin to the FILETIME epoch: 1601-01-02 gives 1 day,
    // or 864,000,000,000 ticks.
    const std::int64_t days = daysFromCivil(t.wYear, t.wMonth, t.wDay) - daysFromCivil(1601, 1, 1);
    const std::int64_t seconds = days * kSecondsPerDay + t.wHour * 3600 + t.wMinute * 60 + t.wSecond;
    const auto value =
        static_cast<std::uint64_t>(seconds * kTicksPerSecond + std::int64_t{t.wMilliseconds} * kTicksPerMillisecond);
    fileTime->dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
    fileTime->dwHighDateTime = static_cast<DWORD>(value >> 32);
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) {
    if (fileTime == nullptr || systemTime == nullptr) return refuse();
    const ULONGLONG value = fileTimeValue(*fileTime);
    // Values with the top bit set would turn negative in the signed arithmetic below. The largest
    // accepted one falls in year 30828, which fits a WORD.
    if (value >= 0x8000000000000000ull) return refuse();
    const auto ticks = static_cast<std::int64_t>(value);
    const std::int64_t seconds = ticks / kTicksPerSecond;
    const std::int64_t days = seconds / kSecondsPerDay;
    const std::int64_t secondOfDay = seconds % kSecondsPerDay;
    std::int64_t year = 0;
    int month = 0;
    int day = 0;
    civilFromDays(days + daysFromCivil(1601, 1, 1), year, month, day);
    systemTime->wYear = static_cast<WORD>(year);
    systemTime->wMonth = static_cast<WORD>(month);
    systemTime->wDay = static_cast<WORD>(day);
    // 1601-01-01 was a Monday.
    systemTime->wDayOfWeek = static_cast<WORD>((days + 1) % 7);
    systemTime->wHour = static_cast<WORD>(secondOfDay / 3600);
    systemTime->wMinute = static_cast<WORD>(secondOfDay / 60 % 60);
    systemTime->wSecond = static_cast<WORD>(secondOfDay % 60);
    // Ticks below a millisecond are cut off, not rounded: 19,999 ticks give 1 ms.
    systemTime->wMilliseconds = static_cast<WORD>(ticks % kTicksPerSecond / kTicksPerMillisecond);
    return TRUE;
}

}  // namespace kova::platform
