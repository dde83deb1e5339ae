// The engine's one contact with the per-application audio policy: activation by Windows
// build, and set/get of a process's persisted render default for all three roles. Used on
// one COM apartment thread only.
#pragma once

#include <atomic>
#include <string>

#include "kova/platform/audio/audio_policy_config.h"
#include "kova/platform/faults/faults.h"

namespace kova {

struct AudioPolicyAccess {
    platform::IAudioPolicyConfig* policy = nullptr;  // owned
    platform::HMODULE module = nullptr;              // AudioSes.dll when it was loaded
    bool supported = false;                          // false only for builds below 16299
    bool attempted = false;                          // activation runs once
    // Set when the owner gave this access up (an abandoned router worker): no more calls.
    const std::atomic<bool>* halted = nullptr;
};

// True when the access holds an interface; a later call does not retry.
bool activateAudioPolicyConfig(AudioPolicyAccess& access);
// Roles 1, 0, 2 with the endpoint's path, or null to clear; the first failure in that order.
// A halted access makes no further call and answers E_ABORT.
platform::HRESULT setProcessDefaultEndpoint(AudioPolicyAccess& access, std::uint32_t processId,
                                            const std::u16string& endpointId);
// The multimedia value, else the communications one; the multimedia call's HRESULT.
platform::HRESULT getProcessDefaultEndpoint(AudioPolicyAccess& access, std::uint32_t processId,
                                            std::u16string& endpointId);
std::u16string makeMmDeviceInterfaceId(const std::u16string& endpointId);
std::u16string stripMmDeviceInterfaceId(const std::u16string& path);
void releaseAudioPolicyAccess(AudioPolicyAccess& access);

}  // namespace kova
