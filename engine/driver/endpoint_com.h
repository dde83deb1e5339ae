// What the endpoint control and discovery share: COM for the calling thread, and which
// device states count as an endpoint that is there.
#pragma once

#include <cstdint>

#include "kova/platform/com.h"
#include "kova/platform/audio/core_audio.h"

namespace kova::endpoint_control {

// Joins the multithreaded apartment for one call and leaves it only when the join succeeded;
// a thread already in another apartment can still make the calls.
class ComScope {
public:
    ComScope()
        : hr_(platform::CoInitializeEx(nullptr, platform::COINIT_MULTITHREADED | platform::COINIT_DISABLE_OLE1DDE)) {}
    ~ComScope() {
        if (platform::SUCCEEDED(hr_)) platform::CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    bool usable() const { return platform::SUCCEEDED(hr_) || hr_ == platform::RPC_E_CHANGED_MODE; }

private:
    platform::HRESULT hr_;
};

// Active or disabled: an endpoint the user can still see and switch.
inline bool liveState(std::uint32_t s) {
    return s == platform::DEVICE_STATE_ACTIVE || s == platform::DEVICE_STATE_DISABLED;
}

}  // namespace kova::endpoint_control
