/*
 * A reference-counted COM callback object that turns device and default-device notifications into
 * a signal on the worker's event. No endpoint work happens on the notifying thread. The creator
 * holds the first reference, and the last Release frees the object.
 */
#include "engine/driver/default_endpoint_sink.h"

#include "kova/platform/sync/sync.h"

namespace kova::default_endpoint {
namespace p = kova::platform;

namespace {
std::atomic<unsigned> gLiveSinks{0};
}  // namespace

NotificationSink::NotificationSink(p::HANDLE wakeEvent) : wakeEvent_(wakeEvent) { gLiveSinks.fetch_add(1); }

NotificationSink::~NotificationSink() { gLiveSinks.fetch_sub(1); }

unsigned NotificationSink::liveCount() { return gLiveSinks.load(); }

p::HRESULT NotificationSink::QueryInterface(p::REFIID iid, void** object) {
    if (object == nullptr) return p::E_POINTER;
    if (iid == p::IID_IUnknown || iid == p::IID_IMMNotificationClient) {
        AddRef();
        *object = static_cast<p::IMMNotificationClient*>(this);
        return p::S_OK;
    }
    *object = nullptr;
    return p::E_NOINTERFACE;
}

// Relaxed order is enough, since the caller already holds a reference that keeps the object alive.
p::ULONG NotificationSink::AddRef() { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }

p::ULONG NotificationSink::Release() {
    // The count is kept in a local because the members are gone after the delete.
    const p::ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

p::HRESULT NotificationSink::wakeWorker() {
    // The event is auto-reset, so several signals before the worker waits merge into one wake.
    if (wakeEvent_ != nullptr) p::SetEvent(wakeEvent_);
    return p::S_OK;
}

p::HRESULT NotificationSink::OnDeviceStateChanged(p::LPCWSTR, p::DWORD) { return wakeWorker(); }
p::HRESULT NotificationSink::OnDeviceAdded(p::LPCWSTR) { return wakeWorker(); }
p::HRESULT NotificationSink::OnDeviceRemoved(p::LPCWSTR) { return wakeWorker(); }
p::HRESULT NotificationSink::OnDefaultDeviceChanged(p::EDataFlow, p::ERole, p::LPCWSTR) { return wakeWorker(); }
p::HRESULT NotificationSink::OnPropertyValueChanged(p::LPCWSTR, const p::PROPERTYKEY) { return p::S_OK; }

}  // namespace kova::default_endpoint
