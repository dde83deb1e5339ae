// The maintenance lease marker ".kova-maintenance" in the product folder, held while the
// engine folder is swapped, so that the engine and the application stay away.
#pragma once

#include <cstdint>
#include <string>

namespace kova::steam_setup {

inline constexpr char16_t kMarkerSddl[] = u"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;AU)";

// The marker's text for the owner and times given.
std::string maintenanceMarkerText(std::uint32_t ownerPid, std::uint64_t ownerStartTime, std::uint64_t createdAt);

// True when the whole marker was written and flushed. A marker whose owner is gone is
// replaced once; one that was created but not completed is removed again.
bool writeMaintenanceMarker(const std::u16string& productFolder);
void removeMaintenanceMarker(const std::u16string& productFolder);

}  // namespace kova::steam_setup
