// Restoring hosted plug-in and instrument state when an instance is created again: the
// candidate files (current name first, then the older namings, which are migrated to the
// current name), quarantine of state that is corrupt or refused, and the status that tells
// the caller whether the plug-in may run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/effects/plugin_base.h"
#include "engine/hosting/hosts/hosted_state_book.h"
#include "engine/hosting/instruments/instrument.h"

namespace kova {

enum class HostedStateRestoreStatus : std::uint8_t {
    NoSavedState = 0,
    Restored = 1,
    DroppedState = 2,    // unusable request, or the state was corrupt or refused and is quarantined
    FailClosed = 3,      // live state that could not be applied: the plug-in must not run
    StateUnreadable = 4, // present but unreadable; left in place
};

enum class StatePresence : std::uint8_t { Absent = 0, Present = 1, Unknown = 2 };

struct StateCandidate {
    std::u16string path;
    std::string identity;
    std::string pluginPath;
};

StatePresence stateFilePresence(const std::u16string& path);

// The candidate files of an effect slot, in the order they are tried.
std::vector<StateCandidate> chainSlotStateCandidates(std::uint32_t cable, const std::string& instanceId,
                                                     const std::string& typeId, bool hasLegacy,
                                                     std::uint32_t legacySourceVersion, std::uint32_t position,
                                                     const std::string& legacyIdentity);

HostedStateRestoreStatus restoreChainSlotStates(HostedStateBook& book, std::uint32_t cable,
                                                const std::string& instanceId, std::uint32_t legacySourceVersion,
                                                std::uint32_t position, PluginBase* plugin,
                                                const std::string& legacyIdentity, bool hasLegacy,
                                                bool* legacyPending, bool* restoredFromLegacy);

HostedStateRestoreStatus restoreChannelInstrumentState(HostedStateBook& book, std::uint32_t cable,
                                                       const std::string& format, const std::string& modulePath,
                                                       instruments::IInstrument* instrument,
                                                       const std::string& classId);

}  // namespace kova
