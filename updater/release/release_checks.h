// The release checks of an update plan, before anything of it changes: strict upgrades over
// versions.json, the app/engine pair, and the release authority's word on every component.
#pragma once

#include <string_view>

#include "updater/plan/update_plan.h"

namespace kova::updater {

inline constexpr int kReleaseAttempts = 3;

// True when every component may be applied, with every authorised size filled in; the first
// failure ends the checks after its line.
bool runReleaseChecks(std::u16string_view installDir, UpdatePlan& plan);

}  // namespace kova::updater
