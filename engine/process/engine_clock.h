// The clock and the waits of the engine's background threads (coordinator, statistics
// window, build-failure stamps). Tests put in a clock whose time runs faster, so that
// minutes of back-off and five-second windows pass in seconds; the audio itself keeps
// the device clocks.
#pragma once

#include <cstdint>

#include "kova/platform/base.h"

namespace kova {

class EngineClock {
public:
    virtual ~EngineClock() = default;
    // GetTickCount64.
    virtual std::uint64_t tickMs();
    // WaitForMultipleObjects, waiting for any one handle.
    virtual platform::DWORD waitAny(platform::DWORD count, const platform::HANDLE* handles, platform::DWORD ms);
    virtual void sleep(platform::DWORD ms);
};

// The clock in force (the system's unless a test set one).
EngineClock& engineClock();
// Null restores the system's clock. The clock must outlive every engine thread using it.
void setEngineClockForTesting(EngineClock* clock);

// Time that passes `scale` times faster than the system's, counted from its creation
// (starting at the system tick of that moment).
class ScaledEngineClock final : public EngineClock {
public:
    explicit ScaledEngineClock(std::uint32_t scale);
    std::uint64_t tickMs() override;
    platform::DWORD waitAny(platform::DWORD count, const platform::HANDLE* handles, platform::DWORD ms) override;
    void sleep(platform::DWORD ms) override;

private:
    platform::DWORD realMs(platform::DWORD ms) const;
    std::uint32_t scale_;
    std::uint64_t originMs_;
};

}  // namespace kova
