// The maintenance lease marker ".kova-maintenance" in the product folder, held while the
// engine folder is swapped, so that the engine and the application stay away.
#pragma once

#include <cstdint>
#include <string>

namespace kova::steam_setup {

inline constexpr char16_t kMarkerSddl[] = u"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;AU)";

// The marker's text for the owner and times given.
std::string maintenanceMarkerText(std::uint32_t ownerPid, std::uint64_t ownerStartTime, std::uint64_t createdAt);

// True when the whole marker was written and flushed. It appears whole or not at all, and
// never in place of a marker that is there. A marker whose owner is gone, or one that does
// not parse and that no writer has open, is replaced once; a text that could not be
// completed is removed again.
bool writeMaintenanceMarker(const std::u16string& productFolder);
// Also deletes the pending text of a writer that was killed before it finished.
void removeMaintenanceMarker(const std::u16string& productFolder);

}  // namespace kova::steam_setup
