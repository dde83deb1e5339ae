// Changes the Windows-side settings of the product's virtual endpoints: device format,
// visibility, displayed name, default-device eligibility and default roles, each checked
// by reading it back. Every call initialises COM for itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/driver/endpoint_discovery.h"
#include "kova/platform/audio/audio_policy.h"

namespace kova::endpoint_control {

// The policy service in either of its layouts; calls go to `modern` when it exists,
// else to `vista`, else fail with E_FAIL.
struct PolicyConfigPair {
    platform::ComPtr<platform::IPolicyConfig> modern;
    platform::ComPtr<platform::IPolicyConfigVista> vista;

    platform::HRESULT getDeviceFormat(const std::u16string& id, platform::WAVEFORMATEX** format) const;
    platform::HRESULT setDeviceFormat(const std::u16string& id, const platform::WAVEFORMATEX* endpointFormat,
                                      const platform::WAVEFORMATEX* mixFormat) const;
    platform::HRESULT getPropertyValue(const std::u16string& id, const platform::PROPERTYKEY& key,
                                       platform::PROPVARIANT* value) const;
    platform::HRESULT setPropertyValue(const std::u16string& id, const platform::PROPERTYKEY& key,
                                       const platform::PROPVARIANT* value) const;
    platform::HRESULT setDefaultEndpoint(const std::u16string& id, platform::ERole role) const;
    platform::HRESULT setEndpointVisibility(const std::u16string& id, bool visible) const;
};

enum class DefaultRoleResult : std::uint32_t {
    applied = 0,
    unavailable = 1,  // missing, not usable or disabled: the enforcer keeps its policy pending
    failed = 2,
};

constexpr std::uint32_t kNeverDefaultRender = 263;   // 0x107
constexpr std::uint32_t kNeverDefaultCapture = 519;  // 0x207

bool createPolicyConfig(PolicyConfigPair& pair);
// Rewrites the endpoints' shared-mode format to 48000 Hz stereo float where it differs;
// returns how many were changed.
int normalizeEndpointFormats();
bool setEndpointEnabled(std::uint32_t cable, std::uint32_t direction, bool enable);
bool renameEndpoint(std::uint32_t cable, std::uint32_t direction, const std::u16string& newName);
// Lets Windows choose only the selected cable's endpoint of that direction (or none) as
// a default device.
bool updateDefaultEligibility(std::uint32_t direction, std::optional<std::uint32_t> selected, std::string* error);
DefaultRoleResult setCableAsDefault(std::uint32_t cable, std::uint32_t direction, std::string* error);
// At most one WM_DEVICECHANGE broadcast per 1000 ms.
void nudgeDeviceWatchers();

bool readNeverSetAsDefault(const PolicyConfigPair& policy, const std::u16string& endpointId, std::uint32_t& value);
bool setNeverSetAsDefault(const PolicyConfigPair& policy, const std::u16string& endpointId, std::uint32_t value,
                          std::string* error);
bool isDefaultEndpointFor(platform::IMMDeviceEnumerator* enumerator, platform::EDataFlow flow,
                          platform::ERole role, const std::u16string& endpointId);
// A name without its trailing " (...)" part: what the user typed, without the interface.
std::u16string nameBase(const std::u16string& name);

void resetNudgeForTesting();

}  // namespace kova::endpoint_control
