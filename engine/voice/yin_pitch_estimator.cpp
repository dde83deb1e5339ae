/*
 * Estimates the pitch of each frame of a signal from the lag at which the frame best matches
 * itself. The constructor turns the pitch range into a lag range and sizes the two work arrays.
 * `estimate` slides the window by the hop and calls `frame`, which overwrites those arrays each
 * time, so one object cannot serve two threads at once.
 */
#include "engine/voice/yin_pitch_estimator.h"

#include <algorithm>
#include <cmath>

namespace kova {

YinPitchEstimator::YinPitchEstimator(std::uint32_t sampleRate, std::uint32_t window, std::uint32_t hop, float lowestF0,
                                     float highestF0)
    : sampleRate_(sampleRate), window_(window), hop_(hop == 0 ? 1 : hop) {
    const double rate = sampleRate;
    const double highest = std::min(rate / 2.0, static_cast<double>(highestF0));
    // A high pitch means a short lag: at 16000 Hz, 1000 Hz gives lag 16. The floor of 2 keeps `tau
    // - 1` at 1 or more in the refinement.
    minLag_ = std::max<std::uint32_t>(2, static_cast<std::uint32_t>(std::floor(rate / highest)));
    const double lowest = std::max(static_cast<double>(lowestF0), 20.0);
    std::uint32_t maxLag = static_cast<std::uint32_t>(std::ceil(rate / lowest));
    if (maxLag >= window_) maxLag = window_ - 1;
    // Keeps more than half the window overlapping at the longest lag.
    if (maxLag >= window_ / 2) maxLag = window_ / 2 - 1;
    if (maxLag < minLag_ + 1) maxLag = minLag_ + 1;
    maxLag_ = maxLag;
    difference_.assign(maxLag_ + 1, 0.0);
    normalised_.assign(maxLag_ + 1, 1.0f);
}

std::uint32_t YinPitchEstimator::estimate(const float* samples, std::uint32_t n, float* f0) {
    if (samples == nullptr || f0 == nullptr || n < window_) return 0;
    // Only whole windows count: 2048 samples with window 1024 and hop 256 give 5 frames, and `f0`
    // needs room for them all.
    const std::uint32_t frames = (n - window_) / hop_ + 1;
    for (std::uint32_t f = 0; f < frames; ++f) f0[f] = frame(samples + std::size_t{f} * hop_);
    return frames;
}

float YinPitchEstimator::frame(const float* x) {
    // Eight double sums break the one long dependency chain of a single accumulator.
    double running = 0.0;
    normalised_[0] = 1.0f;
    // Starts at 1, not `minLag_`, because the running sum that normalises each lag needs all the
    // shorter ones.
    for (std::uint32_t tau = 1; tau <= maxLag_; ++tau) {
        const std::uint32_t count = window_ - tau;
        const float* y = x + tau;
        double acc[8] = {};
        std::uint32_t j = 0;
        for (; j + 8 <= count; j += 8) {
            for (std::uint32_t lane = 0; lane < 8; ++lane) {
                const double diff = static_cast<double>(x[j + lane]) - static_cast<double>(y[j + lane]);
                acc[lane] += diff * diff;
            }
        }
        double d = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
        for (; j < count; ++j) {
            const double diff = static_cast<double>(x[j]) - static_cast<double>(y[j]);
            d += diff * diff;
        }
        difference_[tau] = d;
        running += d;
        // The difference over its mean so far; 1 in digital silence avoids dividing zero by zero.
        normalised_[tau] = running > 0.0 ? static_cast<float>(tau * d / running) : 1.0f;
    }

    // The first lag under the threshold wins, which favours the true period over its multiples;
    // the next loop then walks down to the local minimum. The negated test also passes over NaN.
    std::uint32_t tau = minLag_;
    while (tau <= maxLag_ && !(normalised_[tau] < threshold_)) ++tau;
    if (tau > maxLag_) return 0.0f;
    while (tau + 1 <= maxLag_ && normalised_[tau] > normalised_[tau + 1]) ++tau;
    // Fits a parabola through three points: 0.3, 0.1, 0.2 around lag 100 shift it by 0.167, so
    // 16000 Hz gives about 159.7 Hz.
    double refined = tau;
    if (tau + 1 <= maxLag_) {
        const double a = normalised_[tau - 1], b = normalised_[tau], c = normalised_[tau + 1];
        const double den = a - 2.0 * b + c;
        if (std::abs(den) >= 1e-12) {
            const double s = (a - c) * 0.5 / den;
            if (s >= -1.0 && s <= 1.0) refined = tau + s;
        }
    }
    return static_cast<float>(sampleRate_ / std::max(refined, 1.0));
}

}  // namespace kova
