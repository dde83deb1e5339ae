// The noise-reduction effect's short-time Fourier transform: 960 points hopped by 480, a
// power-complementary sine window on both sides, 481 complex bins in the layout of the
// DeepFilterNet3 spectral tap (real and imaginary interleaved).
#pragma once

#include <cstdint>
#include <memory>

namespace kova {

class SpectralTransform {
public:
    static constexpr std::uint32_t kSize = 960;
    static constexpr std::uint32_t kBins = kSize / 2 + 1;
    static constexpr std::uint32_t kHop = kSize / 2;

    struct Complex {
        float re;
        float im;
    };

    SpectralTransform();
    ~SpectralTransform();
    SpectralTransform(const SpectralTransform&) = delete;
    SpectralTransform& operator=(const SpectralTransform&) = delete;

    // Windowed analysis of 960 samples into 481 bins (scaled by 1/960).
    void forward(const float* in, float* spectrum);
    // 481 bins to 960 windowed samples; the imaginary parts of bins 0 and 480 are ignored.
    // inverse(forward(x)) = w^2 x, so overlap-adding outputs hopped by 480 restores x.
    void inverse(const float* spectrum, float* out);
    // The 960-point forward DFT of work() into result().
    void fft();

    const float* window() const { return window_.get(); }
    const Complex* twiddles() const { return twiddles_; }
    Complex* work() { return work_; }
    const Complex* result() const { return result_; }

private:
    void stage(Complex* out, const Complex* in, std::uint32_t stride, const std::uint32_t* radices);
    void butterfly(Complex* out, std::uint32_t stride, std::uint32_t radix, std::uint32_t length);

    std::unique_ptr<float[]> window_;
    Complex* twiddles_ = nullptr;
    Complex* work_ = nullptr;
    Complex* result_ = nullptr;
    // (radix, remaining length) pairs, ended by zeros.
    std::uint32_t stages_[16] = {};
};

}  // namespace kova
