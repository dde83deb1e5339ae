// The coordinator: the engine's worker for everything slow or recovery-related that must
// not run on the render thread or a pipe thread. It retries failed graph builds with
// back-off, brings lost monitor and bus outputs back (strictly to the preferred device
// when one is chosen, never while the preference is unreadable), returns to the preferred
// device when it reappears, services hosted plug-ins' requests and runs the five-second
// statistics window. Every work pass holds engineMutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"

namespace kova {

// Back-off of failed graph builds: 500 ms after the first failure, doubled while below
// 5000 ms, then 10000 ms.
struct GraphRebuildTracker {
    std::uint64_t lastGeneration = 0;
    bool seen = false;
    bool pending = false;
    std::uint32_t backoff = 0;   // ms
    std::uint32_t failures = 0;  // saturating
    std::uint64_t due = 0;       // tick of the next retry; 0 = none

    // Takes in the graph state word (publish counter above the two low bits, the last
    // outcome in them); `lastFailureTick` 0 = none recorded. Logs the rebuilt line and the
    // "remains unavailable" line (first and every tenth failure).
    void observe(std::uint64_t word, std::uint64_t lastFailureTick, std::uint64_t now);
};

// The pause before the coordinator runs again after its n-th contained exception (the
// previous pause given; 0 for the first): 100, 200, 400 ... 3200, then 5000 ms.
std::uint32_t nextExceptionDelayMs(std::uint32_t previousMs);
// The pause before the next monitor recovery after a failed one: 500, 1000 ... 10000 ms.
std::uint32_t nextRecoveryDelayMs(std::uint32_t previousMs);

// Thread procedure: the stack guarantee, then coordinatorThreadMain with exception
// containment.
void coordinatorThreadEntry(Engine::Impl* impl);
// The loop; returns when stopped or when the engine no longer runs.
void coordinatorThreadMain(Engine::Impl* impl);

// Bus outputs reopened outside the park, and what a recovery takes out of the graph.
struct BusRecoveryStaging {
    std::unique_ptr<WasapiOutput> reopened[kBuses];
    std::unique_ptr<WasapiOutput> outputsToDispose[kBuses];
    std::unique_ptr<WasapiSinkNode> sinksToDispose[kBuses];
};

// Under engineMutex. Whether some bound bus that is not active has its device back.
bool anyLostBusOutputAvailable(Engine::Impl* impl);
// Under engineMutex. The preferred id when the preference is readable, an id is chosen and
// the monitor output does not run on it; else empty.
std::u16string preferredOutputPending(Engine::Impl* impl);
// Step 1 of a recovery pass, unparked: new streams for lost bus outputs whose devices are
// active again.
void reopenLostBusOutputs(Engine::Impl* impl, BusRecoveryStaging& staging);
// Inside the park: swaps dead bus outputs out and the reopened ones in.
void commitBusOutputRecovery(Engine::Impl* impl, BusRecoveryStaging& staging);
// Stops and frees what the staging still holds.
void disposeBusRecoveryStaging(BusRecoveryStaging& staging);
// Services the pending requests of every chain effect and instrument; 1 when the graph
// must be rebuilt.
std::uint32_t collectPluginRequests(Engine::Impl* impl, bool audioParked);
// Cables (one bit each) with a chain effect or an instrument that has a request pending.
std::uint32_t cablesWithPendingRequests(Engine::Impl* impl);

}  // namespace kova
