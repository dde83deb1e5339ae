/*
 * Lists the applications behind the audio sessions of playback endpoints, one AppEntry per
 * executable. The three listings share listWith, which sets up COM, the device enumerator and one
 * SessionScanState, then lets a visitor pick endpoints and pass each to collectEndpointSessions.
 * The two maps in the scan state hold positions in the output vector, so a state belongs to one
 * vector and entries may only be appended while it is in use. A failing Core Audio call shortens
 * or empties the list; no error is reported.
 */
#include "engine/routing/running_audio_apps.h"

#include "engine/ipc/transport/text_conversion.h"
#include "kova/platform/audio/audio_sessions.h"
#include "kova/platform/com.h"
#include "kova/platform/audio/core_audio.h"

namespace kova {

namespace p = kova::platform;

namespace {

// COM for one listing: on a thread that already has another apartment the listing goes
// on in it; uninitialised again only when this call initialised it.
class ListingApartment {
public:
    ListingApartment() {
        const p::HRESULT hr = p::CoInitializeEx(nullptr, p::COINIT_MULTITHREADED | p::COINIT_DISABLE_OLE1DDE);
        initialised_ = p::SUCCEEDED(hr);
        // On a thread already in a single-threaded apartment CoInitializeEx returns
        // RPC_E_CHANGED_MODE: usable_ becomes true and initialised_ stays false, so the destructor
        // leaves the caller's apartment alone. S_FALSE, for a repeated initialisation, counts as
        // success and needs its own CoUninitialize.
        usable_ = initialised_ || hr == p::RPC_E_CHANGED_MODE;
    }
    ~ListingApartment() {
        if (initialised_) p::CoUninitialize();
    }
    ListingApartment(const ListingApartment&) = delete;
    ListingApartment& operator=(const ListingApartment&) = delete;
    bool usable() const { return usable_; }

private:
    bool initialised_ = false;
    bool usable_ = false;
};

p::ComPtr<p::IMMDeviceEnumerator> createEnumerator() {
    p::ComPtr<p::IMMDeviceEnumerator> enumerator;
    if (p::FAILED(p::CoCreateInstance(p::CLSID_MMDeviceEnumerator, nullptr, p::CLSCTX_INPROC_SERVER,
                                   p::IID_IMMDeviceEnumerator, reinterpret_cast<void**>(enumerator.put())))) {
        return {};
    }
    return enumerator;
}

}  // namespace

void collectEndpointSessions(p::IMMDevice* endpoint, std::vector<AppEntry>& out, SessionScanState& state) {
    if (!endpoint) return;
    p::ComPtr<p::IAudioSessionManager2> manager;
    if (p::FAILED(endpoint->Activate(p::IID_IAudioSessionManager2, p::CLSCTX_INPROC_SERVER, nullptr,
                                  reinterpret_cast<void**>(manager.put())))) {
        return;
    }
    p::ComPtr<p::IAudioSessionEnumerator> sessions;
    if (p::FAILED(manager->GetSessionEnumerator(sessions.put()))) return;
    int count = 0;
    if (p::FAILED(sessions->GetCount(&count))) return;
    for (int i = 0; i < count; ++i) {
        p::ComPtr<p::IAudioSessionControl> control;
        if (p::FAILED(sessions->GetSession(i, control.put())) || !control) continue;
        p::ComPtr<p::IAudioSessionControl2> control2;
        if (p::FAILED(control->QueryInterface(p::IID_IAudioSessionControl2, reinterpret_cast<void**>(control2.put())))) {
            continue;
        }
        // Both answers, S_OK for yes and S_FALSE for no, are success codes, so SUCCEEDED here
        // would drop ordinary sessions too.
        if (control2->IsSystemSoundsSession() == p::S_OK) continue;
        p::DWORD pid = 0;
        if (p::FAILED(control2->GetProcessId(&pid)) || pid == 0) continue;
        p::AudioSessionState sessionState = p::AudioSessionStateInactive;
        const bool active = p::SUCCEEDED(control2->GetState(&sessionState)) && sessionState == p::AudioSessionStateActive;

        const auto known = state.pidIndex.find(pid);
        // A pid seen before skips the name lookup and can only raise the active flag. kNone marks
        // a process whose image path was empty; it must be tested first because it is no valid
        // index into out.
        if (known != state.pidIndex.end()) {
            if (known->second != SessionScanState::kNone && active) out[known->second].isActive = true;
            continue;
        }
        const ProcessDisplayInfo info = processDisplayName(pid);
        if (info.imagePath.empty()) {
            state.pidIndex[pid] = SessionScanState::kNone;
            continue;
        }
        std::string id = canonicalAppId(info.imagePath);
        // Another process of an executable already listed: if pid 100 made entry 0, pid 200 is
        // mapped to 0 too, sets isActive when its session is active, and leaves the entry's pid at
        // 100.
        const auto same = state.idIndex.find(id);
        if (same != state.idIndex.end()) {
            state.pidIndex[pid] = same->second;
            if (active) out[same->second].isActive = true;
            continue;
        }
        AppEntry entry;
        entry.id = id;
        entry.name = wideToUtf8(info.displayName);
        entry.exePath = wideToUtf8(info.imagePath);
        entry.pid = pid;
        entry.isActive = active;
        entry.kind = kAppKindRunning;
        // out.size() is the position the entry takes in push_back below, so both maps must be
        // filled before it.
        state.pidIndex[pid] = out.size();
        state.idIndex.emplace(std::move(id), out.size());
        out.push_back(std::move(entry));
    }
}

// The frame of the three listings: COM for the call, the enumerator, one scan state;
// `visit` collects the endpoints it picks.
template <class Visit>
std::vector<AppEntry> listWith(Visit visit) {
    std::vector<AppEntry> out;
    // Declared before the enumerator so that it is destroyed after it: COM pointers must be
    // released before CoUninitialize.
    ListingApartment apartment;
    if (!apartment.usable()) return out;
    p::ComPtr<p::IMMDeviceEnumerator> enumerator = createEnumerator();
    if (!enumerator) return out;
    SessionScanState state;
    visit(*enumerator.get(), out, state);
    return out;
}

std::vector<AppEntry> listRunningAudioApps() {
    return listWith([](p::IMMDeviceEnumerator& enumerator, std::vector<AppEntry>& out, SessionScanState& state) {
        p::ComPtr<p::IMMDevice> device;
        if (p::SUCCEEDED(enumerator.GetDefaultAudioEndpoint(p::eRender, p::eConsole, device.put()))) {
            collectEndpointSessions(device.get(), out, state);
        }
    });
}

std::vector<AppEntry> listEndpointAudioApps(const std::u16string& endpointId) {
    if (endpointId.empty()) return {};
    return listWith([&](p::IMMDeviceEnumerator& enumerator, std::vector<AppEntry>& out, SessionScanState& state) {
        p::ComPtr<p::IMMDevice> device;
        if (p::SUCCEEDED(enumerator.GetDevice(endpointId.c_str(), device.put()))) {
            collectEndpointSessions(device.get(), out, state);
        }
    });
}

std::vector<AppEntry> listAllEndpointAudioApps() {
    return listWith([](p::IMMDeviceEnumerator& enumerator, std::vector<AppEntry>& out, SessionScanState& state) {
        p::ComPtr<p::IMMDeviceCollection> devices;
        p::UINT count = 0;
        if (p::FAILED(enumerator.EnumAudioEndpoints(p::eRender, p::DEVICE_STATE_ACTIVE, devices.put())) ||
            p::FAILED(devices->GetCount(&count))) {
            return;
        }
        // One state for all endpoints merges an application playing on two of them into one entry,
        // active if any of its sessions is.
        for (p::UINT i = 0; i < count; ++i) {
            p::ComPtr<p::IMMDevice> device;
            if (p::SUCCEEDED(devices->Item(i, device.put()))) collectEndpointSessions(device.get(), out, state);
        }
    });
}

}  // namespace kova
