// The audio policy service over the world's endpoints, in its two interface layouts,
// and the device-change broadcast.
#include "kova/platform/audio/audio_policy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "audio/audio_world.h"
#include "system/com_object.h"
#include "kova/platform/clock.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"

namespace kova::platform {

namespace audio_detail {
namespace {

// Audio policy calls on endpoints held in a shared AudioWorld, plus a device-change broadcast that
// counts and logs itself. A factory picks one of two COM layouts, and both forward to the same
// core. A core call checks its arguments, takes the world lock, finds the device slot by id and
// lets a configured fault end the call before anything changes. The setters log the call ahead of
// that fault, so failed calls show up too. Property, visibility and default-device changes apply
// at once, or are parked with a due time when a lag is set.
class PolicyCore {
public:
    explicit PolicyCore(std::shared_ptr<AudioWorld> world) : world_(std::move(world)) {}

    // useDefault has no effect: either value yields the device's current mix format. *format is
    // nulled before the lookup, so a call that fails after the pointer check leaves null there.
    HRESULT getDeviceFormat(LPCWSTR id, BOOL useDefault, WAVEFORMATEX** format) {
        if (!id || !format) return E_POINTER;
        *format = nullptr;
        (void)useDefault;
        AudioWorld::Lock lock(*world_);
        const int slot = world_->findDevice(id);
        if (slot < 0) return E_NOTFOUND;
        const Device& d = world_->shared()->devices[slot];
        const HRESULT fault = takeFault(world_->shared(), Call::PolicyGetDeviceFormat, d.serial);
        if (FAILED(fault)) return fault;
        *format = taskMemFormat(d.mixFormat, d.mixFormatBytes);
        return *format ? S_OK : E_OUTOFMEMORY;
    }

    // Only mixFormat is stored; endpointFormat must be non-null but its contents are not read.
    HRESULT setDeviceFormat(LPCWSTR id, const WAVEFORMATEX* endpointFormat, const WAVEFORMATEX* mixFormat) {
        if (!id || !endpointFormat || !mixFormat) return E_POINTER;
        AudioWorld::Lock lock(*world_);
        const int slot = world_->findDevice(id);
        if (slot < 0) return E_NOTFOUND;
        Device& d = world_->shared()->devices[slot];
        world_->logPolicyCall(Call::PolicySetDeviceFormat, d.id, 0);
        const HRESULT fault = takeFault(world_->shared(), Call::PolicySetDeviceFormat, d.serial);
        if (FAILED(fault)) return fault;
        // For PCM, cbSize is ignored and just the base struct counts. Any other tag adds its extra
        // bytes, so a cbSize of 22 gives sizeof(WAVEFORMATEX) + 22.
        const std::size_t bytes = sizeof(WAVEFORMATEX) +
                                  (mixFormat->wFormatTag == WAVE_FORMAT_PCM ? 0u : mixFormat->cbSize);
        // The length comes from the caller's cbSize, so it is bounded before describeFormat and
        // memcpy use it.
        if (bytes > kFormatBytes) return E_INVALIDARG;
        const FormatInfo info = describeFormat(mixFormat, bytes);
        if (!info.valid) return E_INVALIDARG;
        std::memcpy(d.mixFormat, mixFormat, bytes);
        d.mixFormatBytes = static_cast<std::uint32_t>(bytes);
        storeAtomic(d.epoch, d.epoch + 1);  // open streams were made for the old format
        return S_OK;
    }

    HRESULT getPropertyValue(LPCWSTR id, BOOL fxStore, const PROPERTYKEY& key, PROPVARIANT* value) {
        if (!id || !value) return E_POINTER;
        // Initialised ahead of the remaining checks, so every later return leaves the caller a
        // valid VT_EMPTY variant.
        PropVariantInit(value);
        if (fxStore) return E_INVALIDARG;
        audio_service::PropertyValue read;
        {
            // The lock covers only the copy into read; building the caller's variant happens after
            // it is released.
            AudioWorld::Lock lock(*world_);
            const int slot = world_->findDevice(id);
            if (slot < 0) return E_NOTFOUND;
            const HRESULT fault =
                takeFault(world_->shared(), Call::PolicyGetPropertyValue, world_->shared()->devices[slot].serial);
            if (FAILED(fault)) return fault;
            // A property the device does not have is no error: the result is S_OK with value still
            // VT_EMPTY.
            if (!world_->readProperty(slot, key, read)) return S_OK;
        }
        return propertyToVariant(read, value);
    }

