/*
 * Builds the list of the product's endpoints by walking the render and capture endpoints Windows
 * reports and keeping those with a cable property of 0 to 9 or the product's interface name. The
 * candidates are sorted so that the preferred one comes first, and assignCables then gives each
 * cable to at most one endpoint per direction. discoverEndpoints puts a short-lived cache in front
 * of this, and findEndpoint searches its result. Shared state sits in one DiscoveryState, whose
 * two mutexes are never held together. The bound devnode key affects ranking from the next
 * enumeration on.
 */
#include "engine/driver/endpoint_discovery.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>

#include "engine/driver/endpoint_com.h"
#include "engine/driver/endpoint_properties.h"
#include "engine/process/engine_log.h"
#include "kova/platform/clock.h"
#include "kova/platform/com.h"
#include "kova/platform/audio/core_audio.h"

namespace kova::endpoint_control {
namespace p = kova::platform;
using p::FAILED;
using p::SUCCEEDED;
using p::ComPtr;

namespace {

// The trailing space belongs to the prefix: assignCables expects the number's first digit directly
// after it.
constexpr char16_t kRenderPrefix[] = u"KOVA Output ";
constexpr char16_t kCapturePrefix[] = u"KOVA Input ";

// cacheMutex guards the three cache fields and keyMutex the devnode key. The atomics need no lock:
// they steer what is logged and feed emptyDiscoveryCount.
struct DiscoveryState {
    std::mutex cacheMutex;
    bool cacheValid = false;
    std::uint64_t cacheTick = 0;
    std::vector<EndpointInfo> cache;
    std::mutex keyMutex;
    std::u16string boundDevnodeKey;
    std::atomic<bool> warnedForeign{false};
    std::atomic<std::uint32_t> emptyResults{0};
    std::atomic<std::uint64_t> lastSignature{0};
    std::atomic<std::uint64_t> lastRecordCount{0};
};

DiscoveryState& state() {
    static DiscoveryState s;
    return s;
}

// Changes ASCII A to Z alone ('A' is 65, 'a' is 97, hence 32), so the result does not depend on
// the locale.
std::u16string lowered(std::u16string text) {
    for (char16_t& c : text) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    }
    return text;
}

// Lower ranks sort first. The default also takes the 0 that enumerateEndpoints stores when
// GetState fails, so an unknown state loses to the three named ones.
int stateRank(std::uint32_t s) {
    switch (s) {
        case p::DEVICE_STATE_ACTIVE: return 0;
        case p::DEVICE_STATE_DISABLED: return 1;
        case p::DEVICE_STATE_UNPLUGGED: return 2;
        default: return 3;
    }
}


// Follows the endpoint's first connector to the device it is wired to and looks for the key inside
// that device's id. Any failed step answers false, which lowers the endpoint's rank but does not
// remove it.
bool sameDevnodeOf(p::IMMDevice* device, const std::u16string& key) {
    if (key.empty()) return true;
    ComPtr<p::IDeviceTopology> topology;
    if (FAILED(device->Activate(p::IID_IDeviceTopology, p::CLSCTX_ALL, nullptr, topology.putVoid())) || !topology) {
        return false;
    }
    ComPtr<p::IConnector> connector;
    if (FAILED(topology->GetConnector(0, connector.put())) || !connector) return false;
    p::LPWSTR connected = nullptr;
    if (FAILED(connector->GetDeviceIdConnectedTo(&connected)) || !connected) return false;
    const std::u16string text = lowered(connected);
    // lowered made its own copy, so the string COM allocated can be released before the search.
    p::CoTaskMemFree(connected);
    return text.find(key) != std::u16string::npos;
}

// Applies no product filter, so after an empty result the log shows the names that failed to
// match.
void dumpProperties(p::IMMDeviceEnumerator* enumerator) {
    if (!enumerator) return;
    for (const p::EDataFlow flow : {p::eRender, p::eCapture}) {
        ComPtr<p::IMMDeviceCollection> devices;
        if (FAILED(enumerator->EnumAudioEndpoints(flow, p::DEVICE_STATEMASK_ALL, devices.put())) || !devices) continue;
        p::UINT count = 0;
        devices->GetCount(&count);
        for (p::UINT i = 0; i < count; ++i) {
            ComPtr<p::IMMDevice> device;
            if (FAILED(devices->Item(i, device.put())) || !device) continue;
            ComPtr<p::IPropertyStore> store;
            device->OpenPropertyStore(p::STGM_READ, store.put());
            const std::u16string desc = readStringProperty(store.get(), p::PKEY_Device_DeviceDesc);
            const std::u16string fname = readStringProperty(store.get(), p::PKEY_Device_FriendlyName);
            const std::u16string iface = readStringProperty(store.get(), p::PKEY_DeviceInterface_FriendlyName);
            logWide(u"[endpoint_control]   %hs [%u] desc=%ls / fname=%ls / if=%ls\n",
                    flow == p::eRender ? "render " : "capture", i, desc.c_str(), fname.c_str(), iface.c_str());
        }
    }
}

}  // namespace

