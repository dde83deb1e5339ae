// What the installation says it runs (versions.json) and the rule that keeps the application
// and the engine a matching pair.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "updater/plan/update_plan.h"

namespace kova::updater {

// versions.json of the installation, read by handle: its object and its "channel"; false
// after the line that says why.
bool readInstalledVersions(std::u16string_view installDir, nlohmann::json& installed, std::u16string& channel);
// True when the versions the plan leaves for "app" and "engine" are the same text.
bool checkCohort(const UpdatePlan& plan, const nlohmann::json& installed);

}  // namespace kova::updater
