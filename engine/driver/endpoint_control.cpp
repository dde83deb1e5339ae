/*
 * Changes how Windows treats the audio endpoints of the KOVA cables: their visibility, name,
 * format and default-device roles. In the main, a setter looks the endpoint up, returns early if
 * it is already as wanted, joins COM, gets a policy interface from createPolicyConfig() and
 * writes. Visibility, default eligibility and default roles are then read back for a limited time,
 * because a success code alone is not taken as proof. setCableAsDefault() builds on
 * updateDefaultEligibility(), which has to succeed before a role is assigned.
 */
#include "engine/driver/endpoint_control.h"

#include <atomic>
#include <cstring>

#include "engine/driver/endpoint_com.h"
#include "engine/driver/endpoint_properties.h"
#include "engine/process/engine_log.h"
#include "kova/platform/clock.h"
#include "kova/platform/com.h"

namespace kova::endpoint_control {
namespace p = kova::platform;
using p::FAILED;
using p::SUCCEEDED;
using p::ComPtr;

namespace {

std::atomic<std::uint64_t> gLastNudge{0};

unsigned hex(p::HRESULT hr) { return static_cast<unsigned>(hr); }
const char* narrowWord(std::uint32_t direction) { return direction == 1 ? "capture" : "render"; }
const char16_t* wideWord(std::uint32_t direction) { return direction == 1 ? u"capture" : u"render"; }

void setError(std::string* error, const char* text) {
    if (error) *error = text;
}

// The derived fields have to agree with each other: 2 channels of 32 bits make a block of 8 bytes,
// and 48000 blocks a second make 384000 bytes. cbSize is 22, the length of the part
// WAVEFORMATEXTENSIBLE adds to WAVEFORMATEX.
p::WAVEFORMATEXTENSIBLE normalisedFormat() {
    p::WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = p::WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = 2;
    f.Format.nSamplesPerSec = 48000;
    f.Format.nAvgBytesPerSec = 384000;
    f.Format.nBlockAlign = 8;
    f.Format.wBitsPerSample = 32;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = 32;
    f.dwChannelMask = 3;
    f.SubFormat = p::KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return f;
}

// Accepts float in both the plain and the extensible form; f must not be null. cbSize is tested
// before the cast because a plain WAVEFORMATEX can end before SubFormat, and reading it would then
// run past the allocation.
bool conforms(const p::WAVEFORMATEX* f) {
    if (f->nSamplesPerSec != 48000 || f->nChannels != 2 || f->wBitsPerSample != 32) return false;
    if (f->wFormatTag == p::WAVE_FORMAT_IEEE_FLOAT) return true;
    return f->wFormatTag == p::WAVE_FORMAT_EXTENSIBLE && f->cbSize >= 22 &&
           reinterpret_cast<const p::WAVEFORMATEXTENSIBLE*>(f)->SubFormat == p::KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
}

bool createEnumerator(ComPtr<p::IMMDeviceEnumerator>& enumerator) {
    return SUCCEEDED(p::CoCreateInstance(p::CLSID_MMDeviceEnumerator, nullptr, p::CLSCTX_ALL,
                                         p::IID_IMMDeviceEnumerator, enumerator.putVoid())) &&
           enumerator;
}

}  // namespace

// This and the wrappers below use the modern interface when it is set, then the Vista one, and
// return E_FAIL when neither is. createPolicyConfig() leaves at most one set. On success the
// caller owns the format and frees it with CoTaskMemFree().
p::HRESULT PolicyConfigPair::getDeviceFormat(const std::u16string& id, p::WAVEFORMATEX** format) const {
    if (modern) return modern->GetDeviceFormat(id.c_str(), 0, format);
    if (vista) return vista->GetDeviceFormat(id.c_str(), 0, format);
    return p::E_FAIL;
}
p::HRESULT PolicyConfigPair::setDeviceFormat(const std::u16string& id, const p::WAVEFORMATEX* endpointFormat,
                                             const p::WAVEFORMATEX* mixFormat) const {
    if (modern) return modern->SetDeviceFormat(id.c_str(), endpointFormat, mixFormat);
    if (vista) return vista->SetDeviceFormat(id.c_str(), endpointFormat, mixFormat);
    return p::E_FAIL;
}
p::HRESULT PolicyConfigPair::getPropertyValue(const std::u16string& id, const p::PROPERTYKEY& key,
                                              p::PROPVARIANT* value) const {
    if (modern) return modern->GetPropertyValue(id.c_str(), 0, key, value);
    if (vista) return vista->GetPropertyValue(id.c_str(), 0, key, value);
    return p::E_FAIL;
}
p::HRESULT PolicyConfigPair::setPropertyValue(const std::u16string& id, const p::PROPERTYKEY& key,
                                              const p::PROPVARIANT* value) const {
    if (modern) return modern->SetPropertyValue(id.c_str(), 0, key, value);
    if (vista) return vista->SetPropertyValue(id.c_str(), 0, key, value);
    return p::E_FAIL;
}
p::HRESULT PolicyConfigPair::setDefaultEndpoint(const std::u16string& id, p::ERole role) const {
    if (modern) return modern->SetDefaultEndpoint(id.c_str(), role);
    if (vista) return vista->SetDefaultEndpoint(id.c_str(), role);
    return p::E_FAIL;
}
p::HRESULT PolicyConfigPair::setEndpointVisibility(const std::u16string& id, bool visible) const {
    if (modern) return modern->SetEndpointVisibility(id.c_str(), visible ? 1 : 0);
    if (vista) return vista->SetEndpointVisibility(id.c_str(), visible ? 1 : 0);
    return p::E_FAIL;
}

// The calling thread must have joined COM first. Callers declare the ComScope before the pair, so
// that destruction in reverse order releases the interface before CoUninitialize() runs. Both
// pointers are reset at the start, so a reused pair does not hold an old interface.
bool createPolicyConfig(PolicyConfigPair& pair) {
    pair.modern.reset();
    pair.vista.reset();
    const p::HRESULT modernHr =
        p::CoCreateInstance(p::CLSID_PolicyConfig, nullptr, p::CLSCTX_ALL, p::IID_IPolicyConfig, pair.modern.putVoid());
    if (SUCCEEDED(modernHr) && pair.modern) return true;
    pair.modern.reset();
    const p::HRESULT vistaHr = p::CoCreateInstance(p::CLSID_PolicyConfig, nullptr, p::CLSCTX_ALL,
                                                   p::IID_IPolicyConfigVista, pair.vista.putVoid());
    if (SUCCEEDED(vistaHr) && pair.vista) return true;
    pair.vista.reset();
    logWide(u"[endpoint_control] IPolicyConfig unavailable \u2014 modern IID: 0x%08X, Vista IID: 0x%08X\n",
            hex(modernHr), hex(vistaHr));
    return false;
}

// Returns how many endpoints were rewritten, so 0 can mean that all conformed, that COM or the
// policy interface was unavailable, or that the writes failed. One failed write is logged and does
// not stop the others.
int normalizeEndpointFormats() {
    ComScope com;
    if (!com.usable()) return 0;
    PolicyConfigPair policy;
    if (!createPolicyConfig(policy)) return 0;
    const p::WAVEFORMATEXTENSIBLE target = normalisedFormat();
    int changed = 0;
    for (const EndpointInfo& endpoint : discoverEndpoints(nullptr)) {
        if (endpoint.endpointId.rfind(u"shadow-", 0) == 0) continue;
        if (!liveState(endpoint.state)) continue;
        p::WAVEFORMATEX* current = nullptr;
        const bool read = SUCCEEDED(policy.getDeviceFormat(endpoint.endpointId, &current)) && current;
        // A format that can't be read counts as wrong and is overwritten. The verdict is kept in
        // ok so that current can be freed before either way out.
        const bool ok = read && conforms(current);
        p::CoTaskMemFree(current);
        if (ok) continue;
        const p::HRESULT hr = policy.setDeviceFormat(endpoint.endpointId, &target.Format, &target.Format);
        if (SUCCEEDED(hr)) {
            ++changed;
        } else {
            logWide(u"[endpoint_control] SetDeviceFormat(%ls cable %u) failed: 0x%08X\n", wideWord(endpoint.direction),
                    endpoint.cable, hex(hr));
        }
    }
    if (changed > 0) {
        logWide(u"[endpoint_control] normalized %d endpoint default format(s) to %u Hz %u ch float\n", changed, 48000u,
                2u);
    }
    return changed;
}

// A missing or ghost endpoint counts as already disabled: disabling it returns true and enabling
// it false. The cache is dropped before the lookup so the decision rests on fresh data, and again
// after the change so later lookups don't get the old state.
bool setEndpointEnabled(std::uint32_t cable, std::uint32_t direction, bool enable) {
    invalidateEndpointCache();
    const std::optional<EndpointInfo> endpoint = findEndpoint(cable, direction);
    if (!endpoint) {
        logWide(u"[endpoint_control] setEnabled: cable %u dir %hs not found\n", cable, narrowWord(direction));
        return !enable;
    }
    if (endpoint->active == enable) return true;
    if (!liveState(endpoint->state)) {
        logWide(u"[endpoint_control] setEnabled: cable %u %hs is a ghost record (state 0x%X) \u2014 refusing "
                u"(endpoint needs reinstall)\n",
                cable, narrowWord(direction), endpoint->state);
        return !enable;
    }
    ComScope com;
    if (!com.usable()) return false;
    PolicyConfigPair policy;
    if (!createPolicyConfig(policy)) return false;
    const p::HRESULT hr = policy.setEndpointVisibility(endpoint->endpointId, enable);
    if (FAILED(hr)) {
        logWide(u"[endpoint_control] SetEndpointVisibility(%ls, %d) failed: 0x%08X\n", endpoint->endpointId.c_str(),
                enable ? 1 : 0, hex(hr));
        return false;
    }
    // Asks the device itself, with a new enumerator each time, until its state matches. Disabling
    // is confirmed by any state other than active. Ten tries with nine 50 ms pauses between them
    // wait about 450 ms before giving up.
    bool verified = false;
    for (int attempt = 0; attempt < 10 && !verified; ++attempt) {
        ComPtr<p::IMMDeviceEnumerator> enumerator;
        ComPtr<p::IMMDevice> device;
        p::DWORD state = 0;
        verified = createEnumerator(enumerator) &&
                   SUCCEEDED(enumerator->GetDevice(endpoint->endpointId.c_str(), device.put())) && device &&
                   SUCCEEDED(device->GetState(&state)) && (state == p::DEVICE_STATE_ACTIVE) == enable;
        if (!verified && attempt < 9) p::Sleep(50);
    }
    invalidateEndpointCache();
    if (!verified) {
        logWide(u"[endpoint_control] SetEndpointVisibility(%ls, %d) returned S_OK but the endpoint never transitioned "
                u"\u2014 treating as failure\n",
                endpoint->endpointId.c_str(), enable ? 1 : 0);
        return false;
    }
    logWide(u"[endpoint_control] cable %u %hs -> %hs\n", cable, narrowWord(direction), enable ? "ENABLED" : "DISABLED");
    return true;
}

// Cuts the last parenthesised part off a name: "Output (Cable 3)" becomes "Output", and "Desk (A)
// (B)" becomes "Desk (A)". A name that doesn't end in ")" or has no " (" comes back whole.
std::u16string nameBase(const std::u16string& name) {
    if (name.size() >= 2 && name.back() == u')') {
        const std::size_t at = name.rfind(u" (");
        if (at != std::u16string::npos) return name.substr(0, at);
    }
    return name;
}

// An empty name selects the default, Input for capture and Output for render. Names are compared
// by base, so asking for "Desk (A)" when the endpoint is called "Desk (B)" returns true without a
// write.
bool renameEndpoint(std::uint32_t cable, std::uint32_t direction, const std::u16string& newName) {
    invalidateEndpointCache();
    const std::optional<EndpointInfo> endpoint = findEndpoint(cable, direction);
    if (!endpoint) return false;
    const std::u16string wanted = newName.empty() ? std::u16string(direction == 1 ? u"Input" : u"Output") : newName;
    const std::u16string base = nameBase(wanted);
    if (base == nameBase(endpoint->name)) return true;
    ComScope com;
    if (!com.usable()) return false;
    PolicyConfigPair policy;
    if (!createPolicyConfig(policy)) return false;
    p::PROPVARIANT value;
    p::PropVariantInit(&value);
    // Starts as a failure so that a failed allocation takes the same cleanup and logging path as a
    // rejected write.
    p::HRESULT hr = p::E_OUTOFMEMORY;
    // Must come from CoTaskMemAlloc(), because PropVariantClear() frees the string through the COM
    // allocator. Once stored in value it belongs to value and must not be freed separately.
    auto* text = static_cast<char16_t*>(p::CoTaskMemAlloc((base.size() + 1) * sizeof(char16_t)));
    if (text) {
        std::memcpy(text, base.c_str(), (base.size() + 1) * sizeof(char16_t));
        value.vt = p::VT_LPWSTR;
        value.pwszVal = text;
        hr = policy.setPropertyValue(endpoint->endpointId, p::PKEY_Device_DeviceDesc, &value);
    }
    p::PropVariantClear(&value);
    if (FAILED(hr)) {
        logWide(u"[endpoint_control] SetPropertyValue(DeviceDesc) failed %ls: 0x%08X\n", endpoint->endpointId.c_str(),
                hex(hr));
        return false;
    }
    logWide(u"[endpoint_control] cable %u %hs renamed -> DeviceDesc=\"%ls\"\n", cable, narrowWord(direction),
            base.c_str());
    invalidateEndpointCache();
    return true;
}

// Reads the flag as an unsigned or a non-negative signed 32-bit number. Any other type, a negative
// number or a failed read returns false and leaves value as it was, so callers must test the
// result first.
bool readNeverSetAsDefault(const PolicyConfigPair& policy, const std::u16string& endpointId, std::uint32_t& value) {
    p::PROPVARIANT v;
    p::PropVariantInit(&v);
    bool ok = false;
    if (SUCCEEDED(policy.getPropertyValue(endpointId, NeverSetAsDefaultEndpoint, &v))) {
        if (v.vt == p::VT_UI4) {
            value = v.ulVal;
            ok = true;
        } else if (v.vt == p::VT_I4 && v.lVal >= 0) {
            value = static_cast<std::uint32_t>(v.lVal);
            ok = true;
        }
    }
    p::PropVariantClear(&v);
    return ok;
}

// Skips the write when the value is already there. After a write it reads back up to ten times, 25
// ms apart, and fails if the value has not appeared within about 250 ms. Clearing an older error
// text is left to the caller.
bool setNeverSetAsDefault(const PolicyConfigPair& policy, const std::u16string& endpointId, std::uint32_t value,
                          std::string* error) {
    std::uint32_t current = 0;
    if (readNeverSetAsDefault(policy, endpointId, current) && current == value) return true;
    p::PROPVARIANT v;
    p::PropVariantInit(&v);
    v.vt = p::VT_UI4;
    v.ulVal = value;
    const p::HRESULT hr = policy.setPropertyValue(endpointId, NeverSetAsDefaultEndpoint, &v);
    if (FAILED(hr)) {
        logWide(u"[endpoint_control] NeverSetAsDefaultEndpoint(%ls,%u) failed: 0x%08X\n", endpointId.c_str(), value,
                hex(hr));
        setError(error, "could not update default-device eligibility");
        return false;
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (readNeverSetAsDefault(policy, endpointId, current) && current == value) return true;
        p::Sleep(25);
    }
    setError(error, "default-device eligibility did not verify");
    return false;
}

// With a cable selected, makes that endpoint eligible as default and marks the other live ones of
// the same direction as never default; with none selected, marks them all. It stops at the first
// failure and does not undo earlier changes.
bool updateDefaultEligibility(std::uint32_t direction, std::optional<std::uint32_t> selected, std::string* error) {
    if (error) error->clear();
    if (selected && *selected >= 10) {
        setError(error, "selected cable is outside 0..9");
        return false;
    }
    bool complete = false;
    const std::vector<EndpointInfo> endpoints = discoverEndpoints(&complete);
    // An endpoint absent from a partial list would keep its old eligibility, so nothing is changed
    // unless the list is complete.
    if (!complete) {
        setError(error, "KOVA endpoint enumeration is incomplete");
        return false;
    }
    std::optional<EndpointInfo> chosen;
    std::vector<EndpointInfo> others;
    for (const EndpointInfo& e : endpoints) {
        if (e.direction != direction || !liveState(e.state)) continue;
        // Takes the first match only; a second live record for the same cable goes to the others
        // and is marked never default.
        if (selected && e.cable == *selected && !chosen) {
            chosen = e;
        } else {
            others.push_back(e);
        }
    }
    if (selected && !chosen) {
        setError(error, "selected KOVA endpoint is not present");
        return false;
    }
    ComScope com;
    if (!com.usable()) {
        setError(error, "COM initialization failed");
        return false;
    }
    PolicyConfigPair policy;
    if (!createPolicyConfig(policy)) {
        setError(error, "Windows audio policy service is unavailable");
        return false;
    }
    if (chosen && !setNeverSetAsDefault(policy, chosen->endpointId, 0, error)) return false;
    const std::uint32_t never = direction == 1 ? kNeverDefaultCapture : kNeverDefaultRender;
    for (const EndpointInfo& e : others) {
        if (!setNeverSetAsDefault(policy, e.endpointId, never, error)) return false;
    }
    return true;
}

// Returns false for a failed query too, so false means not confirmed rather than certainly another
// device. IDs are compared without regard to case.
bool isDefaultEndpointFor(p::IMMDeviceEnumerator* enumerator, p::EDataFlow flow, p::ERole role,
                          const std::u16string& endpointId) {
    if (!enumerator || endpointId.empty()) return false;
    ComPtr<p::IMMDevice> device;
    if (FAILED(enumerator->GetDefaultAudioEndpoint(flow, role, device.put())) || !device) return false;
    p::LPWSTR id = nullptr;
    if (FAILED(device->GetId(&id)) || !id) {
        p::CoTaskMemFree(id);
        return false;
    }
    const std::u16string current = id;
    p::CoTaskMemFree(id);
    return equalsIgnoringCase(current, endpointId.c_str());
}

// Returns unavailable when the endpoint is missing, not live or disabled, and failed for a cable
// number out of range or an error in a later step. Roles already assigned stay when a later one is
// rejected.
DefaultRoleResult setCableAsDefault(std::uint32_t cable, std::uint32_t direction, std::string* error) {
    if (error) error->clear();
    if (cable >= 10) {
        setError(error, "selected cable is outside 0..9");
        return DefaultRoleResult::failed;
    }
    const std::optional<EndpointInfo> endpoint = findEndpoint(cable, direction);
    if (!endpoint || !liveState(endpoint->state)) {
        setError(error, "selected KOVA endpoint is unavailable");
        return DefaultRoleResult::unavailable;
    }
    // Runs before the disabled check, so a disabled endpoint still has its eligibility updated
    // before the call returns unavailable.
    if (!updateDefaultEligibility(direction, cable, error)) return DefaultRoleResult::failed;
    if (endpoint->state == p::DEVICE_STATE_DISABLED) {
        setError(error, "selected KOVA endpoint is disabled");
        return DefaultRoleResult::unavailable;
    }
    ComScope com;
    if (!com.usable()) {
        setError(error, "COM initialization failed");
        return DefaultRoleResult::failed;
    }
    PolicyConfigPair policy;
    if (!createPolicyConfig(policy)) {
        setError(error, "Windows audio policy service is unavailable");
        return DefaultRoleResult::failed;
    }
    ComPtr<p::IMMDeviceEnumerator> enumerator;
    if (!createEnumerator(enumerator)) {
        setError(error, "MMDevice enumerator is unavailable");
        return DefaultRoleResult::failed;
    }
    const p::EDataFlow flow = direction == 1 ? p::eCapture : p::eRender;
    constexpr p::ERole roles[] = {p::eConsole, p::eMultimedia, p::eCommunications};
    for (const p::ERole role : roles) {
        if (isDefaultEndpointFor(enumerator.get(), flow, role, endpoint->endpointId)) continue;
        const p::HRESULT hr = policy.setDefaultEndpoint(endpoint->endpointId, role);
        if (FAILED(hr)) {
            logWide(u"[endpoint_control] SetDefaultEndpoint(%ls, role=%d) failed: 0x%08X\n",
                    endpoint->endpointId.c_str(), static_cast<int>(role), hex(hr));
            setError(error, "Windows rejected a default-device role");
            return DefaultRoleResult::failed;
        }
    }
    // All three roles must be confirmed in the same pass. Ten passes with a 50 ms sleep after each
    // unsuccessful one give Windows about half a second.
    for (int pass = 0; pass < 10; ++pass) {
        bool all = true;
        for (const p::ERole role : roles) {
            all = all && isDefaultEndpointFor(enumerator.get(), flow, role, endpoint->endpointId);
        }
        if (all) return DefaultRoleResult::applied;
        p::Sleep(50);
    }
    setError(error, "Windows default-device roles did not verify");
    return DefaultRoleResult::failed;
}

// Lets through at most one broadcast per second: with the last nudge at 5000, a call at 5900
// returns and one at 6000 goes on. If several threads get that far together, the compare-exchange
// admits one. The message is posted, so the call doesn't wait for recipients to handle it.
void nudgeDeviceWatchers() {
    const std::uint64_t now = p::GetTickCount64();
    std::uint64_t last = gLastNudge.load();
    if (now - last < 1000 || !gLastNudge.compare_exchange_strong(last, now)) return;
    p::DWORD recipients = p::BSM_APPLICATIONS;
    const long result = p::BroadcastSystemMessageW(p::BSF_FORCEIFHUNG | p::BSF_POSTMESSAGE | p::BSF_IGNORECURRENTTASK,
                                                   &recipients, p::WM_DEVICECHANGE, p::DBT_DEVNODES_CHANGED, 0);
    if (result < 0) logWide(u"[endpoint_control] device-watcher nudge failed (%lu)\n", p::GetLastError());
}

void resetNudgeForTesting() { gLastNudge.store(0); }

}  // namespace kova::endpoint_control