bool sameEndpointId(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && lowered(std::u16string(a)) == lowered(std::u16string(b));
}

// Stored in lower case because sameDevnodeOf searches for it in lower-cased text.
void setBoundDevnodeKey(const std::u16string& key) {
    std::lock_guard<std::mutex> guard(state().keyMutex);
    state().boundDevnodeKey = lowered(key);
}

// Returns a copy made under the lock, so the caller can use it while another thread sets a new
// key.
std::u16string boundDevnodeKey() {
    std::lock_guard<std::mutex> guard(state().keyMutex);
    return state().boundDevnodeKey;
}

std::uint32_t emptyDiscoveryCount() { return state().emptyResults.load(); }

void resetDiscoveryForTesting() {
    DiscoveryState& s = state();
    {
        std::lock_guard<std::mutex> guard(s.cacheMutex);
        s.cacheValid = false;
        s.cache.clear();
    }
    // Called after the block above has released cacheMutex, so this thread holds one lock at a
    // time.
    setBoundDevnodeKey({});
    s.warnedForeign.store(false);
    s.emptyResults.store(0);
    s.lastSignature.store(0);
    s.lastRecordCount.store(0);
}

// A stable order: ties keep their original position (no temporary buffer needed).
void sortCandidates(std::vector<EndpointCandidate>& candidates) {
    // Indexes are sorted instead of the candidates, which gives the comparison the original
    // position as its last tie-break. The candidates must stay unmoved until the sort ends,
    // because the comparison reads them.
    std::vector<std::size_t> order(candidates.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const EndpointCandidate& a = candidates[x];
        const EndpointCandidate& b = candidates[y];
        // The devnode outweighs the state: a disabled endpoint of the engine's device comes before
        // an active one of another device. This matters because assignCables gives a contested
        // cable to whichever comes first.
        if (a.sameDevnode != b.sameDevnode) return a.sameDevnode;
        const int ra = stateRank(a.state);
        const int rb = stateRank(b.state);
        if (ra != rb) return ra < rb;
        // Windows' enumeration order has no say between endpoints of equal rank; the identifier
        // settles it the same way each time.
        if (a.endpointId != b.endpointId) return a.endpointId < b.endpointId;
        return x < y;
    });
    std::vector<EndpointCandidate> sorted;
    sorted.reserve(candidates.size());
    for (std::size_t i : order) sorted.push_back(std::move(candidates[i]));
    candidates = std::move(sorted);
}

