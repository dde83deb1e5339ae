// The multimedia device API over the world's endpoint service: enumerator, collections,
// devices, property stores and device topology.
#include <algorithm>
#include <cstring>
#include <vector>

#include "audio/audio_session_registry.h"
#include "audio/audio_world.h"
#include "system/com_object.h"
#include "kova/platform/processes/process.h"
#include "audio/policy_persistence.h"
#include "kova/platform/clock.h"
#include "kova/platform/com.h"
#include "kova/platform/audio/audio_sessions.h"
#include "kova/platform/audio/core_audio.h"

namespace kova::platform::audio_detail {

namespace {

// Slot and serial travel together, since a slot can come to hold another device; later calls pass
// both to deviceMatches to learn whether this one is still there.
struct Snapshot {
    int slot;
    std::uint32_t serial;
    std::uint32_t flow;
    std::u16string id;
};

// A read-only view that copies nothing: each read takes the world lock and looks at the device's
// live property table, so changes show at once and a vanished device gives E_NOTFOUND.
class PropertyStore final : public ComObject<IPropertyStore, IID_IPropertyStore> {
public:
    PropertyStore(std::shared_ptr<AudioWorld> world, int slot, std::uint32_t serial)
        : world_(std::move(world)), slot_(slot), serial_(serial) {}


    HRESULT GetCount(DWORD* count) override {
        if (!count) return E_POINTER;
        AudioWorld::Lock lock(*world_);
        const Device& d = world_->shared()->devices[slot_];
        if (!deviceMatches(d, serial_)) return E_NOTFOUND;
        DWORD n = 0;
        for (const Prop& p : d.props) n += p.used ? 1u : 0u;
        *count = n;
        return S_OK;
    }
    HRESULT GetAt(DWORD index, PROPERTYKEY* key) override {
        if (!key) return E_POINTER;
        AudioWorld::Lock lock(*world_);
        const Device& d = world_->shared()->devices[slot_];
        if (!deviceMatches(d, serial_)) return E_NOTFOUND;
        for (const Prop& p : d.props) {
            if (!p.used) continue;
            // The index counts used entries only. With entries 0, 3 and 4 in use, index 1 returns
            // the key of entry 3. The lock is taken anew for each call, so indexes may shift
            // between GetCount and GetAt when properties change.
            if (index-- == 0) {
                *key = PROPERTYKEY{p.fmtid, p.pid};
                return S_OK;
            }
        }
        return E_INVALIDARG;
    }
    HRESULT GetValue(const PROPERTYKEY& key, PROPVARIANT* value) override {
        if (!value) return E_POINTER;
        // Emptied before anything can fail, so the caller may clear the variant after any result
        // past the null check.
        PropVariantInit(value);
        audio_service::PropertyValue read;
        {
            // The lock covers only the copy into `read`; the string for the caller is allocated
            // after it is released.
            AudioWorld::Lock lock(*world_);
            if (!deviceMatches(world_->shared()->devices[slot_], serial_)) return E_NOTFOUND;
            const HRESULT fault = takeFault(world_->shared(), Call::PropertyGetValue, serial_);
            if (FAILED(fault)) return fault;
            if (!world_->readProperty(slot_, key, read)) return S_OK;  // absent: VT_EMPTY
        }
        return propertyToVariant(read, value);
    }
    // Writing is refused outright, in line with OpenPropertyStore, which accepts STGM_READ alone.
    HRESULT SetValue(const PROPERTYKEY&, const PROPVARIANT&) override { return STG_E_ACCESSDENIED; }
    HRESULT Commit() override { return STG_E_ACCESSDENIED; }

private:
    ~PropertyStore() override = default;
    std::shared_ptr<AudioWorld> world_;
    int slot_;
    std::uint32_t serial_;
};

// The single connector of a topology. DeviceTopology creates it only when there is a connected
// device id, which is why IsConnected can answer TRUE without a check.
class Connector final : public ComObject<IConnector, IID_IConnector> {
public:
    Connector(std::shared_ptr<AudioWorld> world, std::uint32_t serial, std::u16string connected)
        : world_(std::move(world)), serial_(serial), connected_(std::move(connected)) {}