    // The variant is converted and checked before the lock is taken, so an unsupported type gives
    // E_INVALIDARG even for an unknown id, and that call is not logged.
    HRESULT setPropertyValue(LPCWSTR id, BOOL fxStore, const PROPERTYKEY& key, const PROPVARIANT* value) {
        if (!id || !value) return E_POINTER;
        if (fxStore) return E_INVALIDARG;
        audio_service::PropertyValue write;
        write.vt = value->vt;
        switch (value->vt) {
            case VT_EMPTY: break;
            // The signed value is kept as its 32-bit pattern, so -1 is held as 0xFFFFFFFF; vt
            // still records that it was VT_I4.
            case VT_I4: write.number = static_cast<DWORD>(value->lVal); break;
            case VT_UI4: write.number = value->ulVal; break;
            case VT_LPWSTR:
                if (!value->pwszVal) return E_INVALIDARG;
                write.text = value->pwszVal;
                // A text of exactly kMaxTextUnits units is accepted; one more is refused.
                if (write.text.size() > audio_service::kMaxTextUnits) return E_INVALIDARG;
                break;
            default: return E_INVALIDARG;
        }
        AudioWorld::Lock lock(*world_);
        const int slot = world_->findDevice(id);
        if (slot < 0) return E_NOTFOUND;
        Device& d = world_->shared()->devices[slot];
        world_->logPolicyCall(Call::PolicySetPropertyValue, d.id, key.pid);
        const HRESULT fault = takeFault(world_->shared(), Call::PolicySetPropertyValue, d.serial);
        if (FAILED(fault)) return fault;
        // With a lag set, the write is only parked and the caller still gets S_OK. No property
        // changes and no notification goes out from here. The device has one pending property, so
        // a second lagged write replaces one still waiting, even under another key.
        if (d.writeLagMs != 0) {
            PendingProperty& pending = d.pendingProperty;
            std::memset(&pending, 0, sizeof pending);
            pending.prop.fmtid = key.fmtid;
            pending.prop.pid = key.pid;
            pending.prop.vt = write.vt;
            pending.prop.number = write.number;
            copyText(pending.prop.text, kTextUnits, write.text);
            // VT_EMPTY carries no value, so the parked entry is marked as a removal.
            pending.remove = write.vt == VT_EMPTY ? 1 : 0;
            // A lag of 250 at tick 10000 falls due at 10250. kNever becomes the largest 64-bit
            // value, a tick that is not reached.
            pending.due = d.writeLagMs == audio_service::kNever ? ~0ull : GetTickCount64() + d.writeLagMs;
            pending.has = 1;
            return S_OK;
        }
        if (!world_->writeProperty(slot, key, write)) return E_OUTOFMEMORY;
        // Listeners are told only after the write has succeeded.
        world_->notify(kNotifyPropertyChanged, d.id, d.flow, 0, 0, &key);
        // This key bears on which device may be the default, so the defaults of the device's flow
        // are worked out again once the new value is stored.
        if (key == kNeverDefaultKey) world_->reconsiderDefaults(d.flow);
        return S_OK;
    }

    HRESULT setDefaultEndpoint(LPCWSTR id, ERole role) {
        if (!id) return E_POINTER;
        // The role later indexes defaults and pendingDefaults, so it must be in range before
        // either is touched.
        if (role < eConsole || role > eCommunications) return E_INVALIDARG;
        AudioWorld::Lock lock(*world_);
        Shared* shared = world_->shared();
        const int slot = world_->findDevice(id);
        // Logged before the slot is checked, unlike the other setters, so an attempt on an unknown
        // device is recorded too, under the id the caller passed.
        world_->logPolicyCall(Call::PolicySetDefaultEndpoint, slot >= 0 ? shared->devices[slot].id : id,
                              static_cast<std::uint32_t>(role));
        if (slot < 0) return E_NOTFOUND;
        Device& d = shared->devices[slot];
        const HRESULT fault = takeFault(shared, Call::PolicySetDefaultEndpoint, d.serial);
        if (FAILED(fault)) return fault;
        // Only an active endpoint can become the default; a disabled or unplugged one is refused.
        if (d.state != DEVICE_STATE_ACTIVE) return E_INVALIDARG;
        const std::uint32_t flow = d.flow;
        // This lag belongs to the whole world, not to the device. Each flow and role pair has its
        // own pending entry, so changes for different roles can wait side by side, while a repeat
        // for the same pair overwrites the earlier one.
        if (shared->defaultLagMs != 0) {
            PendingDefault& pending = shared->pendingDefaults[flow][role];
            // The device is remembered by serial, the same value that defaults holds, and not by
            // its slot number.
            pending.serial = d.serial;
            pending.due = shared->defaultLagMs == audio_service::kNever ? ~0ull
                                                                         : GetTickCount64() + shared->defaultLagMs;
            pending.has = 1;
            return S_OK;
        }
        // Choosing the current default again succeeds without a notification, so listeners hear
        // only of real changes.
        if (shared->defaults[flow][role] != d.serial) {
            shared->defaults[flow][role] = d.serial;
            world_->notify(kNotifyDefaultChanged, d.id, flow, static_cast<std::uint32_t>(role));
        }
        return S_OK;
    }