// Three passes run from the strongest evidence to the weakest. Each fills only candidates still at
// -1 and cables not yet taken, so no cable is given out twice.
std::vector<int> assignCables(const std::vector<EndpointCandidate>& sorted, std::uint32_t direction) {
    std::vector<int> cable(sorted.size(), -1);
    bool taken[10] = {};
    // By the driver's property.
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const std::uint32_t property = sorted[i].cableProperty;
        // The missing-property value 0xFFFFFFFF fails the range test. If two candidates both carry
        // 3, the first gets cable 3 and the second goes on to the name and identifier passes.
        if (property <= 9 && !taken[property]) {
            taken[property] = true;
            cable[i] = static_cast<int>(property);
        }
    }
    // By the default name.
    const std::u16string prefix = direction == 0 ? kRenderPrefix : kCapturePrefix;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (cable[i] >= 0) continue;
        const std::u16string& name = sorted[i].name;
        // The prefix may stand anywhere in the name. Names count from 1 and cables from 0, so
        // "KOVA Output 1" gives cable 0 and "KOVA Input 10" cable 9.
        const std::size_t at = name.find(prefix);
        if (at == std::u16string::npos) continue;
        std::size_t j = at + prefix.size();
        if (j >= name.size() || name[j] < u'0' || name[j] > u'9') continue;
        std::uint32_t number = 0;
        bool tooLarge = false;
        // Reads the whole run of digits, so "KOVA Output 12" is rejected as 12 and not taken for
        // 1.
        for (; j < name.size() && name[j] >= u'0' && name[j] <= u'9'; ++j) {
            number = number * 10 + static_cast<std::uint32_t>(name[j] - u'0');
            // Stopping above 1000 keeps a long run of digits from overflowing: the largest value
            // reached is 1000 * 10 + 9 = 10009.
            if (number > 1000) {
                tooLarge = true;
                break;
            }
        }
        // The range tests must come before the lookup, since a number of 0 would wrap number - 1
        // far outside the array.
        if (tooLarge || number < 1 || number > 10 || taken[number - 1]) continue;
        taken[number - 1] = true;
        cable[i] = static_cast<int>(number - 1);
    }
    // By identifier order, for live endpoints only.
    std::vector<std::size_t> rest;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        // Endpoints that are not live keep -1 here, and enumerateEndpoints then leaves them out of
        // its records.
        if (cable[i] < 0 && liveState(sorted[i].state)) rest.push_back(i);
    }
    // Sorting by identifier ignores the devnode and state ranks of the input, so the same leftover
    // endpoints keep their numbers when one of them changes state.
    std::sort(rest.begin(), rest.end(), [&](std::size_t a, std::size_t b) {
        if (sorted[a].endpointId != sorted[b].endpointId) return sorted[a].endpointId < sorted[b].endpointId;
        return a < b;
    });
    int next = 0;
    // Each takes the lowest free cable: with 0 and 2 taken, three endpoints get 1, 3 and 4. Once
    // all ten are taken, the remainder stay at -1.
    for (std::size_t i : rest) {
        while (next < 10 && taken[next]) ++next;
        if (next >= 10) break;
        taken[next] = true;
        cable[i] = next;
    }
    return cable;
}

