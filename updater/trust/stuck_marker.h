// How a writer of the maintenance marker (the store setup, the update helper) judges a marker,
// or a writer's pending text, that stands in the way of its own. Both writers judge it by this
// one rule; the engine and the application only read the marker and stay away from what they
// cannot judge.
#pragma once

#include <cstdint>
#include <string>

#include "updater/privileged_input/privileged_input.h"

namespace kova::updater {

// Opens the file so that no one else can open, move or delete it while it is judged and
// deleted by this handle. Empty when it is missing or someone has it open, as its writer has
// while it writes.
privileged_input::File openMarkerToJudge(const std::u16string& path);

// Deletes the judged file when it is still at `path` (a writer may have moved its pending text
// to that name just before the handle was opened) and only administrators can change it.
bool deleteJudgedMarker(const privileged_input::File& file, const std::u16string& path);

// The store setup writes its text whole under this name, then moves it to the marker's with a
// move that never replaces.
std::u16string pendingMarkerPath(const std::u16string& markerPath);
// Deletes the pending text of a writer killed before its move; a live writer's is open and
// stays. True when one was deleted.
bool clearLeftPendingMarker(const std::u16string& markerPath);

enum class StuckMarker { Kept, Abandoned, Unreadable, HandedOn };

// The lines both writers log for a marker they deleted: one rule, one wording.
inline constexpr const char16_t* kReclaimedMarkerLine = u"reclaiming a maintenance marker abandoned by pid %lu";
inline constexpr const char16_t* kReplacedMalformedMarkerLine = u"replacing a malformed maintenance marker";
inline constexpr const char16_t* kTakenOverMarkerLine =
    u"taking over the maintenance marker of pid %lu, which started this run and handed its work on";

// A marker whose owner is gone, or one that does not parse while no writer has it open (what a
// writer killed mid-write leaves; no writer publishes a marker that is not whole), is deleted
// through the judging handle. `ownerPid` is the abandoned marker's owner. A live or unknown
// owner's marker, one someone has open and one that cannot be opened as a plain file are kept,
// but for one whose live owner is this process's own original (HandedOn).
StuckMarker clearStuckMarker(const std::u16string& path, std::uint32_t& ownerPid);

}  // namespace kova::updater
