// The applications that have audio sessions on playback endpoints, read afresh from
// Core Audio on every call. Each entry's pid is the first process of its executable met
// in that listing; the system-sounds session and pid-0 sessions are never listed.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/routing/app_entry.h"

namespace kova::platform {
class IMMDevice;
}

namespace kova {

struct ProcessDisplayInfo {
    std::u16string imagePath;  // empty when it could not be read
    std::u16string displayName;
};

// The executable of a process and its name: the version resource's FileDescription in
// the best-scored translation, else the file name without its last extension.
ProcessDisplayInfo processDisplayName(std::uint32_t pid);

// The display name of an executable file by the same rules (imagePath given).
std::u16string executableDisplayName(const std::u16string& imagePath);

struct SessionScanState {
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::unordered_map<std::uint32_t, std::size_t> pidIndex;
    std::unordered_map<std::string, std::size_t> idIndex;
};

void collectEndpointSessions(platform::IMMDevice* endpoint, std::vector<AppEntry>& out, SessionScanState& state);

// The default playback endpoint of the console role.
std::vector<AppEntry> listRunningAudioApps();
// One endpoint by its id; an empty id gives an empty list.
std::vector<AppEntry> listEndpointAudioApps(const std::u16string& endpointId);
// Every active playback endpoint, merged.
std::vector<AppEntry> listAllEndpointAudioApps();

}  // namespace kova
