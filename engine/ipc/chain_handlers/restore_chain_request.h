// The "restoreChain" request, checked as a whole before anything is loaded: the cable, the
// cleanup flag and every entry of the desired chain with its identity, instance id (given,
// or derived for an entry saved without one) and parameter values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/effects/plugin_base.h"
#include "engine/ipc/chain_handlers/param_value_list.h"

namespace kova {

inline constexpr std::size_t kMaxRestoreEntries = 100;
inline constexpr std::size_t kMaxEntryParams = 4096;
inline constexpr std::size_t kMaxRestoreParams = 409600;
inline constexpr std::size_t kMaxPluginIdentityBytes = 262144;
inline constexpr std::size_t kMaxPluginPathBytes = 32768;
inline constexpr std::uint32_t kDerivedInstanceSourceVersion = 4;

inline constexpr const char* kInvalidPluginPathError = "invalid plugin path (absolute .vst3/.clap/.dll required)";

// Set when the entry's instance id was derived; the state restore may mark it migrated.
struct RestoreChainLegacy {
    bool present = false;
    std::uint32_t sourceVersion = 0;
    std::uint32_t position = 0;
    std::string identity;
    bool migrated = false;
};

struct RestoreChainEntry {
    std::string typeId;
    std::string format;
    std::string path;
    std::string classUid;
    std::string instanceId;
    std::string identity;  // type id, else class id, else path
    RestoreChainLegacy legacy;
    bool enabled = true;
    std::vector<ParamValueEntry> params;
    std::string error;  // why the entry cannot be made as asked
    // Filled while the chain is prepared and committed.
    std::string resolvedClassUid;
    std::unique_ptr<PluginBase> plugin;
    bool placeholder = false;
    bool stateApplyFailed = false;
    bool stateUnreadable = false;
    std::uint32_t slotId = 0;

    bool hosted() const { return typeId.empty(); }
};

struct RestoreChainRequest {
    std::uint32_t cable = 0;
    bool forceCleanup = false;
    std::vector<RestoreChainEntry> entries;
};

// False with the refusal text when any check fails; nothing is loaded either way.
bool parseRestoreChainRequest(std::string_view request, RestoreChainRequest& out, std::string& error);

}  // namespace kova
