// The engine's side of the control pipe server: what start and stop need of it (create,
// start, stop, its lifecycle lock, started flag and prewarm thread). The server proper,
// with its listener, commands and default-endpoint enforcer, replaces this body.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "engine/core/engine.h"
#include "kova/platform/base.h"

namespace kova {

class PipeServer {
public:
    explicit PipeServer(void* engine) : engine_(engine) {}
    ~PipeServer() { stop(); }
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    // True once the first listener is ready.
    bool start();
    // Stops accepting and ends every client; harmless twice.
    void stop();

    std::mutex lifecycleMutex;
    bool started = false;                      // under lifecycleMutex
    platform::HANDLE prewarmThread = nullptr;  // under lifecycleMutex

    // Test hook: the next start fails.
    static void failNextStartForTesting();

private:
    void* engine_;
};

// The engine's pipe server (null when none exists). Control side only.
std::unique_ptr<PipeServer>& pipeServerSlot(Engine::Impl* impl);

}  // namespace kova
