// The maintenance lease marker ".kova-maintenance" in the product folder, held while the
// engine folder is swapped, so that the engine and the application stay away; and held by a
// whole setup run, so that one setup runs at a time.
#pragma once

#include <cstdint>
#include <string>

namespace kova::steam_setup {

inline constexpr char16_t kMarkerSddl[] = u"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;AU)";

// The marker's text for the owner and times given.
std::string maintenanceMarkerText(std::uint32_t ownerPid, std::uint64_t ownerStartTime, std::uint64_t createdAt);

// Why a marker could not be written.
enum class MarkerRefusal {
    None,
    HeldByOwner,    // a marker whose owner runs (or cannot be told gone)
    BeingWritten,   // a writer has the marker or its pending text open
    NotProvenOurs,  // a marker that does not parse and is not protected as a writer's own
    Failed,         // any other failure (see `error`)
};

struct MarkerWrite {
    bool written = false;
    MarkerRefusal refusal = MarkerRefusal::None;
    std::uint32_t ownerPid = 0;  // HeldByOwner: the owner named in the marker
    std::uint32_t error = 0;     // the failed call's error
};

// The whole marker written and flushed, or why not; logs only the replacement of a marker it
// cleared. It appears whole or not at all, and never in place of a marker that is there. A
// marker whose owner is gone, or one that does not parse and that no writer has open, is
// replaced once; a text that could not be completed is removed again.
MarkerWrite tryWriteMaintenanceMarker(const std::u16string& productFolder);
// The line for a write that failed: the marker's path, why, and what clears it.
void logMarkerRefusal(const std::u16string& productFolder, const MarkerWrite& outcome);
// tryWriteMaintenanceMarker, with the refusal's line.
bool writeMaintenanceMarker(const std::u16string& productFolder);
// Also deletes the pending text of a writer that was killed before it finished.
void removeMaintenanceMarker(const std::u16string& productFolder);

}  // namespace kova::steam_setup
