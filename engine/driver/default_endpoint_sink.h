// The default-endpoint worker's listener for Windows endpoint notifications: a device or
// default-device change only wakes the worker, which then re-applies the policy.
#pragma once

#include <atomic>

#include "kova/platform/audio/core_audio.h"

namespace kova::default_endpoint {

class NotificationSink final : public platform::IMMNotificationClient {
public:
    // `wakeEvent` is not owned; it outlives the sink's registration.
    explicit NotificationSink(platform::HANDLE wakeEvent);

    platform::HRESULT QueryInterface(platform::REFIID iid, void** object) override;
    platform::ULONG AddRef() override;
    platform::ULONG Release() override;
    platform::HRESULT OnDeviceStateChanged(platform::LPCWSTR deviceId, platform::DWORD newState) override;
    platform::HRESULT OnDeviceAdded(platform::LPCWSTR deviceId) override;
    platform::HRESULT OnDeviceRemoved(platform::LPCWSTR deviceId) override;
    platform::HRESULT OnDefaultDeviceChanged(platform::EDataFlow flow, platform::ERole role,
                                             platform::LPCWSTR defaultDeviceId) override;
    platform::HRESULT OnPropertyValueChanged(platform::LPCWSTR deviceId, const platform::PROPERTYKEY key) override;

    // Sinks of this process not yet freed (a registration that was never dropped keeps one).
    static unsigned liveCount();

private:
    ~NotificationSink();
    platform::HRESULT wakeWorker();

    std::atomic<platform::ULONG> references_{1};
    platform::HANDLE wakeEvent_;
};

}  // namespace kova::default_endpoint
