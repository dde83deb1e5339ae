// The identity of a driver package: the date and version of its INF's [Version] DriverVer.
#pragma once

#include <string>
#include <string_view>

namespace kova::updater {

inline constexpr unsigned long long kInfReadLimit = 4194304;

// True when both fields were read and are valid (a DriverVer date and a dotted version); on
// false both are empty. The INF is opened by handle first: one that cannot be (a link, a
// second hard link, too large) fails without a message.
bool readInfDriverVer(std::u16string_view infPath, std::u16string& date, std::u16string& version);

}  // namespace kova::updater
