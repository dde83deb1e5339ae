// Sixteen log-spaced band levels (100 Hz to 15.5 kHz) of the noise-reduction effect's input
// and output, measured per backend frame with Goertzel recursions. The input levels are
// delayed by whole frames so that they line up with the backend's output. The 32 recursions
// (16 bands of input and of output) run side by side in one pass over the frame: one band
// after another, each waits on its own recursion's latency.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace kova {

class NrBandMeters {
public:
    static constexpr std::uint32_t kBands = 16;
    static constexpr std::uint32_t kHistory = 8;

    // Coefficients for `rate`; `delayFrames` (at most 7) rows of input history.
    void prepare(double rate, std::uint32_t frameSize, std::uint32_t delayFrames);
    // Envelopes, history and meters back to silence.
    void clear();
    // One frame of the input and of the output.
    void measure(const float* input, const float* output);

    // 0..1; written by the audio thread, read by any.
    float inputLevel(std::uint32_t band) const { return meters_[band].load(std::memory_order_relaxed); }
    float outputLevel(std::uint32_t band) const { return meters_[kBands + band].load(std::memory_order_relaxed); }
    float coefficient(std::uint32_t band) const { return coeffs_[band]; }

private:
    // Goertzel magnitudes of every band over a frame of the input and of the output, scaled
    // to a sine's amplitude.
    void magnitudes(const float* input, const float* output, float* inputMagnitude, float* outputMagnitude) const;

    std::array<float, kBands> coeffs_{};
    std::array<std::array<float, kBands>, kHistory> history_{};
    std::uint32_t row_ = 0;
    std::uint32_t delay_ = 0;
    std::uint32_t frameSize_ = 480;
    std::array<float, kBands> inputEnvelope_{};
    std::array<float, kBands> outputEnvelope_{};
    std::array<std::atomic<float>, 2 * kBands> meters_{};
};

}  // namespace kova
