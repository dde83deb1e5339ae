/*
 * Checks the biquad designs and the section that runs them, from exact coefficients up to measured
 * frequency response. The first tests call the designs directly for refused inputs, normalisation
 * and identities at DC. The next ones step a section sample by sample to pin down its state and
 * recurrence. The last ones send steady tones through designed sections and compare the gain with
 * the analog prototypes in measured_response.h.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "engine/effects/dsp/biquad.h"
#include "engine/effects/dsp/tests/measured_response.h"

namespace kova {
namespace {

using test::Response;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Lets the tables below pick a design by its enum value. The gain is dropped for the four
// responses that take none.
BiquadCoeffs design(Response r, float freq, float gainDb, float q, float rate) {
    switch (r) {
        case Response::LowPass: return lowPassCoeffs(freq, q, rate);
        case Response::HighPass: return highPassCoeffs(freq, q, rate);
        case Response::Notch: return notchCoeffs(freq, q, rate);
        case Response::BandPass: return bandPassCoeffs(freq, q, rate);
        case Response::Peaking: return peakingCoeffs(freq, gainDb, q, rate);
        case Response::LowShelf: return lowShelfCoeffs(freq, gainDb, q, rate);
        case Response::HighShelf: return highShelfCoeffs(freq, gainDb, q, rate);
    }
    // Reached only by a value outside the enum; it gives every path a return.
    return BiquadCoeffs::passThrough();
}

constexpr Response kAllResponses[] = {Response::LowPass,  Response::HighPass, Response::Notch,    Response::BandPass,
                                      Response::Peaking, Response::LowShelf, Response::HighShelf};

TEST(BiquadDesign, UnusableInputsGivePassThrough) {
    struct Case {
        const char* what;
        float freq, q, rate;
    };
    const Case cases[] = {
        {"half the rate", 24000.0f, 0.7071f, 48000.0f},
        {"above half the rate", 30000.0f, 0.7071f, 48000.0f},
        {"zero frequency", 0.0f, 0.7071f, 48000.0f},
        {"negative frequency", -100.0f, 0.7071f, 48000.0f},
        {"zero q", 1000.0f, 0.0f, 48000.0f},
        {"negative q", 1000.0f, -1.0f, 48000.0f},
        {"zero rate", 1000.0f, 0.7071f, 0.0f},
        {"NaN frequency", kNaN, 0.7071f, 48000.0f},
        {"NaN q", 1000.0f, kNaN, 48000.0f},
        {"NaN rate", 1000.0f, 0.7071f, kNaN},
        {"infinite frequency", kInf, 0.7071f, 48000.0f},
    };
    // Every bad input goes through all seven designs, since each makes its own check. The
    // comparison is member by member, and a NaN coefficient would fail it because NaN equals
    // nothing.
    for (const Case& c : cases) {
        for (Response r : kAllResponses) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(static_cast<int>(r));
            EXPECT_EQ(design(r, c.freq, 6.0f, c.q, c.rate), BiquadCoeffs::passThrough());
        }
    }
}

TEST(BiquadDesign, NonFiniteGainsGivePassThrough) {
    for (float gain : {kInf, -kInf, kNaN}) {
        // Only these three designs take a gain. The frequency, q and rate are usable, so the gain
        // alone must cause the refusal.
        for (Response r : {Response::Peaking, Response::LowShelf, Response::HighShelf}) {
            SCOPED_TRACE(static_cast<int>(r));
            EXPECT_EQ(design(r, 1000.0f, gain, 0.7f, 48000.0f), BiquadCoeffs::passThrough()) << gain;
        }
    }
}

TEST(BiquadDesign, NormalisationDividesByA0AndRefusesUnusableA0) {
    // Dividing by 4 is exact in binary, which permits an exact comparison: 5 / 4 is 1.25 and 6 / 4
    // is 1.5. The divisor itself isn't stored.
    const BiquadCoeffs c = normaliseBiquad(1.0, 2.0, 3.0, 4.0, 5.0, 6.0);
    EXPECT_EQ(c, (BiquadCoeffs{0.25f, 0.5f, 0.75f, 1.25f, 1.5f}));
    for (double a0 : {0.0, -0.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(normaliseBiquad(1.0, 2.0, 3.0, a0, 5.0, 6.0), BiquadCoeffs::passThrough()) << a0;
}

TEST(BiquadDesign, DcIdentitiesAndUnityPeaking) {
    const BiquadCoeffs lp = lowPassCoeffs(1000.0f, 0.7071f, 48000.0f);
    // At DC the gain is the sum of the b values over 1 + a1 + a2, so equal sums mean unity gain.
    EXPECT_NEAR(lp.b0 + lp.b1 + lp.b2, 1.0f + lp.a1 + lp.a2, 1e-6f);
    EXPECT_EQ(lp.b0, lp.b2);
    // Exact equality holds because b1 is twice b0 already in double, and doubling survives
    // rounding to float.
    EXPECT_EQ(lp.b1, 2.0f * lp.b0);
    const BiquadCoeffs hp = highPassCoeffs(1000.0f, 0.7071f, 48000.0f);
    EXPECT_NEAR(hp.b0 + hp.b1 + hp.b2, 0.0f, 1e-6f);
    const BiquadCoeffs flat = peakingCoeffs(1000.0f, 0.0f, 1.2f, 48000.0f);
    // At 0 dB the amplitude is exactly 1, so numerator and denominator are built from the same
    // values and the section is flat at every frequency.
    EXPECT_EQ(flat.b0, 1.0f);
    EXPECT_EQ(flat.b1, flat.a1);
    EXPECT_EQ(flat.b2, flat.a2);
}

// The sine form keeps a very low corner's low-pass from collapsing to a zero numerator.
TEST(BiquadDesign, LowPassKeepsItsDigitsAtLowCorners) {
    const BiquadCoeffs lp = lowPassCoeffs(2.0f, 0.7071f, 192000.0f);
    // Here w0 is about 6.5e-5 and 1 - cos w0 about 2.1e-9, far below the spacing of floats near 1;
    // a cosine rounded to float would leave nothing of it.
    ASSERT_GT(lp.b1, 0.0f);
    const double w0 = 2.0 * std::numbers::pi * 2.0 / 192000.0;
    // The plain cosine form serves as reference, as in double it still keeps about seven digits
    // here, enough for the 1e-6 tolerance.
    const double expected = (1.0 - std::cos(w0)) / (1.0 + std::sin(w0) / (2.0 * 0.7071));
    EXPECT_NEAR(static_cast<double>(lp.b1) / expected, 1.0, 1e-6);
}

TEST(BiquadSection, PassThroughReturnsInputAndKeepsZeroState) {
    BiquadSection s;
    // The values include one close to the largest float: with b0 at 1 and the other coefficients
    // at zero, nothing may overflow or leak into the state.
    for (float x : {0.5f, -1.0f, 1e-30f, 3e38f, 0.0f}) {
        EXPECT_EQ(s.process(x), x);
        EXPECT_EQ(s.z1, 0.0f);
        EXPECT_EQ(s.z2, 0.0f);
    }
}

TEST(BiquadSection, NewCoefficientsKeepTheState) {
    BiquadSection s;
    s.coeffs = lowPassCoeffs(500.0f, 0.7071f, 48000.0f);
    // Ten samples of a constant put something in the state for the retune to preserve.
    for (int i = 0; i < 10; ++i) s.process(1.0f);
    const float z1 = s.z1, z2 = s.z2;
    s.coeffs = highPassCoeffs(800.0f, 1.0f, 48000.0f);
    EXPECT_EQ(s.z1, z1);
    EXPECT_EQ(s.z2, z2);
    s.clearState();
    EXPECT_EQ(s.z1, 0.0f);
    EXPECT_EQ(s.z2, 0.0f);
}

// A section runs the transposed direct form II recurrence.
TEST(BiquadSection, RunsTheDifferenceEquation) {
    BiquadSection s;
    // The last two values are a1 and a2, which the recurrence subtracts, so -0.5 shows up below as
    // + 0.5 * ys[1]. The input 1, 0, 0, 2 gives 0.5, 0.5, 0.25, 1.
    s.coeffs = BiquadCoeffs{0.5f, 0.25f, 0.125f, -0.5f, 0.25f};
    const float x[] = {1.0f, 0.0f, 0.0f, 2.0f};
    float xs[3] = {0, 0, 0}, ys[3] = {0, 0, 0};
    for (float v : x) {
        // The history shifts oldest first; in the other order the newest sample would overwrite
        // the rest.
        xs[2] = xs[1], xs[1] = xs[0], xs[0] = v;
        ys[2] = ys[1], ys[1] = ys[0];
        ys[0] = 0.5f * xs[0] + 0.25f * xs[1] + 0.125f * xs[2] + 0.5f * ys[1] - 0.25f * ys[2];
        EXPECT_FLOAT_EQ(s.process(v), ys[0]);
    }
}

// Measured with a steady tone through the section against the analog prototype: the
// requested gain at f0, and the shape one octave either side.
TEST(BiquadResponse, MeasuredMagnitudeMatchesThePrototype) {
    struct Case {
        Response r;
        float f0, gainDb, q, rate;
        double atF0Db;  // what the design must give at f0
    };
    // The expected values follow from the designs: a peaking filter reaches its full gain at f0
    // and a shelf half of it in dB, as -4.5 gives -2.25. Low-pass and high-pass have a gain of q
    // there, so 0.7071 gives -3.01 dB and 2 gives 6.02 dB.
    const Case cases[] = {
        {Response::Peaking, 1000.0f, 6.0f, 1.0f, 48000.0f, 6.0},
        {Response::Peaking, 250.0f, -12.0f, 2.5f, 48000.0f, -12.0},
        {Response::Peaking, 8000.0f, 3.0f, 0.7f, 44100.0f, 3.0},
        {Response::LowShelf, 200.0f, 6.0f, 0.7f, 48000.0f, 3.0},
        {Response::LowShelf, 120.0f, -4.5f, 1.4f, 48000.0f, -2.25},
        {Response::HighShelf, 6000.0f, 3.5f, 0.7f, 48000.0f, 1.75},
        {Response::HighShelf, 9000.0f, -8.0f, 0.4f, 44100.0f, -4.0},
        {Response::LowPass, 1000.0f, 0.0f, 0.70710677f, 48000.0f, -3.0103},
        {Response::HighPass, 80.0f, 0.0f, 0.70710677f, 48000.0f, -3.0103},
        {Response::HighPass, 2000.0f, 0.0f, 2.0f, 48000.0f, 6.0206},
        {Response::BandPass, 1500.0f, 0.0f, 3.0f, 48000.0f, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.r));
        SCOPED_TRACE(c.f0);
        BiquadSection s;
        s.coeffs = design(c.r, c.f0, c.gainDb, c.q, c.rate);
        auto run = [&](const std::vector<float>& x) {
            // The same section is measured at up to three frequencies, and each run has to start
            // without the ringing of the previous tone.
            s.clearState();
            std::vector<float> y(x.size());
            for (std::size_t i = 0; i < x.size(); ++i) y[i] = s.process(x[i]);
            return y;
        };
        EXPECT_NEAR(test::measuredGainDb(run, c.f0, c.rate), c.atF0Db, 0.02);
        for (double f : {static_cast<double>(c.f0) * 0.5, static_cast<double>(c.f0) * 2.0}) {
            // The prototype's warped frequency grows without bound towards half the rate, so
            // points close to it are skipped. At 44100 the limit is 19845 Hz.
            if (f >= 0.45 * static_cast<double>(c.rate)) continue;
            EXPECT_NEAR(test::measuredGainDb(run, f, c.rate), test::prototypeDb(c.r, f, c.f0, c.gainDb, c.q, c.rate),
                        0.02)
                << f;
        }
    }
    // One octave out, a second-order Butterworth low-pass falls by about 12 dB.
    BiquadSection lp;
    lp.coeffs = lowPassCoeffs(1000.0f, 0.70710677f, 48000.0f);
    // No clearing is needed here, because the section is new and measured only once.
    auto runLp = [&](const std::vector<float>& x) {
        std::vector<float> y(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) y[i] = lp.process(x[i]);
        return y;
    };
    // The analog figure is 10 log10(1 + 2^4) = 12.3 dB; frequency warping adds slightly to it, and
    // the tolerance covers both.
    EXPECT_NEAR(test::measuredGainDb(runLp, 2000.0, 48000.0), -12.5, 0.5);
}

// A notch takes its centre out entirely (more than 60 dB down) and the -3 dB points lie
// at the bandwidth f0 / q.
TEST(BiquadResponse, NotchRemovesItsCentre) {
    BiquadSection s;
    // A q of 10 at 1000 Hz means a bandwidth of 100 Hz, so 950 and 1050 sit close to the -3 dB
    // points, while 500 and 2000 check that distant tones pass.
    s.coeffs = notchCoeffs(1000.0f, 10.0f, 48000.0f);
    auto run = [&](const std::vector<float>& x) {
        s.clearState();
        std::vector<float> y(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) y[i] = s.process(x[i]);
        return y;
    };
    // Only an upper bound makes sense at the centre: the prototype's numerator is zero there,
    // which has no finite value in dB.
    EXPECT_LT(test::measuredGainDb(run, 1000.0, 48000.0), -60.0);
    for (double f : {950.0, 1050.0, 500.0, 2000.0})
        EXPECT_NEAR(test::measuredGainDb(run, f, 48000.0),
                    test::prototypeDb(Response::Notch, f, 1000.0, 0.0, 10.0, 48000.0), 0.02)
            << f;
}

}  // namespace
}  // namespace kova
