// The install flow's pieces that the uninstall flow and the tests share: how a helper's answer
// is classed, the machine's device and website-edition records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kova::steam_setup {

inline constexpr std::uint32_t kDevnodeAttempts = 3;
inline constexpr std::uint32_t kBusyRetryMs = 5000;

enum class DevnodeClass { Ok, Pending, Retry, FailedRollback, FailedNoRollback };

struct DevnodeOutcome {
    DevnodeClass kind;
    std::int32_t exitCode;  // of the setup, for the failed classes
};

// The class of one run of the helper's install command (`ran` false: it did not start, was
// refused or did not finish); `attempt` counts from 1.
DevnodeOutcome classifyDevnodeResult(bool ran, std::uint32_t helperExitCode, std::uint32_t attempt);

bool isWebsiteEditionInstalled();
// The oem<digits>.inf the one device with hardware id Root\KovaAudio is bound to; else empty.
std::u16string boundOemInfName();
bool isOemInfName(std::u16string_view name);

}  // namespace kova::steam_setup
