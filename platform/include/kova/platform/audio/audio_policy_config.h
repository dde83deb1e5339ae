// The per-application audio policy (undocumented on Windows) that AudioSes.dll's activation
// factory hands out: a process's persisted default endpoint per role. Only slots 25 and 26
// (and IUnknown's) are used; the others are kept so the slots stay in place.
//
// The stand-in's assumption: the value is kept per executable image and role in the world
// (so it outlives the process and applies to every process of that image), and it is set
// and read through a live process id (a dead one → E_INVALIDARG). The path must be
// "\\?\SWD#MMDEVAPI#<endpoint id>#{e6327cad-dcec-4949-ae8a-991e976a79d2}".
// When the value changes, the process's open default-role render streams move to the new
// endpoint (back to the role's default once cleared), their sessions with them, after the
// world's "policy/stream-move-delay" (milliseconds, "never"; 50 when absent); its new default
// streams open there.
#pragma once

#include <cstdint>

#include "kova/platform/guid.h"
#include "kova/platform/winrt_strings.h"

namespace kova::platform {

extern const IID IID_IAudioPolicyConfigOlder;     // {2A59116D-6C4F-45E0-A74F-707E3FEF9258}
extern const IID IID_IAudioPolicyConfigNewer;     // {AB3D4648-E242-459F-B02F-541C70306324}
extern const IID IID_IAudioPolicyConfigFallback;  // {32AA8E18-6496-4E24-9F94-B800E7ECCC45}

class IAudioPolicyConfig : public IUnknown {
public:
#define KOVA_POLICY_RESERVED(n) virtual HRESULT Reserved##n() = 0;
    KOVA_POLICY_RESERVED(3) KOVA_POLICY_RESERVED(4) KOVA_POLICY_RESERVED(5) KOVA_POLICY_RESERVED(6)
    KOVA_POLICY_RESERVED(7) KOVA_POLICY_RESERVED(8) KOVA_POLICY_RESERVED(9) KOVA_POLICY_RESERVED(10)
    KOVA_POLICY_RESERVED(11) KOVA_POLICY_RESERVED(12) KOVA_POLICY_RESERVED(13) KOVA_POLICY_RESERVED(14)
    KOVA_POLICY_RESERVED(15) KOVA_POLICY_RESERVED(16) KOVA_POLICY_RESERVED(17) KOVA_POLICY_RESERVED(18)
    KOVA_POLICY_RESERVED(19) KOVA_POLICY_RESERVED(20) KOVA_POLICY_RESERVED(21) KOVA_POLICY_RESERVED(22)
    KOVA_POLICY_RESERVED(23) KOVA_POLICY_RESERVED(24)
#undef KOVA_POLICY_RESERVED
    // Slot 25. Flow 0 (render); role 0 console, 1 multimedia, 2 communications; null clears.
    virtual HRESULT SetPersistedDefaultAudioEndpoint(std::uint32_t processId, std::uint32_t flow, std::uint32_t role,
                                                     HSTRING deviceId) = 0;
    // Slot 26. Null when nothing is set.
    virtual HRESULT GetPersistedDefaultAudioEndpoint(std::uint32_t processId, std::uint32_t flow, std::uint32_t role,
                                                     HSTRING* deviceId) = 0;

protected:
    ~IAudioPolicyConfig() = default;  // released through Release, never deleted through this
};

}  // namespace kova::platform

namespace kova::platform::policy_config_host {

// The HRESULT the next calls of `role` (0..2) answer instead of their own; S_OK undoes it.
void setRoleResult(std::uint32_t role, HRESULT result);
// Every set and get sleeps this long first (a stuck audio service); without it, the number
// of milliseconds in the world's "policy/call-delay-ms" file, when there is one.
void setCallDelayMs(DWORD milliseconds);
void reset();

}  // namespace kova::platform::policy_config_host
