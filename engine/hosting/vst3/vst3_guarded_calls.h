// Calls into a hosted VST3 plug-in from engine threads: each runs on the JUCE message thread
// under a fault guard. A test-only hook makes chosen call sites fault for real inside the
// guard, where real plug-ins cannot be made to fault (listener registration, destruction).
#pragma once

#include <cstdint>
#include <functional>

namespace kova {

enum class Vst3CallSite : std::uint32_t {
    AddListener = 0,
    RemoveListener = 1,
    Destroy = 2,
    Prepare = 3,
    Release = 4,
    ReadLatency = 5,
    Reset = 6,
    ParameterSnapshot = 7,
};

// Answers true when the call at `site` should fault. Null turns injection off.
using Vst3FaultHook = bool (*)(Vst3CallSite site);
void setVst3FaultHookForTesting(Vst3FaultHook hook);
// Inside a guarded call: faults (a real access violation) when the hook asks for it.
void injectVst3FaultAt(Vst3CallSite site);

// Runs `call` on the message thread under a control-thread guard; true when it returned.
// A fault has already been handed to the engine's fault recorder; an exception counts as a
// fault too.
bool guardedOnMessageThread(const std::function<void()>& call);
// The same for work that already runs on the message thread.
bool guardedHere(const std::function<void()>& call);

}  // namespace kova
