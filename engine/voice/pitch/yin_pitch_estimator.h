// Model-free f0 per 10 ms frame (YIN: cumulative-mean-normalised difference function).
#pragma once

#include <cstdint>
#include <vector>

namespace kova {

class YinPitchEstimator {
public:
    YinPitchEstimator(std::uint32_t sampleRate = 16000, std::uint32_t window = 2048, std::uint32_t hop = 160,
                      float lowestF0 = 50.0f, float highestF0 = 1100.0f);

    // f0 (Hz, 0 unvoiced) of frame f from samples f × hop ..; returns (n − window) / hop + 1
    // frames, 0 when n < window or a pointer is null. Allocates nothing.
    std::uint32_t estimate(const float* samples, std::uint32_t n, float* f0);

    std::uint32_t minLag() const { return minLag_; }
    std::uint32_t maxLag() const { return maxLag_; }

private:
    void differences(const float* a, const float* b);
    float pick(const double* difference);

    std::uint32_t sampleRate_, window_, hop_;
    std::uint32_t minLag_ = 2, maxLag_ = 3;
    float threshold_ = 0.15f;
    // The difference function from the autocorrelation (one FFT pass for two frames at once)
    // and prefix sums of squares: the direct sum costs window × maxLag multiply-adds a frame.
    std::uint32_t fftSize_ = 0;
    std::vector<double> re_, im_, cos_, sin_;
    std::vector<std::uint32_t> bitReversed_;
    std::vector<double> prefixA_, prefixB_;
    std::vector<double> differenceA_, differenceB_;
    std::vector<float> normalised_;
};

}  // namespace kova
