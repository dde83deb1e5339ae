// The hosted-plugin state worker: a background thread that saves dirty plug-in state files
// and the session manifest: 750 ms after the last session change, at once when a plug-in
// reports a state change, every 60 s as a full pass, and again with growing back-off when
// a save fails. The engine gives it the three save operations and its request flags.
#pragma once

#include <atomic>
#include <cstdint>

#include "kova/platform/base.h"

namespace kova {

// What the worker saves through; the engine implements it. An exception counts as false.
class HostedStateSaver {
public:
    virtual ~HostedStateSaver() = default;
    virtual bool saveChannelInstrumentState(std::uint32_t cable) = 0;
    virtual bool saveChainStates(std::uint32_t cable) = 0;
    virtual bool saveSessionManifest() = 0;
};

// The request flags the engine owns: producers set bits and signal the wake event, only
// the worker clears them.
struct HostedStateRequests {
    std::atomic<std::uint32_t> instrumentSaveRequestMask{0};
    std::atomic<std::uint32_t> chainSaveRequestMask{0};
    std::atomic<bool> saveAllRequested{false};
    std::atomic<std::uint64_t> sessionDirtyTick{0};  // 0: saved; else the tick of the newest change
};

// Stamps the session as changed at `tick` (1 when the tick reads 0) unless a restore runs.
void markSessionDirty(HostedStateRequests& requests, platform::HANDLE wakeEvent, std::uint64_t tick,
                      bool restoreRunning);
// The plug-in host's state-change report: kind 2 saves everything, kind 1 the cable's
// instrument, any other kind its chain; a cable of 10 or more is ignored without a wake.
void hostedStateChanged(HostedStateRequests& requests, platform::HANDLE wakeEvent, int kind, std::uint32_t cable);

// Time and waiting as the worker sees them; tests drive a virtual clock.
class StateWorkerClock {
public:
    virtual ~StateWorkerClock() = default;
    virtual std::uint64_t now() = 0;
    virtual platform::DWORD wait(platform::DWORD count, const platform::HANDLE* handles,
                                 platform::DWORD milliseconds) = 0;
};

// GetTickCount64 and WaitForMultipleObjects.
StateWorkerClock& systemStateWorkerClock();

struct StateWorkerContext {
    HostedStateSaver* engine = nullptr;
    platform::HANDLE stopEvent = nullptr;  // manual reset, set once to end the worker
    platform::HANDLE wakeEvent = nullptr;  // auto reset, set whenever something became dirty
    std::atomic<std::uint32_t>* instrumentSaveRequestMask = nullptr;
    std::atomic<std::uint32_t>* chainSaveRequestMask = nullptr;
    std::atomic<bool>* saveAllRequested = nullptr;
    std::atomic<std::uint64_t>* sessionDirtyTick = nullptr;
    StateWorkerClock* clock = nullptr;  // null: the system clock
};

// The thread procedure; owns and frees the context. Returns 0.
platform::DWORD hostedStateWorkerMain(StateWorkerContext* context);
// One full pass over every cable's instrument and chain.
bool saveAllHostedStates(StateWorkerContext& context);

}  // namespace kova
