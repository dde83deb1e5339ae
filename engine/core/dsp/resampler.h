// Mono sample-rate converter for effects that run a model at a fixed rate.
// A pass-through when both rates are equal, so callers can use it unconditionally.
#pragma once

#include <atomic>
#include <cstdint>

struct SRC_STATE_tag;

namespace kova {

// process and maxOutputFrames are virtual so that a test can script what a converter yields.
class Resampler {
public:
    Resampler() = default;
    virtual ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // quality: 0 best sinc, 1 medium sinc, 2 fastest sinc, 3 linear, 4 zero-order hold,
    // anything else fastest sinc. Replaces any converter.
    bool init(std::uint32_t inRate, std::uint32_t outRate, std::uint32_t quality);
    // Render thread: converts what fits into `out` and returns the frames written.
    // Never logs; a converter error is counted (see reportProcessErrors) and yields 0.
    virtual std::uint32_t process(const float* in, std::uint32_t inFrames, float* out, std::uint32_t outCapacity);
    // Output capacity a caller needs for `n` input frames.
    virtual std::uint32_t maxOutputFrames(std::uint32_t n) const;
    void release();

    // Control side: logs the last converter error once when errors happened since the
    // previous call; returns how many there were.
    std::uint32_t reportProcessErrors();

    bool isPassThrough() const { return passThrough_; }
    bool hasConverter() const { return converter_ != nullptr; }
    double ratio() const { return ratio_; }
    std::uint32_t channels() const { return channels_; }
    // libsamplerate's converter type in use, -1 without a converter.
    int converterType() const { return converter_ ? converterType_ : -1; }

    // libsamplerate converter type for a quality number.
    static int converterTypeForQuality(std::uint32_t quality);

private:
    SRC_STATE_tag* converter_ = nullptr;
    double ratio_ = 1.0;
    std::uint32_t channels_ = 1;
    bool passThrough_ = true;
    int converterType_ = -1;
    std::atomic<std::uint32_t> processErrors_{0};
    std::atomic<int> lastProcessError_{0};
};

}  // namespace kova
