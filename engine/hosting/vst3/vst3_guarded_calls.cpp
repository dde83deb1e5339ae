/*
 * Runs calls into a plug-in through runGuarded, directly or after a hop to the message thread, and
 * reports whether they completed; a process-wide hook can make chosen sites fault inside that
 * guard.
 */
#include "engine/hosting/vst3/vst3_guarded_calls.h"

#include <atomic>
#include <cstdint>

#include "engine/hosting/hosts/fault_guard.h"
#include "engine/hosting/hosts/juce_host.h"

namespace kova {

namespace {

std::atomic<Vst3FaultHook> gHook{nullptr};
// Not null itself, so no sanitizer stops the access before the hardware does.
volatile std::uintptr_t gNullField = 0x10;

}  // namespace

void setVst3FaultHookForTesting(Vst3FaultHook hook) { gHook.store(hook); }

void injectVst3FaultAt(Vst3CallSite site) {
    const Vst3FaultHook hook = gHook.load(std::memory_order_relaxed);
    if (hook != nullptr && hook(site)) *reinterpret_cast<volatile int*>(gNullField) = 1;
}

bool guardedHere(const std::function<void()>& call) { return runGuarded(call).completed; }

bool guardedOnMessageThread(const std::function<void()>& call) {
    // Stays false until the guarded call completes, so a throw from the hop itself also reads as
    // failure.
    bool ok = false;
    try {
        JuceHost::instance().callOnMessageThread([&] { ok = runGuarded(call).completed; });
    } catch (...) {
        ok = false;
    }
    return ok;
}

}  // namespace kova
