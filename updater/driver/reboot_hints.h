// The advisory hints that a driver update waits for a restart: one in the installation,
// protected, and a best-effort copy in the local application data of the helper's account.
#pragma once

#include <string>
#include <string_view>

namespace kova::updater {

inline constexpr char kRebootHintText[] = "reboot required to complete the KOVA driver update\n";
inline constexpr char16_t kRebootHintSddl[] = u"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;AU)";

// install (at least three units kept of its trailing separators) + "\.kova-driver-reboot-required";
// empty for an empty install.
std::u16string driverRebootHintPath(std::u16string_view installDir);
// %LOCALAPPDATA% of this process's account + "\KOVA\Updates\driver-reboot-required.marker";
// empty when that folder is unknown.
std::u16string userRebootMarkerPath();

// True when the installation's hint was written.
bool recordDriverRebootRequired(std::u16string_view installDir);
// True when the installation's hint is gone (or its path is empty); the per-user marker goes
// too, best effort.
bool removeDriverRebootHints(std::u16string_view installDir);

}  // namespace kova::updater
