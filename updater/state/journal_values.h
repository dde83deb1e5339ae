// The value rules of the transaction journal that other steps of the helper share: dotted
// versions, DriverVer dates, published INF names and backup-owner identities.
#pragma once

#include <string_view>

namespace kova::updater {

// The journal file's "schema" value.
inline constexpr char kJournalSchema[] = "com.kova.updater.transaction";

// 1 to 40 characters: one to four groups of decimal digits (leading zeros allowed, each at
// most 4294967295) separated by single dots.
bool isDottedVersion(std::u16string_view text);
// 1 when `a` is the newer dotted version, -1 the older; 0 when equal (missing groups count
// as 0) or when either is not a dotted version.
int compareVersions(std::u16string_view a, std::u16string_view b);
// MM/DD/YYYY: month 1-12, day 1-31, year 2000-9999 (the day is not checked against the month).
bool isDriverVerDate(std::u16string_view text);
// "oem" + at least one decimal digit + ".inf", the letters in any case.
bool isOemInfName(std::u16string_view text);
// Exactly 32 hexadecimal digits of either case.
bool isBackupOwnerId(std::u16string_view text);

}  // namespace kova::updater
