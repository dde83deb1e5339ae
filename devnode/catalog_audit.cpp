/*
 * Checks that the audio endpoints Windows lists for the product's root device agree with the
 * device's started children. auditCatalog finds the live root and passes its instance id and
 * endpoint children to enumerateCatalog, which walks the render and then the capture endpoints
 * through COM. An endpoint is recorded only if it carries the cable index property and its
 * topology leads back to that root. The snapshot collects the entries and stays not ok, with an
 * error text, until every check has passed.
 */
#include "devnode/catalog_audit.h"

#include "devnode/catalog_rules.h"
#include "devnode/command_bodies.h"
#include "devnode/console.h"
#include "devnode/live_root.h"

namespace kova::devnode {

namespace {

namespace p = kova::platform;

const p::PROPERTYKEY kEndpointCableIndexProperty = {
    {0x4B7A2E8F, 0x3C5D, 0x4E91, {0x8A, 0x67, 0x2F, 0x9B, 0x1E, 0x3D, 0x5C, 0x7A}}, 2};

// Takes over a task-memory text.
std::u16string takeText(p::LPWSTR text) {
    if (!text) return {};
    // The text is copied before the task memory is freed, so the caller owns nothing that needs
    // releasing.
    std::u16string out(text);
    p::CoTaskMemFree(text);
    return out;
}

// The cable index when the endpoint carries the product's property: VT_UI4 (any value)
// or VT_I4 of 0 or more.
bool readCableIndex(p::IMMDevice* device, std::uint32_t& cable) {
    p::ComPtr<p::IPropertyStore> store;
    if (device->OpenPropertyStore(p::STGM_READ, store.put()) < 0 || !store) return false;
    p::PROPVARIANT value;
    p::PropVariantInit(&value);
    bool product = false;
    if (store->GetValue(kEndpointCableIndexProperty, &value) >= 0) {
        if (value.vt == p::VT_UI4) {
            cable = value.ulVal;
            product = true;
        } else if (value.vt == p::VT_I4 && value.lVal >= 0) {
            // The sign has been tested by now; without that, -1 would turn into cable 4294967295.
            cable = static_cast<std::uint32_t>(value.lVal);
            product = true;
        }
    }
    p::PropVariantClear(&value);
    return product;
}

// False when the catalogue could not be read to its end.
bool enumerateFlow(p::IMMDeviceEnumerator* enumerator, p::EDataFlow flow, const std::u16string& root,
                   bool comparePresent, CatalogSnapshot& snapshot) {
    p::ComPtr<p::IMMDeviceCollection> devices;
    // Disabled endpoints are listed along with active ones, since they still belong to the
    // catalogue; unplugged and absent ones are left out.
    if (enumerator->EnumAudioEndpoints(flow, p::DEVICE_STATE_ACTIVE | p::DEVICE_STATE_DISABLED, devices.put()) < 0 ||
        !devices) {
        return false;
    }
    p::UINT count = 0;
    if (devices->GetCount(&count) < 0) return false;
    for (p::UINT i = 0; i < count; ++i) {
        p::ComPtr<p::IMMDevice> device;
        if (devices->Item(i, device.put()) < 0 || !device) return false;
        std::uint32_t cable = 0;
        // Endpoints of other devices are passed over, which is not a failure. Past the next check
        // the endpoint is known to belong to the root, so an error there makes the whole
        // enumeration incomplete.
        if (!readCableIndex(device.get(), cable)) continue;
        if (!endpointBelongsToRoot(device.get(), root)) continue;
        p::LPWSTR rawId = nullptr;
        if (device->GetId(&rawId) < 0) return false;
        const std::u16string id = takeText(rawId);
        p::DWORD state = 0;
        if (id.empty() || device->GetState(&state) < 0) return false;
        const bool active = state == p::DEVICE_STATE_ACTIVE;
        snapshot.endpoints.push_back({cable, flow == p::eCapture, active, id});
        snapshot.allIds.push_back(id);
        if (active) {
            snapshot.activeIds.push_back(id);
            // The prefix turns the MMDevice id into a device instance id, the form in which the
            // expected children are given.
            if (comparePresent) snapshot.activeInstanceIds.push_back(kEndpointInstancePrefix + id);
        }
    }
    return true;
}

}  // namespace

bool endpointBelongsToRoot(p::IMMDevice* device, const std::u16string& rootInstanceId) {
    p::ComPtr<p::IDeviceTopology> topology;
    if (device->Activate(p::IID_IDeviceTopology, p::CLSCTX_ALL, nullptr, topology.putVoid()) < 0 || !topology) {
        return false;
    }
    p::ComPtr<p::IConnector> connector;
    if (topology->GetConnector(0, connector.put()) < 0 || !connector) return false;
    p::LPWSTR raw = nullptr;
    if (connector->GetDeviceIdConnectedTo(&raw) < 0) return false;
    const std::u16string connected = takeText(raw);
    return !connected.empty() && connectedIdMatchesRoot(connected, rootInstanceId);
}

CatalogSnapshot enumerateCatalog(const std::u16string& rootInstanceId, const std::vector<std::u16string>& expectedPresent,
                                 bool comparePresent) {
    CatalogSnapshot snapshot;
    // RPC_E_CHANGED_MODE means that the thread already uses COM in another apartment model. COM
    // can be used then, but this call took no reference, so CoUninitialize must not follow.
    const p::HRESULT joined = p::CoInitializeEx(nullptr, p::COINIT_MULTITHREADED);
    if (joined < 0 && joined != p::RPC_E_CHANGED_MODE) {
        snapshot.error = u"COM initialization failed";
        return snapshot;
    }
    bool complete = false;
    bool created = false;
    {
        // The block releases the enumerator before CoUninitialize runs; releasing it afterwards
        // would call into COM after it was shut down.
        p::ComPtr<p::IMMDeviceEnumerator> enumerator;
        if (p::CoCreateInstance(p::CLSID_MMDeviceEnumerator, nullptr, p::CLSCTX_ALL, p::IID_IMMDeviceEnumerator,
                                enumerator.putVoid()) >= 0 &&
            enumerator) {
            created = true;
            complete = enumerateFlow(enumerator.get(), p::eRender, rootInstanceId, comparePresent, snapshot) &&
                       enumerateFlow(enumerator.get(), p::eCapture, rootInstanceId, comparePresent, snapshot);
        }
    }
    if (joined >= 0) p::CoUninitialize();
    if (!created) {
        snapshot.error = u"MMDevice enumerator unavailable";
        return snapshot;
    }
    if (!complete) {
        snapshot.error = u"MMDevice catalog enumeration was incomplete";
        return snapshot;
    }
    const CheckResult valid = validateCatalog(snapshot.endpoints);
    if (!valid.ok) {
        snapshot.error = valid.message;
        return snapshot;
    }
    // Only active endpoints are compared with the started children, so a disabled endpoint counts
    // for the catalogue but not here.
    if (comparePresent && !compareEndpointSets(expectedPresent, snapshot.activeInstanceIds, false).ok) {
        snapshot.error = u"ACTIVE MMDevice catalog does not match the exact problem-free started present AudioEndpoint "
                         u"children";
        return snapshot;
    }
    snapshot.ok = true;
    return snapshot;
}

int auditCatalog() {
    const LiveRoot root = findLiveRoot();
    if (!root.ok) {
        writeError(u"kova_devnode: catalog audit root failed: %ls\n", root.error.c_str());
        return kExitNotStarted;
    }
    const CatalogSnapshot snapshot = enumerateCatalog(root.instanceId, root.endpoints, true);
    // Completeness is checked even when the snapshot failed, so the error line can show both
    // messages; either one may be empty.
    const CheckResult complete = validateCompleteCatalog(snapshot.endpoints);
    if (!snapshot.ok || !complete.ok) {
        writeError(u"kova_devnode: catalog audit failed: %ls / %ls\n", snapshot.error.c_str(), complete.message.c_str());
        return kExitEndpointsMissing;
    }
    writeOutput(u"kova_devnode: catalog audit OK - catalog=%zu, active=%zu, started-present=%zu\n",
                snapshot.endpoints.size(), snapshot.activeIds.size(), root.endpoints.size());
    return kExitOk;
}

}  // namespace kova::devnode
