/*
 * Feeds samples through an input ring and, after every 256 new ones, takes the latest 1024,
 * reshapes their spectrum and overlap-adds the result into an output ring. A frame's magnitudes
 * are split into a smoothed envelope and the fine structure left over; the envelope is stretched
 * along frequency and the fine structure put back on it. Both rings are indexed by the same
 * running sample counters, so the dry and shifted paths have equal delay.
 */
#include "engine/voice/kernels/formant_shifter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kova {

FormantShifter::FormantShifter() {
    // Dividing by kFrame makes the window periodic: its squares, overlapped every 256 samples, sum
    // to a constant 1.5, which the 2/3 factors cancel.
    for (std::uint32_t i = 0; i < kFrame; ++i)
        window_[i] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / kFrame)));
    // 288 is 2 * 12^2, a deviation of 12 bins. Dividing by the sum keeps a flat spectrum at its
    // level.
    double sum = 0.0;
    for (int j = -36; j <= 36; ++j) sum += std::exp(-static_cast<double>(j * j) / 288.0);
    for (int j = -36; j <= 36; ++j)
        gaussian_[static_cast<std::size_t>(j + 36)] = static_cast<float>(std::exp(-static_cast<double>(j * j) / 288.0) / sum);
}

void FormantShifter::reset() {
    input_.fill(0.0f);
    output_.fill(0.0f);
    written_ = read_ = 0;
    hop_ = 0;
}

void FormantShifter::process(float* samples, std::uint32_t count) {
    if (!enabled || samples == nullptr || count == 0) return;
    const bool shifting = std::abs(shiftSemitones) >= 0.001f;
    for (std::uint32_t n = 0; n < count; ++n) {
        input_[written_ % kRing] = samples[n];
        ++written_;
        if (++hop_ == kHop) {
            hop_ = 0;
            if (written_ >= kFrame) {
                const std::uint64_t start = written_ - kFrame;
                for (std::uint32_t i = 0; i < kFrame; ++i) frame_[i] = input_[(start + i) % kRing];
                if (shifting) {
                    processFrame(frame_.data(), result_.data());
                } else {
                    // The unshifted frame keeps the overlap-add whole for a later switch.
                    for (std::uint32_t i = 0; i < kFrame; ++i) result_[i] = frame_[i] * window_[i] * window_[i] * (2.0f / 3.0f);
                }
                for (std::uint32_t i = 0; i < kFrame; ++i) output_[(start + i) % kRing] += result_[i];
            }
        }
        // First true at the 1024th sample, which returns sample 0. The cell is final by then,
        // since any later frame starts beyond read_.
        if (read_ + kFrame <= written_) {
            const std::size_t cell = read_ % kRing;
            samples[n] = shifting ? output_[cell] : input_[cell];
            // Cleared on both paths, because the ring comes back to this cell 4096 samples later
            // and adds to it.
            output_[cell] = 0.0f;
            ++read_;
        } else {
            samples[n] = 0.0f;  // the delay line is still filling
        }
    }
}

void FormantShifter::smoothSpectrum(const float* in, float* out) const {
    constexpr int last = static_cast<int>(kBins) - 1;
    for (int k = 0; k <= last; ++k) {
        float acc = 0.0f;
        if (k >= 36 && k + 36 <= last) {
            // Interior bins: no reflection needed.
            const float* centre = in + k;
            for (int j = -36; j <= 36; ++j) acc += gaussian_[static_cast<std::size_t>(j + 36)] * centre[j];
        } else {
            for (int j = -36; j <= 36; ++j) {
                int bin = k + j;
                if (bin < 0) bin = -bin;
                // Bins mirror at both ends of the spectrum: -3 reads bin 3, and 513 reads bin 511.
                if (bin > last) bin = 1024 - bin;
                bin = std::clamp(bin, 0, last);
                acc += gaussian_[static_cast<std::size_t>(j + 36)] * in[bin];
            }
        }
        out[k] = acc;
    }
}

void FormantShifter::processFrame(const float* frame, float* result) {
    for (std::uint32_t i = 0; i < kFrame; ++i) {
        re_[i] = window_[i] * frame[i];
        im_[i] = 0.0f;
    }
    fft_.forward(re_.data(), im_.data());
    for (std::uint32_t k = 0; k < kBins; ++k) magnitude_[k] = std::sqrt(re_[k] * re_[k] + im_[k] * im_[k]);
    smoothSpectrum(magnitude_.data(), envelope_.data());
    // The inverse ratio, since each output bin looks up its source: +12 semitones gives 0.5, so
    // bin 200 takes the envelope of bin 100 and formants rise an octave.
    const float ratio = std::exp2(-shiftSemitones / 12.0f);
    for (std::uint32_t k = 0; k < kBins; ++k) {
        const float p = std::clamp(static_cast<float>(k) * ratio, 0.0f, 512.0f);
        const auto i = static_cast<std::uint32_t>(p);
        const float a = p - static_cast<float>(i);
        warped_[k] = (1.0f - a) * envelope_[i] + a * envelope_[std::min<std::uint32_t>(i + 1, 512)];
    }
    for (std::uint32_t k = 0; k < kBins; ++k) {
        // The floors prevent division by zero; a bin of zero magnitude gets gain 0. The gain is
        // real, so phases are kept.
        const float fine = magnitude_[k] / std::max(envelope_[k], 1e-9f);
        const float gain = fine * warped_[k] / std::max(magnitude_[k], 1e-9f);
        re_[k] *= gain;
        im_[k] *= gain;
    }
    // Rebuilds the upper half as the conjugate mirror, without which the inverse would not give a
    // real signal.
    for (std::uint32_t k = kBins; k < kFrame; ++k) {
        re_[k] = re_[kFrame - k];
        im_[k] = -im_[kFrame - k];
    }
    fft_.inverse(re_.data(), im_.data());
    for (std::uint32_t i = 0; i < kFrame; ++i) result[i] = re_[i] * window_[i] * (2.0f / 3.0f);
}

}  // namespace kova
