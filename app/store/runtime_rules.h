// The store runtime's pure rules: what detection found, which context it gives, which session
// records are believed, and how an application id from the environment is read.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/store/runtime_context.h"
#include "steam_bridge/kova_steam_api.h"

namespace kova::steam {

struct SteamInstallDetection {
    bool exePathKnown = false;
    bool registryDefinite = false;
    bool steamManaged = false;
    bool inconsistent = false;
    std::uint32_t envAppId = 0;
    bool steamRunning = false;
    std::uint32_t runningAppId = 0;
};

// The context of a detection while Steam is (`available`) or is not reachable.
RuntimeContext deriveRuntimeContext(const SteamInstallDetection& detection, bool available, std::uint32_t storeAppId);

// The session record is believed: the call answered 0, the size, application and byte 159
// are right and both flags are 0 or 1.
bool acceptSessionStatus(std::int32_t result, const SteamSessionStatus& status, std::uint32_t storeAppId);

enum class EnvAppId { absent, invalid, value };
// An application id variable's text (as read into a 64-unit buffer: `length` is what the read
// reported, 64 or more when it did not fit): absent when empty, else decimal digits only for
// 1 to 4294967295.
EnvAppId parseEnvAppId(std::u16string_view text, std::uint32_t& value);

// Folds one variable's reading into the detection: a malformed value, or one that disagrees
// with an earlier one, makes it inconsistent.
void takeEnvAppId(SteamInstallDetection& detection, std::u16string_view text);

}  // namespace kova::steam
