// Pieces the gate, compressor and de-esser share: their prepared format with its fallbacks,
// input sanitising, and meters the render thread writes while the telemetry command reads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

namespace kova {

// The format a dynamics effect runs at: at most 10 channels (0 means 2), 48000 Hz for a rate
// of 0 and 4096 frames for a block of 0.
struct DynamicsFormat {
    static constexpr std::uint32_t kMaxChannels = 10;

    std::uint32_t channels = 2;
    std::uint32_t rate = 48000;
    std::uint32_t maxBlock = 0;

    static DynamicsFormat from(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t sampleRate) {
        DynamicsFormat f;
        f.channels = std::min(channelCount != 0 ? channelCount : 2u, kMaxChannels);
        f.rate = sampleRate != 0 ? sampleRate : 48000u;
        f.maxBlock = maxFrames != 0 ? maxFrames : 4096u;
        return f;
    }
    bool operator==(const DynamicsFormat&) const = default;
};

inline float finiteOrZero(float v) { return std::isfinite(v) ? v : 0.0f; }

// Differs from the cached value enough to count as a change.
inline bool movedFrom(float value, float cached) { return std::fabs(value - cached) >= 0.000001f; }

// An envelope coefficient recomputed only when the time it comes from moved.
struct TimedCoeff {
    float value = 0.0f;
    float fromMs = -1.0f;  // -1: recomputed on the next update

    template <class Compute>
    void update(float ms, Compute&& compute) {
        if (!movedFrom(ms, fromMs)) return;
        value = compute(ms);
        fromMs = ms;
    }
};

// One step of an exponential glide with coefficient `k`. In float32 the plain step stalls a
// few ulps short of the target (at -40 dB and 48 kHz about 0.0009 away), where a "close
// enough" test may never pass; a step that no longer moves lands on the target.
inline float glideToward(float current, float target, float k) {
    const float next = target + (current - target) * k;
    return next == current ? target : next;
}

// A meter written once per block on the render thread and read by another thread.
class MeterValue {
public:
    explicit MeterValue(float initial) : value_(initial) {}
    void set(float v) { value_.store(v, std::memory_order_relaxed); }
    float get() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<float> value_;
};

}  // namespace kova