    HRESULT GetType(int*) override { return E_NOTIMPL; }
    HRESULT GetDataFlow(int*) override { return E_NOTIMPL; }
    HRESULT ConnectTo(IConnector*) override { return E_NOTIMPL; }
    HRESULT Disconnect() override { return E_NOTIMPL; }
    HRESULT IsConnected(BOOL* connected) override {
        if (!connected) return E_POINTER;
        *connected = TRUE;
        return S_OK;
    }
    HRESULT GetConnectedTo(IConnector**) override { return E_NOTIMPL; }
    HRESULT GetConnectorIdConnectedTo(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT GetDeviceIdConnectedTo(LPWSTR* id) override {
        if (!id) return E_POINTER;
        *id = nullptr;
        // The out pointer is already null here, so a fault leaves the caller nothing to free.
        const HRESULT fault = takeFault(world_->shared(), Call::GetDeviceIdConnectedTo, serial_);
        if (FAILED(fault)) return fault;
        *id = taskMemString(connected_);
        return *id ? S_OK : E_OUTOFMEMORY;
    }

private:
    ~Connector() override = default;
    std::shared_ptr<AudioWorld> world_;
    std::uint32_t serial_;
    std::u16string connected_;
};

// Holds the connected device id as it was when the topology was activated; later changes to the
// device do not reach it. An empty id means no connector: the count is 0 and GetConnector rejects
// index 0 too.
class DeviceTopology final : public ComObject<IDeviceTopology, IID_IDeviceTopology> {
public:
    DeviceTopology(std::shared_ptr<AudioWorld> world, std::uint32_t serial, std::u16string connected)
        : world_(std::move(world)), serial_(serial), connected_(std::move(connected)) {}

    HRESULT GetConnectorCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = connected_.empty() ? 0u : 1u;
        return S_OK;
    }
    HRESULT GetConnector(UINT index, IConnector** connector) override {
        if (!connector) return E_POINTER;
        *connector = nullptr;
        // Asked before the index is checked, so a fault takes precedence over E_INVALIDARG.
        const HRESULT fault = takeFault(world_->shared(), Call::GetConnector, serial_);
        if (FAILED(fault)) return fault;
        if (index != 0 || connected_.empty()) return E_INVALIDARG;
        *connector = new Connector(world_, serial_, connected_);
        return S_OK;
    }
    HRESULT GetSubunitCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetSubunit(UINT, IUnknown**) override { return E_NOTIMPL; }
    HRESULT GetPartById(UINT, IUnknown**) override { return E_NOTIMPL; }
    HRESULT GetDeviceId(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT GetSignalPath(IUnknown*, IUnknown*, BOOL, IUnknown**) override { return E_NOTIMPL; }

private:
    ~DeviceTopology() override = default;
    std::shared_ptr<AudioWorld> world_;
    std::uint32_t serial_;
    std::u16string connected_;
};

// A handle on one endpoint, made of slot, serial and copies of its id and flow. It does not keep
// the device present, so the methods that need live data check the serial again. `defaultRole_` is
// only passed on to the audio client; of the callers here, GetDefaultAudioEndpoint alone supplies
// a role.
class MMDevice final : public ComObject<IMMDevice, IID_IMMDevice> {
public:
    MMDevice(std::shared_ptr<AudioWorld> world, int slot, std::uint32_t serial, std::u16string id, std::uint32_t flow,
             int defaultRole)
        : world_(std::move(world)), slot_(slot), serial_(serial), id_(std::move(id)), flow_(flow),
          defaultRole_(defaultRole) {}


