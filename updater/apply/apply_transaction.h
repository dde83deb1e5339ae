// The apply pipeline: one plan, or one interrupted update, taken through as a single crash-safe
// transaction over the installation folder, with the journal as the only replay authority.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/maintenance_lease.h"

namespace kova::updater {

// `operand` is the plan path (apply, the broker's protected copy) or the installation folder
// (recover). 0 success or handed to a relocated copy; 1 refused before this run's transaction
// began; 2 everything else that did not end in success.
std::int32_t runApplyTransaction(std::u16string_view operand, bool relocated, bool recovery);

// 0 the marker's owner process runs, 1 it is gone, 2 that cannot be told.
int markerOwnerState(const MaintenanceLease& lease);

}  // namespace kova::updater
