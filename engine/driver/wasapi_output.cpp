/*
 * Plays interleaved 32-bit float through one Windows render endpoint in shared mode, and lists the
 * active endpoints of either direction. open() picks a device that is not KOVA's own, settles the
 * client format and initializes the stream. start() then sets it running, after which
 * writableFrames() and write() move the audio. Failed buffer calls feed a shared failure count and
 * a lost flag that the caller polls; nothing here reopens a stream by itself. close() leaves the
 * object ready for another open(), while shutdown() ends its use for good.
 */
#include "engine/driver/wasapi_output.h"

#include <cstring>
#include <mutex>
#include <utility>

#include "engine/driver/endpoint_properties.h"
#include "engine/process/engine_log.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/sync/sync.h"

namespace kova {
namespace p = kova::platform;
using p::FAILED;
using p::SUCCEEDED;
using p::ComPtr;

namespace {

// The event-callback bit obliges open() to call SetEventHandle before the stream can start.
constexpr p::DWORD kStreamFlags = 0x700C0000u;   // event callback, no persist, hidden expiring session
// Added only when the mix format is not float, so that Windows converts the float samples this
// class writes.
constexpr p::DWORD kConvertFlags = 0x88000000u;  // AUTOCONVERTPCM | SRC_DEFAULT_QUALITY
constexpr std::uint32_t kLostAfterFailures = 250;

unsigned hex(p::HRESULT hr) { return static_cast<unsigned>(hr); }

// For example, 480 frames at 48000 Hz give 10.0 ms. A zero rate gives 0 instead of a division by
// zero.
double msOf(std::uint32_t frames, std::uint32_t rate) {
    return rate ? static_cast<double>(static_cast<float>(frames) * 1000.0f / static_cast<float>(rate)) : 0.0;
}

// The tag alone is not enough: cbSize must also promise the extra bytes, because callers cast to
// the larger structure and read or copy all of it.
bool isExtensible(const p::WAVEFORMATEX* f) {
    return f->wFormatTag == p::WAVE_FORMAT_EXTENSIBLE && f->cbSize >= p::kWaveFormatExtensibleExtraBytes;
}

// Frees a task-memory format when it goes out of scope.
struct MixFormat {
    p::WAVEFORMATEX* format = nullptr;
    ~MixFormat() { reset(); }
    // Can be called again at no cost: CoTaskMemFree accepts null, and the pointer is cleared so
    // the destructor does not free the block twice.
    void reset() {
        p::CoTaskMemFree(format);
        format = nullptr;
    }
};

}  // namespace

// Returns an empty string for a null device or an unreadable property store. listAudioDevices()
// takes an empty name as a reason to leave the device out.
std::u16string readDeviceFriendlyName(p::IMMDevice* device) {
    if (!device) return {};
    ComPtr<p::IPropertyStore> store;
    if (FAILED(device->OpenPropertyStore(p::STGM_READ, store.put())) || !store) return {};
    std::u16string name = readStringProperty(store.get(), p::PKEY_Device_FriendlyName);
    if (name.size() > 255) name.resize(255);  // what a 256-character buffer holds
    return name;
}

// Two tests in turn: a cable property below 10 settles it, otherwise the interface's friendly name
// is compared without regard to case. A device whose property store cannot be opened counts as not
// ours, so it stays eligible as an output.
bool isOwnVirtualDevice(p::IMMDevice* device) {
    if (!device) return false;
    ComPtr<p::IPropertyStore> store;
    if (FAILED(device->OpenPropertyStore(p::STGM_READ, store.put())) || !store) return false;
    if (readCableProperty(store.get()) < 10) return true;
    return equalsIgnoringCase(readStringProperty(store.get(), p::PKEY_DeviceInterface_FriendlyName),
                              kKovaInterfaceFriendlyName);
}

// Builds the list from active endpoints only, leaving out nameless ones and KOVA's own. A failure
// on the way gives a shorter or empty list, not an error.
std::vector<AudioDeviceEntry> listAudioDevices(std::uint32_t flow) {
    std::vector<AudioDeviceEntry> list;
    // The result is kept because only a successful call, which includes the "already initialized"
    // success code, must be balanced by CoUninitialize. The inner block makes every ComPtr release
    // its object before that happens.
    const p::HRESULT com = p::CoInitializeEx(nullptr, p::COINIT_MULTITHREADED);
    {
        // A flow of 1 selects capture; any other value selects render.
        const p::EDataFlow dataFlow = flow == 1 ? p::eCapture : p::eRender;
        ComPtr<p::IMMDeviceEnumerator> enumerator;
        if (SUCCEEDED(p::CoCreateInstance(p::CLSID_MMDeviceEnumerator, nullptr, p::CLSCTX_ALL,
                                          p::IID_IMMDeviceEnumerator, enumerator.putVoid()))) {
            std::u16string defaultId;
            ComPtr<p::IMMDevice> fallback;
            if (SUCCEEDED(enumerator->GetDefaultAudioEndpoint(dataFlow, p::eConsole, fallback.put())) && fallback) {
                p::LPWSTR id = nullptr;
                // GetId allocates the string in task memory, so the text is copied first and the
                // block freed after. Freeing is harmless when the call failed and left the pointer
                // null.
                if (SUCCEEDED(fallback->GetId(&id)) && id) defaultId = id;
                p::CoTaskMemFree(id);
            }
            ComPtr<p::IMMDeviceCollection> devices;
            if (SUCCEEDED(enumerator->EnumAudioEndpoints(dataFlow, p::DEVICE_STATE_ACTIVE, devices.put()))) {
                p::UINT count = 0;
                devices->GetCount(&count);
                for (p::UINT i = 0; i < count; ++i) {
                    ComPtr<p::IMMDevice> device;
                    if (FAILED(devices->Item(i, device.put())) || !device) continue;
                    const std::u16string name = readDeviceFriendlyName(device.get());
                    if (name.empty() || isOwnVirtualDevice(device.get())) continue;
                    AudioDeviceEntry entry;
                    p::LPWSTR id = nullptr;
                    if (SUCCEEDED(device->GetId(&id)) && id) entry.id = id;
                    p::CoTaskMemFree(id);
                    entry.name = name;
                    entry.isDefault = entry.id == defaultId;
                    list.push_back(std::move(entry));
                }
            }
        }
    }
    if (SUCCEEDED(com)) p::CoUninitialize();
    return list;
}

// Everything the object owns, kept behind one pointer so that shutdown() can drop it all. The
// numbers and flags read by the getters are atomic and the two names sit behind nameMutex. The COM
// pointers, the event and latencyTargetMs have no lock, so opening, closing or swapping must not
// overlap with the buffer calls.
struct WasapiOutput::State {
    ComPtr<p::IMMDeviceEnumerator> enumerator;
    ComPtr<p::IMMDevice> device;
    ComPtr<p::IAudioClient> audioClient;
    ComPtr<p::IAudioRenderClient> renderClient;
    p::HANDLE bufferEvent = nullptr;
    p::WAVEFORMATEXTENSIBLE clientFormat{};
    std::atomic<std::uint32_t> bufferFrames{0};
    std::atomic<std::uint32_t> sampleRate{0};
    std::atomic<std::uint32_t> channels{0};
    std::atomic<std::uint32_t> bitsPerSample{0};
    std::uint32_t latencyTargetMs = 0;
    std::atomic<bool> running{false};
    bool comInitialized = false;
    // Thread whose CoInitializeEx call succeeded, or 0 when there is nothing to undo. shutdown()
    // compares it with the current thread.
    std::uint32_t comThreadId = 0;
    std::atomic<bool> deviceLost{false};
    std::atomic<std::uint32_t> consecutiveFailures{0};
    mutable std::mutex nameMutex;
    std::u16string deviceName;
    std::u16string deviceId;

