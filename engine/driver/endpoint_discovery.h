// Finds the cable driver's twenty endpoints among all endpoints of the machine, in every
// state, decides which cable and direction each serves, and caches the answer briefly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova::endpoint_control {

struct EndpointInfo {
    std::uint32_t cable = 0;
    std::uint32_t direction = 0;  // 0 render (playback endpoint), 1 capture (recording endpoint)
    std::u16string endpointId;
    std::u16string name;  // friendly name, or the device description when that is empty
    std::u16string interfaceName;
    bool active = false;
    std::uint32_t state = 0;  // 1 active, 2 disabled, 4 not present, 8 unplugged
};

struct EndpointCandidate {
    std::u16string endpointId;
    std::u16string name;
    std::u16string interfaceName;
    std::uint32_t state = 0;
    std::uint32_t cableProperty = 0xFFFFFFFFu;
    bool sameDevnode = true;
};

constexpr std::uint64_t kEndpointCacheMs = 2000;

// The cached list while younger than 2000 ms, else a fresh enumeration. `completeOut`
// tells whether every step succeeded; a cached answer is always complete. An incomplete
// list is returned but never cached.
std::vector<EndpointInfo> discoverEndpoints(bool* completeOut = nullptr);
void invalidateEndpointCache();
// The first record of discoverEndpoints (cache allowed) with that cable and direction.
std::optional<EndpointInfo> findEndpoint(std::uint32_t cable, std::uint32_t direction);
// Endpoint ids name the same endpoint whatever the case of their letters.
bool sameEndpointId(std::u16string_view a, std::u16string_view b);
// The uncached enumeration behind discoverEndpoints.
std::vector<EndpointInfo> enumerateEndpoints(bool* completeOut = nullptr);

// The device-instance key of the engine's own device node (lower-cased here); empty
// means every endpoint counts as the engine's device. Set once by the engine start.
void setBoundDevnodeKey(const std::u16string& key);
std::u16string boundDevnodeKey();

// The steps of an enumeration, for callers and tests that work on candidates.
void sortCandidates(std::vector<EndpointCandidate>& candidates);
// Per candidate (in the given, sorted order) the assigned cable, or -1.
std::vector<int> assignCables(const std::vector<EndpointCandidate>& sorted, std::uint32_t direction);

// Diagnostics: enumerations that matched nothing.
std::uint32_t emptyDiscoveryCount();
// Test hook: the cache, the warned-once flag, the counters and the logged signature.
void resetDiscoveryForTesting();

}  // namespace kova::endpoint_control
