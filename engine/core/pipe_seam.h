// The engine's side of the control pipe server: what start and stop need of it (create,
// start, stop, its lifecycle lock, started flag and prewarm thread) and the server's own
// default-endpoint enforcer. The server proper, with its listener and commands,
// replaces this body.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "engine/core/engine.h"
#include "engine/driver/default_endpoint_enforcer.h"
#include "kova/platform/base.h"

namespace kova {

class PipeServer {
public:
    // Not listening yet; the enforcer is made for the default policy file.
    explicit PipeServer(void* engine);
    ~PipeServer() { stop(); }
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    // True once the first listener is ready. Starts the enforcer too; the pipe runs on
    // without enforcement when it cannot.
    bool start();
    // Stops accepting and ends every client, then the enforcer, whose inner state is
    // freed; harmless twice.
    void stop();

    // For the server's commands; owned by the server and shared with nobody.
    default_endpoint::Enforcer& defaultEndpointEnforcer() { return *enforcer_; }

    std::mutex lifecycleMutex;
    bool started = false;                      // under lifecycleMutex
    platform::HANDLE prewarmThread = nullptr;  // under lifecycleMutex

    // Test hook: the next start fails.
    static void failNextStartForTesting();

private:
    void* engine_;
    std::unique_ptr<default_endpoint::Enforcer> enforcer_;
};

// The engine's pipe server (null when none exists). Control side only.
std::unique_ptr<PipeServer>& pipeServerSlot(Engine::Impl* impl);

}  // namespace kova