    // Serves three families of interface: topology, audio client and session manager. Any other
    // iid gets E_NOINTERFACE. A device that is gone yields E_NOTFOUND for topology but
    // AUDCLNT_E_DEVICE_INVALIDATED for the other two.
    HRESULT Activate(REFIID iid, DWORD clsContext, PROPVARIANT* params, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (params) return E_INVALIDARG;
        // Only the in-process bit matters: CLSCTX_ALL contains it and passes, while
        // CLSCTX_LOCAL_SERVER alone is refused.
        if ((clsContext & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
        Shared* shared = world_->shared();
        Device& d = shared->devices[slot_];
        if (iid == IID_IDeviceTopology) {
            const HRESULT fault = takeFault(shared, Call::ActivateTopology, serial_);
            if (FAILED(fault)) return fault;
            std::u16string connected;
            {
                // The text is copied under the lock, and the topology is then built from the copy
                // without it.
                AudioWorld::Lock lock(*world_);
                if (!deviceMatches(d, serial_)) return E_NOTFOUND;
                connected = textOf(d.connected);
            }
            *object = static_cast<IDeviceTopology*>(new DeviceTopology(world_, serial_, std::move(connected)));
            return S_OK;
        }
        if (iid == IID_IAudioClient || iid == IID_IAudioClient2 || iid == IID_IAudioClient3) {
            {
                AudioWorld::Lock lock(*world_);
                if (!deviceMatches(d, serial_)) return AUDCLNT_E_DEVICE_INVALIDATED;
                // Recorded before the delay and the fault, so attempts that fail later count as
                // well. The head keeps growing and the modulo picks the ring entry, so the newest
                // tick replaces the oldest once the ring is full.
                ++d.activations;
                d.activationTicks[d.activationHead % kActivationRing] = GetTickCount64();
                ++d.activationHead;
            }
            // A device that does not answer: the call blocks, as a stuck driver would.
            const DWORD delay = loadAtomic(d.activateDelayMs);
            // Sleeps without the world lock, so only this caller is held up.
            if (delay) Sleep(delay);
            const HRESULT fault = takeFault(shared, Call::ActivateAudioClient, serial_);
            if (FAILED(fault)) return fault;
            // The device may have left or changed state during the sleep, so it is checked again.
            // This is also the first look at its state: an inactive device goes through the delay
            // and the fault before it is refused.
            if (!deviceMatches(d, serial_) || loadAtomic(d.state) != DEVICE_STATE_ACTIVE) {
                return AUDCLNT_E_DEVICE_INVALIDATED;
            }
            return makeAudioClient(world_, slot_, serial_, flow_, defaultRole_, iid, object);
        }
        if (iid == IID_IAudioSessionManager2) {
            {
                AudioWorld::Lock lock(*world_);
                // Checks presence only; unlike the audio client, the session manager does not need
                // an active device.
                if (!deviceMatches(d, serial_)) return AUDCLNT_E_DEVICE_INVALIDATED;
            }
            return makeSessionManager(serial_, flow_, object);
        }
        return E_NOINTERFACE;
    }

    HRESULT OpenPropertyStore(DWORD access, IPropertyStore** store) override {
        if (!store) return E_POINTER;
        *store = nullptr;
        // Exact comparison, so every other access mode is refused.
        if (access != STGM_READ) return E_INVALIDARG;
        const HRESULT fault = takeFault(world_->shared(), Call::OpenPropertyStore, serial_);
        if (FAILED(fault)) return fault;
        // Tells the caller early that the device is gone. The store repeats the check on each
        // read, because the device can still leave afterwards.
        if (!deviceMatches(world_->shared()->devices[slot_], serial_)) return E_NOTFOUND;
        *store = new PropertyStore(world_, slot_, serial_);
        return S_OK;
    }

    // Answers from the copy taken at creation, so the id stays available after the device has
    // gone.
    HRESULT GetId(LPWSTR* id) override {
        if (!id) return E_POINTER;
        *id = nullptr;
        const HRESULT fault = takeFault(world_->shared(), Call::GetId, serial_);
        if (FAILED(fault)) return fault;
        *id = taskMemString(id_);
        return *id ? S_OK : E_OUTOFMEMORY;
    }

    // A device that is gone is not an error here: the call succeeds and reports
    // DEVICE_STATE_NOTPRESENT.
    HRESULT GetState(DWORD* state) override {
        if (!state) return E_POINTER;
        const HRESULT fault = takeFault(world_->shared(), Call::GetState, serial_);
        if (FAILED(fault)) return fault;
        AudioWorld::Lock lock(*world_);  // applies lagged changes that are due
        const Device& d = world_->shared()->devices[slot_];
        *state = deviceMatches(d, serial_) ? d.state : DEVICE_STATE_NOTPRESENT;
        return S_OK;
    }

private:
    ~MMDevice() override = default;
    std::shared_ptr<AudioWorld> world_;
    int slot_;
    std::uint32_t serial_;
    std::u16string id_;
    std::uint32_t flow_;
    int defaultRole_;
};

// A frozen result of one enumeration. Count and order never change, even when devices come and go,
// so a caller can loop from 0 to the count without skipping or repeating entries.
class DeviceCollection final : public ComObject<IMMDeviceCollection, IID_IMMDeviceCollection> {
public:
    DeviceCollection(std::shared_ptr<AudioWorld> world, std::vector<Snapshot> items)
        : world_(std::move(world)), items_(std::move(items)) {}

    HRESULT GetCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<UINT>(items_.size());
        return S_OK;
    }
    HRESULT Item(UINT index, IMMDevice** device) override {
        if (!device) return E_POINTER;
        *device = nullptr;
        if (index >= items_.size()) return E_INVALIDARG;
        // Each call builds a new device object without asking whether the endpoint still exists;
        // that shows up in the calls made on the object.
        const Snapshot& s = items_[index];
        *device = makeDevice(world_, s.slot, s.serial, s.id, s.flow);
        return S_OK;
    }

private:
    ~DeviceCollection() override = default;
    std::shared_ptr<AudioWorld> world_;
    std::vector<Snapshot> items_;
};

// The entry point to the other objects. It holds no device state of its own: each query reads the
// shared table under the lock and hands out objects that carry copied ids and serials.
class DeviceEnumerator final : public ComObject<IMMDeviceEnumerator, IID_IMMDeviceEnumerator> {
public:
    explicit DeviceEnumerator(std::shared_ptr<AudioWorld> world) : world_(std::move(world)) {}


    HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD stateMask, IMMDeviceCollection** devices) override {
        if (!devices) return E_POINTER;
        *devices = nullptr;
        if (flow != eRender && flow != eCapture && flow != eAll) return E_INVALIDARG;
        // An empty mask is as invalid as one with unknown bits.
        if (stateMask == 0 || (stateMask & ~DEVICE_STATEMASK_ALL) != 0) return E_INVALIDARG;
        // No single device is involved yet, so the fault is looked up with serial 0 and the
        // requested flow.
        const HRESULT fault = takeFault(world_->shared(), Call::EnumAudioEndpoints, 0, static_cast<int>(flow));
        if (FAILED(fault)) return fault;
        std::vector<std::pair<std::uint32_t, Snapshot>> found;
        {
            AudioWorld::Lock lock(*world_);
            Shared* shared = world_->shared();
            for (std::size_t i = 0; i < audio_service::kMaxDevices; ++i) {
                const Device& d = shared->devices[i];
                if (!d.used || (flow != eAll && d.flow != static_cast<std::uint32_t>(flow))) continue;
                if ((d.state & stateMask) == 0) continue;
                // The order value is kept beside the copy for sorting; after this block, the
                // shared table is no longer needed.
                found.push_back({d.order, Snapshot{static_cast<int>(i), d.serial, d.flow, textOf(d.id)}});
            }
        }
        // Slot position says nothing about the order reported. Slots 0, 1 and 2 with order values
        // 7, 3 and 5 come out as 1, 2, 0. The comparison uses the first member alone, as Snapshot
        // defines no ordering.
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<Snapshot> items;
        items.reserve(found.size());
        for (auto& f : found) items.push_back(std::move(f.second));
        *devices = new DeviceCollection(world_, std::move(items));
        return S_OK;
    }

    HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) override {
        if (!device) return E_POINTER;
        *device = nullptr;
        // Besides refusing eAll, this keeps flow and role within the bounds of the defaults table
        // indexed below.
        if ((flow != eRender && flow != eCapture) || role < eConsole || role > eCommunications) return E_INVALIDARG;
        const HRESULT fault = takeFault(world_->shared(), Call::GetDefaultAudioEndpoint, 0, static_cast<int>(flow));
        if (FAILED(fault)) return fault;
        // A process with a per-application value for the role opens its default there.
        const std::u16string persisted =
            flow == eRender ? policy_detail::persistedEndpoint(policy_detail::liveImage(GetCurrentProcessId()),
                                                               static_cast<std::uint32_t>(role))
                            : std::u16string();
        // Taken only after the persisted value has been read, so the process query and file access
        // do not hold up other users of the world.
        AudioWorld::Lock lock(*world_);
        Shared* shared = world_->shared();
        int slot = persisted.empty() ? -1 : world_->findDevice(persisted);
        // The persisted endpoint counts only if it is an active render device. Otherwise the value
        // is passed over without an error and the world's own default for the role applies.
        if (slot >= 0 && (shared->devices[slot].flow != eRender ||
                          loadAtomic(shared->devices[slot].state) != DEVICE_STATE_ACTIVE))
            slot = -1;
        // The defaults table stores serials, not slots, so the serial has to be resolved to its
        // present slot; if that fails as well, there is no default endpoint.
        if (slot < 0) slot = world_->findSerial(shared->defaults[flow][role]);
        if (slot < 0) return E_NOTFOUND;
        const Device& d = shared->devices[slot];
        *device = makeDevice(world_, slot, d.serial, textOf(d.id), d.flow, static_cast<int>(role));
        return S_OK;
    }

    HRESULT GetDevice(LPCWSTR id, IMMDevice** device) override {
        if (!device || !id) return E_POINTER;
        *device = nullptr;
        const std::u16string wanted(id);
        AudioWorld::Lock lock(*world_);
        const int slot = world_->findDevice(wanted);
        if (slot < 0) return E_NOTFOUND;
        const Device& d = world_->shared()->devices[slot];
        // Comes after the lookup, unlike in the other queries, because the fault is keyed by the
        // device's serial. An unknown id therefore gives E_NOTFOUND whatever fault is set.
        const HRESULT fault = takeFault(world_->shared(), Call::GetDevice, d.serial);
        if (FAILED(fault)) return fault;
        *device = makeDevice(world_, slot, d.serial, wanted, d.flow);
        return S_OK;
    }

    HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        // Callbacks belong to the world's hub and not to this enumerator, so another enumerator on
        // the same world object can remove them.
        return world_->hub().add(client);
    }
    HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        return world_->hub().remove(client);
    }

private:
    ~DeviceEnumerator() override = default;
    std::shared_ptr<AudioWorld> world_;
};

}  // namespace

// Overwrites the variant without clearing it, so the caller must pass one that owns nothing, as
// GetValue does after PropVariantInit. Types other than VT_LPWSTR and VT_I4 get the stored number
// in ulVal under their own type tag.
HRESULT propertyToVariant(const audio_service::PropertyValue& stored, PROPVARIANT* value) {
    value->vt = stored.vt;
    if (stored.vt == VT_LPWSTR) {
        value->pwszVal = taskMemString(stored.text);
        if (!value->pwszVal) {
            // Back to empty, so a failed copy does not leave a string type with a null pointer
            // behind.
            value->vt = VT_EMPTY;
            return E_OUTOFMEMORY;
        }
    } else if (stored.vt == VT_I4) {
        value->lVal = static_cast<LONG>(stored.number);
    } else {
        value->ulVal = stored.number;
    }
    return S_OK;
}

// Does not check that the slot still holds the serial; that is left to the methods of the device.
// The caller receives the new object and has to release it.
IMMDevice* makeDevice(std::shared_ptr<AudioWorld> world, int slot, std::uint32_t serial, std::u16string id,
                      std::uint32_t flow, int defaultRole) {
    return new MMDevice(std::move(world), slot, serial, std::move(id), flow, defaultRole);
}

HRESULT createDeviceEnumerator(REFIID iid, void** object) {
    std::shared_ptr<AudioWorld> world = currentAudioWorld();
    // Without a world nothing can be enumerated; the caller sees 0x80070003.
    if (!world) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    const HRESULT fault = takeFault(world->shared(), Call::CreateEnumerator, 0);
    if (FAILED(fault)) return fault;
    return handOut(new DeviceEnumerator(std::move(world)), iid, object);
}

}  // namespace kova::platform::audio_detail