    HRESULT setEndpointVisibility(LPCWSTR id, BOOL visible) {
        if (!id) return E_POINTER;
        AudioWorld::Lock lock(*world_);
        const int slot = world_->findDevice(id);
        if (slot < 0) return E_NOTFOUND;
        Device& d = world_->shared()->devices[slot];
        world_->logPolicyCall(Call::PolicySetEndpointVisibility, d.id, visible ? 1u : 0u);
        const HRESULT fault = takeFault(world_->shared(), Call::PolicySetEndpointVisibility, d.serial);
        if (FAILED(fault)) return fault;
        // An endpoint that is not present cannot be shown or hidden, and is reported as if the id
        // were unknown.
        if (d.presence == DEVICE_STATE_NOTPRESENT) return E_NOTFOUND;
        // Uses the same per-device lag as property writes but a separate pending entry, so a
        // waiting visibility change and a waiting property do not displace each other.
        if (d.writeLagMs != 0) {
            d.pendingVisibility.enabled = visible ? 1 : 0;
            d.pendingVisibility.due = d.writeLagMs == audio_service::kNever ? ~0ull : GetTickCount64() + d.writeLagMs;
            d.pendingVisibility.has = 1;
            return S_OK;
        }
        // The flag is stored inverted: visible means disabled is 0. The device's state must then
        // be recomputed, since setDefaultEndpoint tests state and not this flag.
        d.disabled = visible ? 0 : 1;
        world_->recomputeState(slot);
        return S_OK;
    }

private:
    std::shared_ptr<AudioWorld> world_;
};

// The calls both interface layouts share; only their slots differ.
template <class Interface, const IID& iid>
class PolicyObject : public ComObject<Interface, iid> {
public:
    HRESULT Reserved3(LPCWSTR, WAVEFORMATEX**) override { return E_NOTIMPL; }
    HRESULT GetDeviceFormat(LPCWSTR id, BOOL useDefault, WAVEFORMATEX** format) override {
        return core_.getDeviceFormat(id, useDefault, format);
    }
    HRESULT SetDeviceFormat(LPCWSTR id, const WAVEFORMATEX* endpoint, const WAVEFORMATEX* mix) override {
        return core_.setDeviceFormat(id, endpoint, mix);
    }
    HRESULT GetPropertyValue(LPCWSTR id, BOOL fx, const PROPERTYKEY& key, PROPVARIANT* value) override {
        return core_.getPropertyValue(id, fx, key, value);
    }
    HRESULT SetPropertyValue(LPCWSTR id, BOOL fx, const PROPERTYKEY& key, const PROPVARIANT* value) override {
        return core_.setPropertyValue(id, fx, key, value);
    }
    HRESULT SetDefaultEndpoint(LPCWSTR id, ERole role) override { return core_.setDefaultEndpoint(id, role); }
    HRESULT SetEndpointVisibility(LPCWSTR id, BOOL visible) override {
        return core_.setEndpointVisibility(id, visible);
    }

protected:
    // Protected along with the destructor, so this base exists only as part of one of the concrete
    // layouts.
    explicit PolicyObject(std::shared_ptr<AudioWorld> world) : core_(std::move(world)) {}
    ~PolicyObject() override = default;

private:
    PolicyCore core_;
};

class PolicyConfig final : public PolicyObject<IPolicyConfig, IID_IPolicyConfig> {
public:
    explicit PolicyConfig(std::shared_ptr<AudioWorld> world) : PolicyObject(std::move(world)) {}
    // The reserved slots answer E_NOTIMPL and leave their output arguments untouched.
    HRESULT Reserved5(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT Reserved7(LPCWSTR, BOOL, REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT Reserved8(LPCWSTR, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT Reserved9(LPCWSTR, void*) override { return E_NOTIMPL; }
    HRESULT Reserved10(LPCWSTR, void*) override { return E_NOTIMPL; }

private:
    // Private, so outside code can neither delete the object directly nor place it on the stack.
    ~PolicyConfig() override = default;
};

class PolicyConfigVista final : public PolicyObject<IPolicyConfigVista, IID_IPolicyConfigVista> {
public:
    explicit PolicyConfigVista(std::shared_ptr<AudioWorld> world) : PolicyObject(std::move(world)) {}
    HRESULT Reserved6(LPCWSTR, BOOL, REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT Reserved7(LPCWSTR, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT Reserved8(LPCWSTR, void*) override { return E_NOTIMPL; }
    HRESULT Reserved9(LPCWSTR, void*) override { return E_NOTIMPL; }

private:
    ~PolicyConfigVista() override = default;
};

}  // namespace

// A request for IUnknown gets the newer layout, and its fault is looked up under
// CreatePolicyConfig. An unsupported iid is turned away before the world is consulted.
HRESULT createPolicyConfig(REFIID iid, void** object) {
    const bool modern = iid == IID_IPolicyConfig;
    const bool vista = iid == IID_IPolicyConfigVista;
    if (!modern && !vista && !(iid == IID_IUnknown)) return E_NOINTERFACE;
    std::shared_ptr<AudioWorld> world = currentAudioWorld();
    if (!world) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    // Serial 0 is passed because creation concerns no particular device.
    const HRESULT fault =
        takeFault(world->shared(), vista ? Call::CreatePolicyConfigVista : Call::CreatePolicyConfig, 0);
    if (FAILED(fault)) return fault;
    if (vista) return handOut(new PolicyConfigVista(std::move(world)), iid, object);
    return handOut(new PolicyConfig(std::move(world)), iid, object);
}

}  // namespace audio_detail

long BroadcastSystemMessageW(DWORD flags, DWORD* recipients, UINT message, WPARAM wParam, LPARAM lParam) {
    constexpr DWORD supported = BSF_FORCEIFHUNG | BSF_POSTMESSAGE | BSF_IGNORECURRENTTASK;
    // Only a device-change message to applications is accepted, and one flag outside the supported
    // set fails the whole call.
    if (message != WM_DEVICECHANGE || (flags & ~supported) != 0 || !recipients || *recipients != BSM_APPLICATIONS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    std::shared_ptr<audio_detail::AudioWorld> world = audio_detail::currentAudioWorld();
    // Without an audio world there is no fault to take and no counter to raise, but the call
    // carries on to the log.
    if (world) {
        const HRESULT fault = audio_detail::takeFault(world->shared(), audio_service::Call::Broadcast, 0);
        if (FAILED(fault)) {
            // The low 16 bits of a Win32-style HRESULT are the error code: 0x80070005 becomes 5.
            SetLastError(static_cast<DWORD>(fault) & 0xFFFFu);
            return -1;
        }
        audio_detail::AudioWorld::Lock lock(*world);
        ++world->shared()->broadcasts;
    }
    const std::string path = worldPath("log/broadcasts.log");
    if (!path.empty() && ensureWorldDir("log")) {
        // O_APPEND and a single write put each line at the file's current end, so processes
        // sharing the log do not overwrite one another.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char line[128];
            // The longest line is 103 characters with 64-bit longs, so it fits the 128-byte buffer
            // and n never exceeds what was written there.
            const int n = std::snprintf(line, sizeof line, "%llu pid=%lu msg=0x%04x wparam=%lu lparam=%ld\n",
                                        static_cast<unsigned long long>(GetTickCount64()),
                                        static_cast<unsigned long>(GetCurrentProcessId()), message,
                                        static_cast<unsigned long>(wParam), static_cast<long>(lParam));
            if (n > 0) {
                const ssize_t written = ::write(fd, line, static_cast<std::size_t>(n));
                (void)written;
            }
            ::close(fd);
        }
    }
    // Logging is best effort: a failure to open or write the file still reports success.
    return 1;
}

}  // namespace kova::platform
