// The supervisor of the running engine in background mode.
#pragma once

#include <functional>

#include "engine/process/entry/startup_guards.h"

namespace kova {

struct SessionRuntime {
    std::function<session_policy::Eligibility()> eligibility;
    std::function<bool()> start;
    std::function<void()> stop;
    bool started = false;

    // Stops the engine only when it was started, so it is never stopped twice.
    void stopIfStarted() {
        if (!started) return;
        started = false;
        stop();
    }
};

// Whether every cable's shared header still reads as this engine's mapping of it.
bool engineMappingsValid();

}  // namespace kova