std::vector<EndpointInfo> enumerateEndpoints(bool* completeOut) {
    bool complete = true;
    std::vector<EndpointInfo> records;
    // Every return goes through here, so completeOut is set on the failure paths too.
    auto finish = [&](std::vector<EndpointInfo> result) {
        if (completeOut) *completeOut = complete;
        return result;
    };
    // Declared before the ComPtrs so that it is destroyed after them, when their interfaces have
    // been released.
    ComScope com;
    if (!com.usable()) {
        complete = false;
        return finish({});
    }
    ComPtr<p::IMMDeviceEnumerator> enumerator;
    const p::HRESULT hr = p::CoCreateInstance(p::CLSID_MMDeviceEnumerator, nullptr, p::CLSCTX_ALL,
                                              p::IID_IMMDeviceEnumerator, enumerator.putVoid());
    if (FAILED(hr) || !enumerator) {
        logWide(u"[endpoint_control] CoCreateInstance(IMMDeviceEnumerator) failed: 0x%08X\n",
                static_cast<unsigned>(hr));
        complete = false;
        return finish({});
    }
    // Copied once, so one enumeration judges all its candidates by the same key.
    const std::u16string key = boundDevnodeKey();
    std::vector<EndpointCandidate> candidates[2];
    std::uint32_t total = 0;
    for (std::uint32_t direction = 0; direction < 2; ++direction) {
        const p::EDataFlow flow = direction == 0 ? p::eRender : p::eCapture;
        ComPtr<p::IMMDeviceCollection> devices;
        if (FAILED(enumerator->EnumAudioEndpoints(flow, p::DEVICE_STATEMASK_ALL, devices.put())) || !devices) {
            // The other direction is still collected and returned, but discoverEndpoints will not
            // cache the partial list.
            complete = false;
            continue;
        }
        p::UINT count = 0;
        devices->GetCount(&count);
        total += count;
        for (p::UINT i = 0; i < count; ++i) {
            ComPtr<p::IMMDevice> device;
            if (FAILED(devices->Item(i, device.put())) || !device) continue;
            ComPtr<p::IPropertyStore> store;
            // The result needs no check: for a null store the readers return empty text and
            // kNoCableProperty, and the filter below then skips the endpoint.
            device->OpenPropertyStore(p::STGM_READ, store.put());
            const std::u16string desc = readStringProperty(store.get(), p::PKEY_Device_DeviceDesc);
            const std::u16string fname = readStringProperty(store.get(), p::PKEY_Device_FriendlyName);
            const std::u16string iface = readStringProperty(store.get(), p::PKEY_DeviceInterface_FriendlyName);
            const std::uint32_t cableProperty = readCableProperty(store.get());
            // Either mark is enough. An endpoint with a valid cable property is kept whatever its
            // interface is called; without one, the interface name must match.
            if (cableProperty > 9 && !equalsIgnoringCase(iface, kKovaInterfaceFriendlyName)) continue;
            p::LPWSTR id = nullptr;
            if (FAILED(device->GetId(&id)) || !id) {
                p::CoTaskMemFree(id);
                continue;
            }
            EndpointCandidate candidate;
            candidate.endpointId = id;
            p::CoTaskMemFree(id);
            p::DWORD deviceState = 0;
            if (FAILED(device->GetState(&deviceState))) deviceState = 0;
            candidate.state = deviceState;
            candidate.name = fname.empty() ? desc : fname;
            candidate.interfaceName = iface;
            candidate.cableProperty = cableProperty;
            candidate.sameDevnode = sameDevnodeOf(device.get(), key);
            candidates[direction].push_back(std::move(candidate));
        }
    }
    // Must come before assignCables, which resolves conflicts by position.
    for (auto& list : candidates) sortCandidates(list);

    std::size_t foreign = 0;
    for (const auto& list : candidates) {
        for (const EndpointCandidate& c : list) {
            if (!c.sameDevnode && liveState(c.state)) ++foreign;
        }
    }
    // The exchange is tested last, so the one warning is used up only when there is something to
    // report.
    if (foreign != 0 && !key.empty() && !state().warnedForeign.exchange(true)) {
        logWide(u"[endpoint_control] WARNING: %zu live KOVA endpoint(s) belong to a DIFFERENT devnode than the "
                u"engine's (%ls) \u2014 duplicate KOVA device instance present; reinstall (the installer prunes "
                u"duplicates)\n",
                foreign, key.c_str());
    }

    for (std::uint32_t direction = 0; direction < 2; ++direction) {
        const std::vector<int> cables = assignCables(candidates[direction], direction);
        for (std::size_t i = 0; i < cables.size(); ++i) {
            if (cables[i] < 0) continue;
            const EndpointCandidate& c = candidates[direction][i];
            EndpointInfo info;
            info.cable = static_cast<std::uint32_t>(cables[i]);
            info.direction = direction;
            info.endpointId = c.endpointId;
            info.name = c.name;
            info.interfaceName = c.interfaceName;
            info.state = c.state;
            info.active = c.state == p::DEVICE_STATE_ACTIVE;
            records.push_back(std::move(info));
        }
    }
    // Each pair of direction and cable occurs once, so there are no ties and the order is fully
    // determined: render by cable, then capture.
    std::sort(records.begin(), records.end(), [](const EndpointInfo& a, const EndpointInfo& b) {
        return a.direction != b.direction ? a.direction < b.direction : a.cable < b.cable;
    });

    DiscoveryState& s = state();
    if (records.empty()) {
        // fetch_add returns the count before the addition, so the 1st, 17th and 33rd empty results
        // are logged and those between stay quiet.
        if (s.emptyResults.fetch_add(1) % 16 == 0) {
            logWide(u"[endpoint_control] 0 KOVA endpoints matched out of %u enumerated \u2014 dumping properties:\n",
                    total);
            dumpProperties(enumerator.get());
        }
    } else {
        std::uint64_t signature = records.size();
        for (const EndpointInfo& r : records) {
            // Packs cable, direction and the active flag into one number: cable 3, capture, active
            // gives (3 * 2 + 1) * 2 + 1 = 15. Names and ids are left out, so a rename alone does
            // not log the list again.
            signature = signature * 0x9E3779B1ull ^
                        ((static_cast<std::uint64_t>(r.cable) * 2 + r.direction) * 2 + (r.active ? 1u : 0u));
        }
        const std::uint64_t previousSignature = s.lastSignature.exchange(signature);
        const std::uint64_t previousCount = s.lastRecordCount.exchange(records.size());
        if (previousSignature != signature || previousCount != records.size()) {
            logWide(u"[endpoint_control] discovered %zu KOVA endpoint(s) (%zu render, %zu capture)\n", records.size(),
                    candidates[0].size(), candidates[1].size());
            for (const EndpointInfo& r : records) {
                logWide(u"[endpoint_control]   %hs cable %u: \"%ls\" %ls endpointId=%ls\n",
                        r.direction == 1 ? "capture" : "render ", r.cable, r.name.empty() ? u"(no name)" : r.name.c_str(),
                        r.active ? u"VISIBLE" : u"hidden", r.endpointId.c_str());
            }
        }
    }
    return finish(std::move(records));
}

