// The update helper's reading of a plan (plan.json, broker-plan.json): strict, with every
// refusal logged as one line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "updater/privileged_input/privileged_input.h"

namespace kova::updater {

struct PlanComponent {
    std::u16string component;  // "app", "engine" or "driver"
    std::u16string version;
    std::u16string zip;
    std::u16string sha256;
    std::uint64_t authorizedSize = 0;  // set by the release authorisation
};

struct UpdatePlan {
    std::u16string installDir;
    bool relaunchApp = false;
    bool quiet = false;
    std::vector<PlanComponent> components;
};

inline constexpr std::uint64_t kMaxPlanBytes = 67108864;
inline constexpr std::size_t kMaxPlanComponents = 3;

// Opens the plan for reading and deletion through the safe file access library, hands the
// opened file back (the pipeline deletes the plan by it) and parses its bytes. A plan that
// another process has open without sharing is tried again for a while (40 attempts 250 ms
// apart). `bytes`, when given, receives what was read.
bool readPlanFile(std::u16string_view path, UpdatePlan& plan, privileged_input::File& opened,
                  std::string* bytes = nullptr);
// With `untrustedInstallDir` given, a plan whose only fault is an installation folder the
// helper does not trust is still read whole (for telling the refusal where the user looks):
// false, and the flag set.
bool parsePlan(std::string_view text, UpdatePlan& plan, bool* untrustedInstallDir = nullptr);

// %ProgramData%; empty when the folder cannot be found.
std::u16string programDataDir();
// %ProgramData%\KOVA\Updates\broker-plan.json; empty when the folder cannot be found.
std::u16string brokerPlanPath();

}  // namespace kova::updater
