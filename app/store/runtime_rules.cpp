/*
 * Decides from plain values, with no system calls, which runtime context applies and which inputs
 * count. Environment texts pass through parseEnvAppId into takeEnvAppId, which gathers them in the
 * detection that deriveRuntimeContext later judges. Doubt leads to the unresolved context or a
 * refusal.
 */
#include "app/store/runtime_rules.h"

namespace kova::steam {

RuntimeContext deriveRuntimeContext(const SteamInstallDetection& detection, bool available, std::uint32_t storeAppId) {
    // Starts with the most restrictive answer, so each early return below leaves updater and cloud
    // off. steamManaged is kept even then.
    RuntimeContext context(RuntimeKind::unresolved, detection.steamManaged, false, false, false);
    if (!detection.exePathKnown || !detection.registryDefinite || detection.inconsistent) return context;
    if (detection.envAppId != 0 && detection.envAppId != storeAppId) return context;
    if (available && detection.runningAppId != storeAppId) return context;
    if (detection.steamManaged) {
        context.kind = available ? RuntimeKind::steam : RuntimeKind::steam_unavailable;
        context.steamAvailable = available;
        // An unmanaged copy with a reachable Steam or an id in the environment matches neither
        // branch and stays unresolved.
        context.cloudAllowed = available;
    } else if (detection.envAppId == 0 && !available) {
        context.kind = RuntimeKind::standalone;
        context.updaterAllowed = true;
    }
    return context;
}

bool acceptSessionStatus(std::int32_t result, const SteamSessionStatus& status, std::uint32_t storeAppId) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&status);
    return result == kKovaSteamOk && status.size == sizeof(SteamSessionStatus) && status.appId == storeAppId &&
           status.initialised <= 1 && status.loggedOn <= 1 && bytes[sizeof(SteamSessionStatus) - 1] == 0;
}

EnvAppId parseEnvAppId(std::u16string_view text, std::uint32_t& value) {
    value = 0;
    if (text.empty()) return EnvAppId::absent;
    if (text.size() >= 64) return EnvAppId::invalid;
    // Accumulated wide, so that a value past 32 bits is refused instead of wrapping.
    std::uint64_t n = 0;
    for (const char16_t c : text) {
        if (c < u'0' || c > u'9') return EnvAppId::invalid;
        // 429496729 is 4294967295 / 10 rounded down. A last digit of 9 still passes here as
        // 4294967299, and the check after the loop refuses it.
        if (n > 429496729u) return EnvAppId::invalid;
        n = n * 10 + static_cast<std::uint64_t>(c - u'0');
    }
    if (n < 1 || n > 4294967295u) return EnvAppId::invalid;
    value = static_cast<std::uint32_t>(n);
    return EnvAppId::value;
}

void takeEnvAppId(SteamInstallDetection& detection, std::u16string_view text) {
    std::uint32_t value = 0;
    switch (parseEnvAppId(text, value)) {
        case EnvAppId::absent: return;
        // Nothing here clears the flag again, so one bad variable settles the outcome whatever the
        // later ones say.
        case EnvAppId::invalid: detection.inconsistent = true; return;
        case EnvAppId::value:
            if (detection.envAppId == 0 || detection.envAppId == value)
                detection.envAppId = value;
            else
                detection.inconsistent = true;
            return;
    }
}

}  // namespace kova::steam
