#include "engine/core/engine_seams.h"

#include <memory>

#include "engine/core/graph_gate.h"
#include "engine/ipc/pipe_server.h"
#include "kova/platform/sync.h"

namespace kova {

namespace p = kova::platform;

bool restoreSessionManifest(Engine::Impl* impl) {
    Engine::Impl& s = *impl;
    if (!pipeServerSlot(&s)) {
        pipeServerSlot(&s) = std::make_unique<PipeServer>(*s.facade);
        if (!pipeServerSlot(&s)->start()) pipeServerSlot(&s).reset();
    }
    for (std::size_t c = 0; c < kCables; ++c) s.cableRestoreSettled[c].store(true, std::memory_order_release);
    s.sessionBaseRestored.store(true, std::memory_order_release);
    s.sessionRestoreRunning.store(false, std::memory_order_release);
    return true;
}

// Rebuilds the graph whenever the render thread asks for it.
void coordinatorThreadMain(Engine::Impl* impl) {
    Engine::Impl& s = *impl;
    p::HANDLE handles[3] = {s.coordinatorStopEvent, s.rebuildEvent, s.pluginServiceEvent};
    for (;;) {
        const p::DWORD result = p::WaitForMultipleObjects(3, handles, p::FALSE, 250);
        if (result == p::WAIT_OBJECT_0 || result == p::WAIT_FAILED) return;
        if (result != p::WAIT_OBJECT_0 + 1) continue;
        std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
        if (!s.running.load(std::memory_order_acquire)) continue;
        if (!EnterGraphMutation(impl, false)) continue;
        s.commitGraphMutation({});
        LeaveGraphMutation(impl);
    }
}

void watchdogThreadMain(Engine::Impl* impl) { p::WaitForSingleObject(impl->watchdogStopEvent, p::INFINITE); }

void endpointFormatMaintenanceMain() {}

void stateWorkerThreadMain(Engine::Impl* impl) { p::WaitForSingleObject(impl->stateWorkerStopEvent, p::INFINITE); }

bool saveHostedStatesOnStop(Engine::Impl* impl) {
    (void)impl;
    return true;
}

bool saveSessionManifest(Engine::Impl* impl) {
    (void)impl;
    return true;
}

}  // namespace kova
