// The engine's wake-up callback held by a hosted plug-in. Plug-in threads call it at any
// time; the engine replaces or clears it only after every call in progress has left.
//
// The gate is one int32: bit 31 marks it closed, bits 0-30 count the callers inside. A
// caller enters with a compare-and-swap that adds 1 while the gate is open and not full,
// and leaves with a decrement; closing sets bit 31 and then yields until the count is 0.
// A closed gate refuses callers, so once close() returns no one is inside and no one gets
// in until the gate is opened again. Listener gates of the hosted plug-ins use the same
// protocol through the free functions below.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/effects/plugin_base.h"

namespace kova {

inline constexpr std::int32_t kRequestGateClosedBit = static_cast<std::int32_t>(0x80000000u);
inline constexpr std::int32_t kRequestGateFull = 0x7FFFFFFF;

// True when the caller got in; it must then call leaveRequestGate once.
bool enterRequestGate(std::atomic<std::int32_t>& gate) noexcept;
void leaveRequestGate(std::atomic<std::int32_t>& gate) noexcept;
// Marks the gate closed and waits until every caller inside has left.
void closeRequestGate(std::atomic<std::int32_t>& gate) noexcept;
// Opens a closed gate with nobody inside.
void openRequestGate(std::atomic<std::int32_t>& gate) noexcept;
bool isRequestGateClosed(const std::atomic<std::int32_t>& gate) noexcept;

class RequestNotifierSlot {
public:
    RequestNotifierSlot() = default;
    RequestNotifierSlot(const RequestNotifierSlot&) = delete;
    RequestNotifierSlot& operator=(const RequestNotifierSlot&) = delete;
    ~RequestNotifierSlot() { close(); }

    // Closes the gate, waits out callers, then stores the new callback. A null callback
    // leaves the slot closed and empty. Answers whether the slot is open afterwards.
    bool install(void* context, PluginRequestNotify callback) noexcept;
    // Closes the gate, waits out callers and clears the callback.
    void close() noexcept;
    // Calls the callback when the slot is open; answers whether it was called. A
    // callback that throws ends the process (noexcept).
    bool notify(std::uint32_t requestBits) noexcept;
    bool isOpen() const noexcept { return !isRequestGateClosed(gate_); }

private:
    std::atomic<std::int32_t> gate_{kRequestGateClosedBit};
    void* context_ = nullptr;
    PluginRequestNotify callback_ = nullptr;
};

}  // namespace kova
