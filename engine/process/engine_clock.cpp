/*
 * Routes time and waits through one replaceable object. engineClock returns the clock stored in
 * clockInForce, or a shared system clock while that is null. ScaledEngineClock multiplies the time
 * since its creation and divides waits by the same factor, so deadlines computed from tickMs stay
 * in step with the waits.
 */
#include "engine/process/engine_clock.h"

#include <atomic>

#include "kova/platform/clock.h"
#include "kova/platform/sync/sync.h"

namespace kova {

namespace p = kova::platform;

namespace {

EngineClock& systemClock() {
    static EngineClock clock;
    return clock;
}

std::atomic<EngineClock*> clockInForce{nullptr};

}  // namespace

std::uint64_t EngineClock::tickMs() { return p::GetTickCount64(); }

p::DWORD EngineClock::waitAny(p::DWORD count, const p::HANDLE* handles, p::DWORD ms) {
    return p::WaitForMultipleObjects(count, handles, p::FALSE, ms);
}

void EngineClock::sleep(p::DWORD ms) { p::Sleep(ms); }

EngineClock& engineClock() {
    EngineClock* clock = clockInForce.load(std::memory_order_acquire);
    return clock != nullptr ? *clock : systemClock();
}

// The release pairs with the acquire in engineClock: a thread that sees the pointer also sees the
// clock fully built.
void setEngineClockForTesting(EngineClock* clock) { clockInForce.store(clock, std::memory_order_release); }

ScaledEngineClock::ScaledEngineClock(std::uint32_t scale)
    : scale_(scale == 0 ? 1u : scale), originMs_(p::GetTickCount64()) {}

std::uint64_t ScaledEngineClock::tickMs() { return originMs_ + (p::GetTickCount64() - originMs_) * scale_; }

p::DWORD ScaledEngineClock::realMs(p::DWORD ms) const {
    // INFINITE must pass through, as dividing it would give a wait that ends. Other waits round
    // up: at scale 10, 25 ms becomes 3 real ms, and 1 ms becomes 1 rather than 0.
    if (ms == p::INFINITE) return ms;
    return ms == 0 ? 0 : (ms + scale_ - 1) / scale_;
}

p::DWORD ScaledEngineClock::waitAny(p::DWORD count, const p::HANDLE* handles, p::DWORD ms) {
    return p::WaitForMultipleObjects(count, handles, p::FALSE, realMs(ms));
}

void ScaledEngineClock::sleep(p::DWORD ms) { p::Sleep(realMs(ms)); }

}  // namespace kova