// The lock is released during the enumeration, so other threads can still reach the cache. Two
// callers may therefore enumerate at the same time, and the later one to store its list wins.
std::vector<EndpointInfo> discoverEndpoints(bool* completeOut) {
    DiscoveryState& s = state();
    {
        std::lock_guard<std::mutex> guard(s.cacheMutex);
        if (s.cacheValid && p::GetTickCount64() - s.cacheTick < kEndpointCacheMs) {
            if (completeOut) *completeOut = true;
            return s.cache;
        }
    }
    bool complete = false;
    std::vector<EndpointInfo> fresh = enumerateEndpoints(&complete);
    // The tick is taken after the enumeration, so the time it took does not count towards the
    // list's age.
    if (complete) {
        std::lock_guard<std::mutex> guard(s.cacheMutex);
        s.cache = fresh;
        s.cacheValid = true;
        s.cacheTick = p::GetTickCount64();
    }
    if (completeOut) *completeOut = complete;
    return fresh;
}

// Clears just the flag; the old list stays in memory until the next complete enumeration replaces
// it.
void invalidateEndpointCache() {
    std::lock_guard<std::mutex> guard(state().cacheMutex);
    state().cacheValid = false;
}

// An empty answer can also mean that the enumeration failed, because the completeness flag is not
// requested here.
std::optional<EndpointInfo> findEndpoint(std::uint32_t cable, std::uint32_t direction) {
    for (EndpointInfo& info : discoverEndpoints(nullptr)) {
        // Moves out of the vector returned to this call, which lives until the loop ends; the
        // cache keeps its own strings.
        if (info.cable == cable && info.direction == direction) return std::move(info);
    }
    return std::nullopt;
}

}  // namespace kova::endpoint_control
