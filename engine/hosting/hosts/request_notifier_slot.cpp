/*
 * Counts plug-in threads into and out of a callback so that the engine can swap it under them. The
 * gate's acquire and release orders also publish the plain context and callback fields. They are
 * written while the gate is closed and read between entering and leaving, so a replacement must
 * close, store and open in that order.
 */
#include "engine/hosting/hosts/request_notifier_slot.h"

#include <thread>

namespace kova {

bool enterRequestGate(std::atomic<std::int32_t>& gate) noexcept {
    std::int32_t seen = gate.load(std::memory_order_acquire);
    while (seen >= 0 && seen != kRequestGateFull) {
        // A failed exchange reloads `seen`, so the loop tests the fresh value.
        if (gate.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
            return true;
        }
    }
    return false;
}

void leaveRequestGate(std::atomic<std::int32_t>& gate) noexcept {
    gate.fetch_sub(1, std::memory_order_acq_rel);
}

void closeRequestGate(std::atomic<std::int32_t>& gate) noexcept {
    // Keeps the count: two callers inside give 0x80000002.
    gate.fetch_or(kRequestGateClosedBit, std::memory_order_acq_rel);
    while ((gate.load(std::memory_order_acquire) & kRequestGateFull) != 0) std::this_thread::yield();
}

void openRequestGate(std::atomic<std::int32_t>& gate) noexcept {
    gate.fetch_and(kRequestGateFull, std::memory_order_acq_rel);
}

bool isRequestGateClosed(const std::atomic<std::int32_t>& gate) noexcept {
    return gate.load(std::memory_order_acquire) < 0;
}

bool RequestNotifierSlot::install(void* context, PluginRequestNotify callback) noexcept {
    close();
    if (callback == nullptr) return false;
    context_ = context;
    callback_ = callback;
    openRequestGate(gate_);
    return true;
}

// Must not be called from inside the callback: it would wait for its own caller to leave.
void RequestNotifierSlot::close() noexcept {
    closeRequestGate(gate_);
    context_ = nullptr;
    callback_ = nullptr;
}

bool RequestNotifierSlot::notify(std::uint32_t requestBits) noexcept {
    if (!enterRequestGate(gate_)) return false;
    const PluginRequestNotify callback = callback_;
    void* const context = context_;
    if (callback != nullptr) callback(context, requestBits);
    leaveRequestGate(gate_);
    return callback != nullptr;
}

}  // namespace kova
