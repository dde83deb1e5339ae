/*
 * Turns a corner frequency, a q and, for three of the designs, a gain in dB into the five float
 * coefficients a section runs on. Each design function refuses unusable inputs first, takes its
 * sine, cosine and alpha from one shared helper, and builds six raw coefficients in double.
 * normaliseBiquad then divides by a0 and narrows to float as the last step. Nothing is kept
 * between calls, so a design depends on its arguments alone.
 */
#include "engine/effects/dsp/biquad.h"

#include <numbers>

namespace kova {

namespace {

// What every design starts from: w0 as sine and cosine, and alpha.
struct DesignAngle {
    double w0 = 0.0;
    double sinW0 = 0.0;
    double cosW0 = 0.0;
    double alpha = 0.0;
};

// False for inputs no section can be designed from; NaN fails every comparison here.
bool usable(float freq, float q, float sampleRate) {
    // The upper bound is strict: at 48000 a frequency of 24000 is refused, because w0 would be pi,
    // where the sine and with it alpha vanish.
    return freq > 0.0f && sampleRate > 0.0f && freq < 0.5f * sampleRate && q > 0.0f;
}

DesignAngle angleOf(float freq, float q, float sampleRate) {
    DesignAngle d;
    d.w0 = 2.0 * std::numbers::pi * static_cast<double>(freq) / static_cast<double>(sampleRate);
    d.sinW0 = std::sin(d.w0);
    d.cosW0 = std::cos(d.w0);
    // With w0 strictly between 0 and pi and q positive, alpha is positive, so 1 + alpha can't
    // reach zero. For 1000 Hz at 48000 and q 0.7071, w0 is 0.1309 and alpha about 0.0923.
    d.alpha = d.sinW0 * (0.5 / static_cast<double>(q));
    return d;
}

// Dividing dB by 40 rather than 20 gives the square root of the linear gain: 6 dB becomes 1.4125,
// whose square is 1.995.
double amplitudeOf(float gainDb) { return std::pow(10.0, static_cast<double>(gainDb) * 0.025); }

}  // namespace

BiquadCoeffs normaliseBiquad(double b0, double b1, double b2, double a0, double a1, double a2) {
    if (a0 == 0.0 || !std::isfinite(a0)) return BiquadCoeffs::passThrough();
    const double r = 1.0 / a0;
    return BiquadCoeffs{static_cast<float>(b0 * r), static_cast<float>(b1 * r), static_cast<float>(b2 * r),
                        static_cast<float>(a1 * r), static_cast<float>(a2 * r)};
}

BiquadCoeffs lowPassCoeffs(float freq, float q, float sampleRate) {
    if (!usable(freq, q, sampleRate)) return BiquadCoeffs::passThrough();
    const DesignAngle d = angleOf(freq, q, sampleRate);
    // 1 - cos w0 loses its digits at low corners; 2 sin^2(w0 / 2) keeps them.
    const double half = std::sin(d.w0 * 0.5);
    const double oneMinusCos = 2.0 * half * half;
    // The numerator runs 1 : 2 : 1. Its sum and the denominator's are both 2 (1 - cos w0), which
    // makes the gain at DC exactly one.
    return normaliseBiquad(oneMinusCos * 0.5, oneMinusCos, oneMinusCos * 0.5, 1.0 + d.alpha, -2.0 * d.cosW0,
                           1.0 - d.alpha);
}

BiquadCoeffs highPassCoeffs(float freq, float q, float sampleRate) {
    if (!usable(freq, q, sampleRate)) return BiquadCoeffs::passThrough();
    const DesignAngle d = angleOf(freq, q, sampleRate);
    const double onePlusCos = 1.0 + d.cosW0;
    return normaliseBiquad(onePlusCos * 0.5, -onePlusCos, onePlusCos * 0.5, 1.0 + d.alpha, -2.0 * d.cosW0,
                           1.0 - d.alpha);
}

BiquadCoeffs notchCoeffs(float freq, float q, float sampleRate) {
    if (!usable(freq, q, sampleRate)) return BiquadCoeffs::passThrough();
    const DesignAngle d = angleOf(freq, q, sampleRate);
    // b1 equals a1 before and after normalising, which puts the zeros on the unit circle at w0
    // itself.
    return normaliseBiquad(1.0, -2.0 * d.cosW0, 1.0, 1.0 + d.alpha, -2.0 * d.cosW0, 1.0 - d.alpha);
}

BiquadCoeffs bandPassCoeffs(float freq, float q, float sampleRate) {
    if (!usable(freq, q, sampleRate)) return BiquadCoeffs::passThrough();
    const DesignAngle d = angleOf(freq, q, sampleRate);
    return normaliseBiquad(d.alpha, 0.0, -d.alpha, 1.0 + d.alpha, -2.0 * d.cosW0, 1.0 - d.alpha);
}

BiquadCoeffs peakingCoeffs(float freq, float gainDb, float q, float sampleRate) {
    // The gain needs its own check: an infinite one would make b0 infinite while a0 stayed at 1,
    // and normaliseBiquad looks only at a0.
    if (!usable(freq, q, sampleRate) || !std::isfinite(gainDb)) return BiquadCoeffs::passThrough();
    const DesignAngle d = angleOf(freq, q, sampleRate);
    const double a = amplitudeOf(gainDb);
    // At w0 the response reduces to alpha * a over alpha / a, which is a squared, the full
    // requested gain.
    return normaliseBiquad(1.0 + d.alpha * a, -2.0 * d.cosW0, 1.0 - d.alpha * a, 1.0 + d.alpha / a, -2.0 * d.cosW0,
                           1.0 - d.alpha / a);
}

BiquadCoeffs lowShelfCoeffs(float freq, float gainDb, float q, float sampleRate) {
    if (!usable(freq, q, sampleRate) || !std::isfinite(gainDb)) return BiquadCoeffs::passThrough();
    const DesignAngle d = angleOf(freq, q, sampleRate);
    const double a = amplitudeOf(gainDb);
    const double k = 2.0 * std::sqrt(a) * d.alpha;
    const double c = d.cosW0;
    // At DC the coefficient sums are 4a^2 (1 - c) and 4 (1 - c), a gain of a squared; at half the
    // rate both alternating sums are 4a (1 + c), a gain of one.
    return normaliseBiquad(a * ((a + 1.0) - (a - 1.0) * c + k), 2.0 * a * ((a - 1.0) - (a + 1.0) * c),
                           a * ((a + 1.0) - (a - 1.0) * c - k), (a + 1.0) + (a - 1.0) * c + k,
                           -2.0 * ((a - 1.0) + (a + 1.0) * c), (a + 1.0) + (a - 1.0) * c - k);
}

BiquadCoeffs highShelfCoeffs(float freq, float gainDb, float q, float sampleRate) {
    if (!usable(freq, q, sampleRate) || !std::isfinite(gainDb)) return BiquadCoeffs::passThrough();
    const DesignAngle d = angleOf(freq, q, sampleRate);
    const double a = amplitudeOf(gainDb);
    const double k = 2.0 * std::sqrt(a) * d.alpha;
    const double c = d.cosW0;
    // The low shelf mirrored: c changes sign throughout, and b1 and a1 are negated. DC now passes
    // at unity and the full gain lands at half the rate.
    return normaliseBiquad(a * ((a + 1.0) + (a - 1.0) * c + k), -2.0 * a * ((a - 1.0) + (a + 1.0) * c),
                           a * ((a + 1.0) + (a - 1.0) * c - k), (a + 1.0) - (a - 1.0) * c + k,
                           2.0 * ((a - 1.0) - (a + 1.0) * c), (a + 1.0) - (a - 1.0) * c - k);
}

}  // namespace kova