    void closeEvent() {
        if (bufferEvent) p::CloseHandle(bufferEvent);
        bufferEvent = nullptr;
    }
    // Sets both names under one lock, so an id and a name from different devices are never stored
    // together.
    void setNames(std::u16string id, std::u16string name) {
        std::lock_guard<std::mutex> guard(nameMutex);
        deviceId = std::move(id);
        deviceName = std::move(name);
    }
    // Buffer-call failures: invalidation at once, anything else after 250 in a row.
    void noteFailure(p::HRESULT hr) {
        if (hr == p::AUDCLNT_E_DEVICE_INVALIDATED || hr == p::AUDCLNT_E_RESOURCES_INVALIDATED) {
            deviceLost.store(true);
            return;
        }
        // fetch_add returns the count before the addition, so the failure that finds 249 makes 250
        // and sets the flag. The flag then stays set until a later open() or close() clears it, or
        // swapStream() trades it away.
        if (consecutiveFailures.fetch_add(1) + 1 >= kLostAfterFailures) deviceLost.store(true);
    }
};

WasapiOutput::WasapiOutput() : state_(std::make_unique<State>()) {}

WasapiOutput::~WasapiOutput() {
    // After an explicit shutdown() the state is already gone and there is nothing left to do.
    if (state_) shutdown();
}

void WasapiOutput::setLatencyTargetMs(std::uint32_t ms) {
    // Only stores the value. open() reads it when it sizes the stream, so a change has no effect
    // on a stream that is already open. 0 means the device's default.
    if (state_) state_->latencyTargetMs = ms;
}
std::uint32_t WasapiOutput::latencyTargetMs() const { return state_ ? state_->latencyTargetMs : 0; }
std::uint32_t WasapiOutput::bufferFrames() const { return state_ ? state_->bufferFrames.load() : 0; }
std::uint32_t WasapiOutput::sampleRate() const { return state_ ? state_->sampleRate.load() : 0; }
std::uint32_t WasapiOutput::channels() const { return state_ ? state_->channels.load() : 0; }
std::uint32_t WasapiOutput::bitsPerSample() const { return state_ ? state_->bitsPerSample.load() : 0; }
// A lost stream still reports running() as true; the caller has to check this flag and close and
// open again.
bool WasapiOutput::deviceLost() const { return state_ && state_->deviceLost.load(); }
std::uint32_t WasapiOutput::consecutiveFailures() const { return state_ ? state_->consecutiveFailures.load() : 0; }
bool WasapiOutput::running() const { return state_ && state_->running.load(); }

std::u16string WasapiOutput::deviceId() const {
    if (!state_) return {};
    // The copy is made under the lock, so a concurrent setNames() or swapStream() cannot change
    // the string while it is being read.
    std::lock_guard<std::mutex> guard(state_->nameMutex);
    return state_->deviceId;
}

std::u16string WasapiOutput::deviceName() const {
    if (!state_) return {};
    std::lock_guard<std::mutex> guard(state_->nameMutex);
    return state_->deviceName;
}

// Leaves the stream initialized but silent; start() sets it going. A null or empty id means the
// default render device, or the first physical one if the default is KOVA's own. Each failing step
// logs its reason and returns false.
bool WasapiOutput::open(const char16_t* endpointId) {
    if (!state_) return false;
    State& s = *state_;

    // 1. COM and the enumerator, once per object.
    if (!s.enumerator) {
        if (!s.comInitialized) {
            // RPC_E_CHANGED_MODE means this thread already runs COM in another apartment model,
            // which is usable. That call took no reference, so comThreadId stays 0 and shutdown()
            // will not call CoUninitialize for it.
            const p::HRESULT hr = p::CoInitializeEx(nullptr, p::COINIT_MULTITHREADED);
            if (SUCCEEDED(hr)) {
                s.comThreadId = p::GetCurrentThreadId();
            } else if (hr != p::RPC_E_CHANGED_MODE) {
                logWide(u"[WASAPI] CoInitializeEx failed: 0x%08X\n", hex(hr));
                return false;
            }
            s.comInitialized = true;
        }
        const p::HRESULT hr = p::CoCreateInstance(p::CLSID_MMDeviceEnumerator, nullptr, p::CLSCTX_ALL,
                                                  p::IID_IMMDeviceEnumerator, s.enumerator.putVoid());
        if (FAILED(hr)) {
            logWide(u"[WASAPI] Failed to create device enumerator: 0x%08X\n", hex(hr));
            return false;
        }
    }

    // 2-4. Device choice.
    if (endpointId && *endpointId) {
        const p::HRESULT hr = s.enumerator->GetDevice(endpointId, s.device.put());
        if (FAILED(hr) || !s.device) {
            logWide(u"[WASAPI] Failed to get device '%ls': 0x%08X\n", endpointId, hex(hr));
            return false;
        }
        // An explicit request for KOVA's own endpoint fails outright; no other device is put in
        // its place.
        if (isOwnVirtualDevice(s.device.get())) {
            logWide(u"[WASAPI] Refusing KOVA virtual endpoint as a physical output\n");
            s.device.reset();
            return false;
        }
        std::u16string name = readDeviceFriendlyName(s.device.get());
        logWide(u"[WASAPI] Render device (explicit): %ls\n", name.c_str());
        s.setNames(endpointId, std::move(name));
    } else {
        // The default goes into a local pointer first, so it reaches s.device only after it has
        // passed the check for KOVA's own endpoint.
        ComPtr<p::IMMDevice> fallback;
        const p::HRESULT hr = s.enumerator->GetDefaultAudioEndpoint(p::eRender, p::eConsole, fallback.put());
        if (SUCCEEDED(hr) && fallback) {
            std::u16string name = readDeviceFriendlyName(fallback.get());
            if (!isOwnVirtualDevice(fallback.get())) {
                p::LPWSTR id = nullptr;
                std::u16string idText;
                if (SUCCEEDED(fallback->GetId(&id)) && id) idText = id;
                p::CoTaskMemFree(id);
                s.device = std::move(fallback);
                logWide(u"[WASAPI] Render device (default): %ls\n", name.c_str());
                s.setNames(std::move(idText), std::move(name));
            } else {
                logWide(u"[WASAPI] Default render is KOVA (%ls), searching for physical device...\n", name.c_str());
                fallback.reset();
                ComPtr<p::IMMDeviceCollection> devices;
                if (SUCCEEDED(s.enumerator->EnumAudioEndpoints(p::eRender, p::DEVICE_STATE_ACTIVE, devices.put()))) {
                    p::UINT count = 0;
                    devices->GetCount(&count);
                    logWide(u"[WASAPI] Found %u render endpoints, scanning...\n", count);
                    for (p::UINT i = 0; i < count; ++i) {
                        ComPtr<p::IMMDevice> candidate;
                        if (FAILED(devices->Item(i, candidate.put())) || !candidate) continue;
                        std::u16string candidateName = readDeviceFriendlyName(candidate.get());
                        const bool own = isOwnVirtualDevice(candidate.get());
                        logWide(u"[WASAPI]   [%u] %ls%ls\n", i, candidateName.c_str(),
                                own ? u" (KOVA \u2014 skip)" : u"");
                        // The first physical endpoint wins. Later ones are still visited, but only
                        // so that the log shows the full list.
                        if (own || s.device) continue;
                        p::LPWSTR id = nullptr;
                        std::u16string idText;
                        if (SUCCEEDED(candidate->GetId(&id)) && id) idText = id;
                        p::CoTaskMemFree(id);
                        s.device = std::move(candidate);
                        logWide(u"[WASAPI] Render device (physical): %ls\n", candidateName.c_str());
                        s.setNames(std::move(idText), std::move(candidateName));
                    }
                }
            }
        }
        if (!s.device) {
            logWide(u"[WASAPI] No non-KOVA render device found\n");
            return false;
        }
    }

    // 5. The stream's client and the mix format.
    p::HRESULT hr = s.device->Activate(p::IID_IAudioClient, p::CLSCTX_ALL, nullptr, s.audioClient.putVoid());
    if (FAILED(hr)) {
        logWide(u"[WASAPI] Failed to activate audio client: 0x%08X\n", hex(hr));
        return false;
    }
    // Owns the task-memory block from GetMixFormat, so each early return below frees it.
    MixFormat mix;
    hr = s.audioClient->GetMixFormat(&mix.format);
    if (FAILED(hr) || !mix.format) {
        logWide(u"[WASAPI] GetMixFormat failed: 0x%08X\n", hex(hr));
        return false;
    }

    // 6. Classify the mix format.
    const p::WAVEFORMATEX* m = mix.format;
    bool isFloat = false;
    if (m->wFormatTag == p::WAVE_FORMAT_IEEE_FLOAT) {
        isFloat = true;
        logWide(u"[WASAPI] Mix format: %u Hz, %u ch, %u bit, FLOAT (tag=3)\n", m->nSamplesPerSec,
                static_cast<unsigned>(m->nChannels), static_cast<unsigned>(m->wBitsPerSample));
    } else if (isExtensible(m)) {
        const auto* ext = reinterpret_cast<const p::WAVEFORMATEXTENSIBLE*>(m);
        // An extensible format always carries the same tag; whether the samples are float or
        // integer shows only in SubFormat.
        isFloat = ext->SubFormat == p::KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        logWide(u"[WASAPI] Mix format: %u Hz, %u ch, %u bit, %ls\n", m->nSamplesPerSec,
                static_cast<unsigned>(m->nChannels), static_cast<unsigned>(m->wBitsPerSample),
                isFloat ? u"FLOAT32" : u"PCM (INTEGER)");
    } else {
        logWide(u"[WASAPI] Mix format: %u Hz, %u ch, %u bit, PCM (tag=%u)\n", m->nSamplesPerSec,
                static_cast<unsigned>(m->nChannels), static_cast<unsigned>(m->wBitsPerSample),
                static_cast<unsigned>(m->wFormatTag));
    }

    // 7-8. Client format: the mix format when it is float, else float converted by Windows.
    p::DWORD flags = kStreamFlags;
    // Zeroing first matters for the shorter copy below, which fills only the leading WAVEFORMATEX
    // and would otherwise leave the extended fields from an earlier open.
    std::memset(&s.clientFormat, 0, sizeof s.clientFormat);
    if (isFloat) {
        // The size follows what the source really holds; copying the larger structure from a plain
        // format would read past its block.
        std::memcpy(&s.clientFormat, m, isExtensible(m) ? sizeof(p::WAVEFORMATEXTENSIBLE) : sizeof(p::WAVEFORMATEX));
    } else {
        // Keeps the device's rate and channel count and changes only the sample type. For 48000 Hz
        // stereo this gives a block of 8 bytes and 384000 bytes per second.
        p::WAVEFORMATEXTENSIBLE& c = s.clientFormat;
        c.Format.wFormatTag = p::WAVE_FORMAT_EXTENSIBLE;
        c.Format.nChannels = m->nChannels;
        c.Format.nSamplesPerSec = m->nSamplesPerSec;
        c.Format.wBitsPerSample = 32;
        c.Format.nBlockAlign = static_cast<p::WORD>(m->nChannels * 4);
        c.Format.nAvgBytesPerSec = c.Format.nBlockAlign * m->nSamplesPerSec;
        c.Format.cbSize = p::kWaveFormatExtensibleExtraBytes;
        c.Samples.wValidBitsPerSample = 32;
        c.SubFormat = p::KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        if (isExtensible(m)) {
            c.dwChannelMask = reinterpret_cast<const p::WAVEFORMATEXTENSIBLE*>(m)->dwChannelMask;
        } else {
            // A plain format has no speaker mask, so one is supplied: 4 is front centre for mono,
            // 3 is front left plus front right for stereo. Other channel counts get 0, which
            // assigns no speaker positions.
            c.dwChannelMask = m->nChannels == 1 ? 4u : (m->nChannels == 2 ? 3u : 0u);
        }
        flags |= kConvertFlags;
        logWide(u"[WASAPI] Mix format is PCM \u2014 using AUTOCONVERTPCM float32 client format\n");
    }
    const std::uint32_t rate = s.clientFormat.Format.nSamplesPerSec;
    s.sampleRate.store(rate);
    s.channels.store(s.clientFormat.Format.nChannels);
    s.bitsPerSample.store(s.clientFormat.Format.wBitsPerSample);

    // 9. The buffer event.
    s.bufferEvent = p::CreateEventW(nullptr, p::FALSE, p::FALSE, nullptr);
    if (!s.bufferEvent) {
        logWide(u"[WASAPI] Failed to create buffer event\n");
        return false;
    }

    const std::uint32_t target = s.latencyTargetMs;
    bool streamReady = false;

    // 10-13. Low-latency path.
    if (isFloat) {
        ComPtr<p::IAudioClient3> client3;
        if (SUCCEEDED(s.audioClient->QueryInterface(p::IID_IAudioClient3, client3.putVoid())) && client3) {
            p::UINT32 defaultPeriod = 0, fundamental = 0, minPeriod = 0, maxPeriod = 0;
            hr = client3->GetSharedModeEnginePeriod(m, &defaultPeriod, &fundamental, &minPeriod, &maxPeriod);
            if (SUCCEEDED(hr) && defaultPeriod != 0) {
                logWide(u"[WASAPI] IAudioClient3: period range %u-%u frames (default %u, %.1f ms)\n", minPeriod,
                        maxPeriod, defaultPeriod, msOf(defaultPeriod, rate));
                std::uint32_t period = defaultPeriod;
                bool usePath = true;
                if (target != 0) {
                    // Rounds up to whole frames: 5 ms at 44100 Hz is 220.5 and becomes 221. The
                    // 64-bit product keeps a large target from wrapping; at 48000 Hz, 32 bits
                    // would overflow beyond about 89 seconds.
                    const std::uint64_t targetFrames = (static_cast<std::uint64_t>(rate) * target + 999) / 1000;
                    // Engine periods are used here only to go below the default. With a default of
                    // 480 frames at 48000 Hz, a 10 ms target equals it and already takes the other
                    // path.
                    if (targetFrames >= defaultPeriod) {
                        logWide(u"[WASAPI] %u ms target exceeds the %u-frame engine period \u2014 using the "
                                u"buffer-duration path\n",
                                target, defaultPeriod);
                        usePath = false;
                    } else {
                        std::uint64_t p64 = targetFrames;
                        if (p64 < minPeriod) p64 = minPeriod;
                        if (p64 > maxPeriod) p64 = maxPeriod;
                        if (fundamental != 0) {
                            // The engine accepts only multiples of the fundamental period. With a
                            // fundamental of 128 and a maximum of 480, a 9 ms target at 48000 Hz
                            // is 432 frames and rounds up to 512; that is too long, so the largest
                            // multiple that fits, 384, is taken.
                            p64 = (p64 + fundamental - 1) / fundamental * fundamental;
                            if (p64 > maxPeriod) p64 = maxPeriod / fundamental * fundamental;
                        }
                        // Rounding down may have fallen below the minimum or to 0, in which case
                        // the default period is used.
                        period = (p64 != 0 && p64 >= minPeriod && p64 <= maxPeriod) ? static_cast<std::uint32_t>(p64)
                                                                                    : defaultPeriod;
                    }
                }
                if (usePath) {
                    hr = client3->InitializeSharedAudioStream(flags, period, m, nullptr);
                    if (FAILED(hr) && period != defaultPeriod) {
                        logWide(u"[WASAPI] %u-frame period rejected (0x%08X) \u2014 retrying at the device default\n",
                                period, hex(hr));
                        period = defaultPeriod;
                        hr = client3->InitializeSharedAudioStream(flags, period, m, nullptr);
                    }
                    if (FAILED(hr)) {
                        logWide(u"[WASAPI] IAudioClient3 init failed: 0x%08X, falling back\n", hex(hr));
                    } else {
                        logWide(u"[WASAPI] Monitoring mode: %u frame period (%.1f ms)%ls\n", period,
                                msOf(period, rate), target ? u" [latency target]" : u"");
                        streamReady = true;
                    }
                }
            }
        }
    }

    // 14-16. Buffer-duration path.
    if (!streamReady) {
        s.audioClient.reset();
        hr = s.device->Activate(p::IID_IAudioClient, p::CLSCTX_ALL, nullptr, s.audioClient.putVoid());
        if (FAILED(hr)) {
            logWide(u"[WASAPI] Re-activate after IAudioClient3 failure: 0x%08X\n", hex(hr));
            s.closeEvent();
            s.device.reset();
            return false;
        }
        p::REFERENCE_TIME devicePeriod = 0;
        s.audioClient->GetDevicePeriod(&devicePeriod, nullptr);
        p::REFERENCE_TIME duration = devicePeriod;
        if (target != 0) {
            // REFERENCE_TIME counts units of 100 ns, so a millisecond is 10000 of them: 20 ms
            // becomes 200000.
            const p::REFERENCE_TIME wanted = static_cast<p::REFERENCE_TIME>(target) * 10000;
            // The request never goes below the device period. With a period of 100000 units, a 5
            // ms target still asks for 100000.
            duration = wanted > devicePeriod ? wanted : devicePeriod;
        }
        // The 0 after the duration is the periodicity, which shared mode requires to be zero.
        hr = s.audioClient->Initialize(p::AUDCLNT_SHAREMODE_SHARED, flags, duration, 0, &s.clientFormat.Format,
                                       nullptr);
        // The two durations differ only when a target lengthened the request, so a failure at the
        // plain device period is not tried a second time.
        if (FAILED(hr) && duration != devicePeriod) {
            logWide(u"[WASAPI] %u ms buffer request rejected (0x%08X) \u2014 retrying at the device default\n", target,
                    hex(hr));
            s.audioClient.reset();
            hr = s.device->Activate(p::IID_IAudioClient, p::CLSCTX_ALL, nullptr, s.audioClient.putVoid());
            if (SUCCEEDED(hr)) {
                hr = s.audioClient->Initialize(p::AUDCLNT_SHAREMODE_SHARED, flags, devicePeriod, 0,
                                               &s.clientFormat.Format, nullptr);
            }
        }
        mix.reset();
        if (FAILED(hr)) {
            logWide(u"[WASAPI] Initialize failed: 0x%08X\n", hex(hr));
            s.closeEvent();
            return false;
        }
    }
    // The local m points into this block and must not be used from here on. On the buffer-duration
    // path the block is already freed, and this second reset does nothing.
    mix.reset();

    // 17. Common tail.
    hr = s.audioClient->SetEventHandle(s.bufferEvent);
    if (FAILED(hr)) {
        logWide(u"[WASAPI] SetEventHandle failed: 0x%08X\n", hex(hr));
        s.closeEvent();
        return false;
    }
    p::UINT32 frames = 0;
    // The engine decides the real size, which may differ from the request. start() and
    // writableFrames() compute free space from this value.
    hr = s.audioClient->GetBufferSize(&frames);
    if (FAILED(hr)) {
        logWide(u"[WASAPI] GetBufferSize failed: 0x%08X\n", hex(hr));
        s.closeEvent();
        return false;
    }
    s.bufferFrames.store(frames);
    logWide(u"[WASAPI] Buffer: %u frames (%.1f ms @ %u Hz)\n", frames, msOf(frames, rate), rate);
    hr = s.audioClient->GetService(p::IID_IAudioRenderClient, s.renderClient.putVoid());
    if (FAILED(hr)) {
        logWide(u"[WASAPI] GetService(IAudioRenderClient) failed: 0x%08X\n", hex(hr));
        s.closeEvent();
        return false;
    }

    // 18.
    s.deviceLost.store(false);
    s.consecutiveFailures.store(0);
    logWide(u"[WASAPI] Render opened: %u Hz, %u ch, %u frames\n", rate, s.channels.load(), frames);
    return true;
}

// Needs a successful open(). Calling it on a running stream returns true and changes nothing.
bool WasapiOutput::start(bool cushion) {
    if (!state_ || !state_->audioClient) return false;
    State& s = *state_;
    if (s.running.load()) return true;
    // Fill the whole free buffer with silence so the device starts from a full cushion.
    p::UINT32 queued = 0;
    // If the fill level cannot be read, the buffer is taken as empty.
    if (FAILED(s.audioClient->GetCurrentPadding(&queued))) queued = 0;
    const std::uint32_t buffer = s.bufferFrames.load();
    const std::uint32_t free = buffer > queued ? buffer - queued : 0;
    if (cushion && free != 0 && s.renderClient) {
        p::BYTE* data = nullptr;
        if (SUCCEEDED(s.renderClient->GetBuffer(free, &data))) {
            // The silent flag makes the engine treat the frames as silence, so the block need not
            // be written. A failed GetBuffer only costs the cushion; the stream still starts.
            s.renderClient->ReleaseBuffer(free, p::AUDCLNT_BUFFERFLAGS_SILENT);
        }
    }
    const p::HRESULT hr = s.audioClient->Start();
    if (FAILED(hr)) {
        logWide(u"[WASAPI] Start failed: 0x%08X\n", hex(hr));
        return false;
    }
    s.running.store(true);
    logWide(u"[WASAPI] Render started\n");
    return true;
}

void WasapiOutput::stop() {
    if (!state_) return;
    State& s = *state_;
    if (s.running.load() && s.audioClient) {
        // Stop has to come first, since Reset is refused on a running stream. Reset discards the
        // queued frames, so a later start() on the same client does not play old audio.
        s.audioClient->Stop();
        s.audioClient->Reset();
        s.running.store(false);
        logWide(u"[WASAPI] Render stopped\n");
    }
}

// Gives up the stream and its device but keeps the enumerator, the COM registration and the
// latency target, so open() can be called again on the same object.
void WasapiOutput::close() {
    if (!state_) return;
    State& s = *state_;
    if (s.running.load() && s.audioClient) {
        s.audioClient->Stop();
        s.audioClient->Reset();
    }
    s.running.store(false);
    s.renderClient.reset();
    s.audioClient.reset();
    s.device.reset();
    s.closeEvent();
    s.bufferFrames.store(0);
    s.sampleRate.store(0);
    s.channels.store(0);
    s.bitsPerSample.store(0);
    s.deviceLost.store(false);
    s.consecutiveFailures.store(0);
    s.setNames({}, {});
}

// Trades two streams, open or not, together with their formats, counters and names, without
// stopping either. The enumerator and COM fields stay put, because a COM initialization belongs to
// the thread that made it. Swapping an object with itself does nothing.
void WasapiOutput::swapStream(WasapiOutput& other) {
    if (!state_ || !other.state_ || &other == this) return;
    State& a = *state_;
    State& b = *other.state_;
    std::swap(a.device, b.device);
    std::swap(a.audioClient, b.audioClient);
    std::swap(a.renderClient, b.renderClient);
    std::swap(a.bufferEvent, b.bufferEvent);
    std::swap(a.clientFormat, b.clientFormat);
    std::swap(a.latencyTargetMs, b.latencyTargetMs);
    // Each exchange takes two steps: y receives x's old value first, then x receives y's. A reader
    // in between sees x's old value in both, so the pair does not change as one.
    const auto exchange = [](auto& x, auto& y) { x.store(y.exchange(x.load())); };
    exchange(a.bufferFrames, b.bufferFrames);
    exchange(a.sampleRate, b.sampleRate);
    exchange(a.channels, b.channels);
    exchange(a.bitsPerSample, b.bitsPerSample);
    exchange(a.running, b.running);
    exchange(a.deviceLost, b.deviceLost);
    exchange(a.consecutiveFailures, b.consecutiveFailures);
    // Locks both mutexes with deadlock avoidance, so two threads swapping the same pair in
    // opposite order cannot block each other.
    std::scoped_lock names(a.nameMutex, b.nameMutex);
    std::swap(a.deviceId, b.deviceId);
    std::swap(a.deviceName, b.deviceName);
}

// Final, unlike close(): the state is destroyed, so afterwards open() and start() return false and
// the getters return zero, false or empty values.
void WasapiOutput::shutdown() {
    if (!state_) return;
    stop();
    State& s = *state_;
    s.renderClient.reset();
    s.audioClient.reset();
    s.device.reset();
    s.enumerator.reset();
    s.closeEvent();
    // Runs after all the COM pointers are released, and only on the thread whose initialization
    // succeeded, because COM counts initializations per thread. On another thread the call is left
    // out.
    if (s.comInitialized && s.comThreadId != 0 && s.comThreadId == p::GetCurrentThreadId()) p::CoUninitialize();
    s.comInitialized = false;
    s.comThreadId = 0;
    s.setNames({}, {});
    state_.reset();
}

// Free space is the buffer size less what is still queued: 960 frames with 480 queued leave 480.
// Returns 0 when not running and also on a failed call, which counts towards losing the device.
std::uint32_t WasapiOutput::writableFrames() {
    State* s = state_.get();
    if (!s || !s->running.load(std::memory_order_relaxed) || !s->audioClient) return 0;
    p::UINT32 queued = 0;
    const p::HRESULT hr = s->audioClient->GetCurrentPadding(&queued);
    if (FAILED(hr)) {
        s->noteFailure(hr);
        return 0;
    }
    // write() uses the same counter, so a success in either method ends the run of failures.
    s->consecutiveFailures.store(0, std::memory_order_relaxed);
    const std::uint32_t buffer = s->bufferFrames.load(std::memory_order_relaxed);
    return buffer > queued ? buffer - queued : 0;
}

// Expects `count` interleaved frames with channels() samples each, and a count no larger than
// writableFrames() just reported; GetBuffer refuses more than is free, and that counts as a
// failure. A count of 0 returns false without being counted.
bool WasapiOutput::write(const float* frames, std::uint32_t count) {
    State* s = state_.get();
    if (!s || !s->running.load(std::memory_order_relaxed) || !s->renderClient || count == 0) return false;
    p::BYTE* data = nullptr;
    p::HRESULT hr = s->renderClient->GetBuffer(count, &data);
    if (FAILED(hr) || !data) {
        // A success code with a null pointer has no error of its own, so E_POINTER stands in for
        // it.
        s->noteFailure(FAILED(hr) ? hr : p::E_POINTER);
        return false;
    }
    // Four bytes per float sample: 480 stereo frames are 3840 bytes.
    std::memcpy(data, frames, static_cast<std::size_t>(count) * s->channels.load(std::memory_order_relaxed) * 4);
    hr = s->renderClient->ReleaseBuffer(count, 0);
    if (FAILED(hr)) {
        s->noteFailure(hr);
        return false;
    }
    s->consecutiveFailures.store(0, std::memory_order_relaxed);
    return true;
}

// Needs the enumerator that open() creates, and returns false before that. A device that is known
// but disabled or unplugged is also false.
bool WasapiOutput::isDeviceActive(const char16_t* endpointId) {
    if (!state_ || !state_->enumerator || !endpointId || !*endpointId) return false;
    ComPtr<p::IMMDevice> device;
    if (FAILED(state_->enumerator->GetDevice(endpointId, device.put())) || !device) return false;
    p::DWORD deviceState = 0;
    return SUCCEEDED(device->GetState(&deviceState)) && deviceState == p::DEVICE_STATE_ACTIVE;
}

bool WasapiOutput::hasPhysicalRenderDevice() {
    // Doubt counts as yes: without an enumerator, or when the listing fails, the answer is true.
    // False is returned only after a successful enumeration in which no physical endpoint turned
    // up.
    if (!state_ || !state_->enumerator) return true;
    ComPtr<p::IMMDeviceCollection> devices;
    if (FAILED(state_->enumerator->EnumAudioEndpoints(p::eRender, p::DEVICE_STATE_ACTIVE, devices.put()))) {
        return true;
    }
    p::UINT count = 0;
    devices->GetCount(&count);
    for (p::UINT i = 0; i < count; ++i) {
        ComPtr<p::IMMDevice> device;
        if (FAILED(devices->Item(i, device.put())) || !device) continue;
        if (!isOwnVirtualDevice(device.get())) return true;
    }
    return false;
}

}  // namespace kova
