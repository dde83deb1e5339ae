// The band meters against their plain one-band-after-another form: every meter of every
// frame agrees to 1e-6 of its value, over the signals and formats the effect meets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "engine/effects/noise_reduction_band_meters.h"
#include "engine/effects/tests/nr_band_meters_one_by_one.h"

namespace kova {
namespace {

// Silence and Decaying exercise levels at or near zero, and Loud the range above full scale.
enum class Signal { Silence, Noise, BandSines, Loud, Decaying };

// Rate and frameSize are chosen together so that a frame lasts 10 ms, as in 441 samples at 44100
// Hz. `delay` is handed unchanged to both implementations, which must agree on it to be
// comparable.
struct BandCase {
    const char* name;
    Signal signal;
    double rate;
    std::uint32_t frameSize;
    std::uint32_t delay;
};

// The same arguments give the same samples, so a failure can be repeated. Only Noise and Loud
// depend on the seed; the sine signals are computed from the sample index and come out identical
// for any seed.
std::vector<float> makeSignal(Signal signal, double rate, std::size_t samples, std::uint32_t seed) {
    std::vector<float> x(samples, 0.0f);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / rate;
        switch (signal) {
            // The buffer is already zero-filled, so silence needs no write.
            case Signal::Silence: break;
            case Signal::Noise: x[i] = 0.05f * dist(rng); break;
            case Signal::BandSines:
                // Three band centres and one frequency between bands.
                x[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 100.0 * t) +
                                          0.2 * std::sin(2.0 * std::numbers::pi * 1000.0 * t) +
                                          0.1 * std::sin(2.0 * std::numbers::pi * 15500.0 * t) +
                                          0.05 * std::sin(2.0 * std::numbers::pi * 2700.0 * t));
                break;
            case Signal::Loud: x[i] = 16.0f * dist(rng); break;
            case Signal::Decaying:
                // After the 0.6 s of a 48 kHz case the envelope is down to exp(-12), about 6e-6,
                // which takes the meters through a wide range of levels.
                x[i] = static_cast<float>(std::exp(-20.0 * t) * std::sin(2.0 * std::numbers::pi * 440.0 * t));
                break;
        }
    }
    return x;
}

// The tolerance is relative, with a tiny absolute floor: a wanted 0.5 allows about 5e-7, while a
// wanted 0 allows only 1e-12. Without the floor, silence would demand exact equality.
void expectClose(float got, float want, const char* what, std::uint32_t frame, std::uint32_t band) {
    EXPECT_NEAR(got, want, 1e-6 * std::fabs(static_cast<double>(want)) + 1e-12) << what << " band " << band << " frame " << frame;
}

TEST(NrBandMetersTest, EveryMeterMatchesTheBandByBandForm) {
    const BandCase cases[] = {
        {"noise", Signal::Noise, 48000.0, 480, 2},
        {"sines", Signal::BandSines, 48000.0, 480, 3},
        {"silence", Signal::Silence, 48000.0, 480, 2},
        {"clamped loud input", Signal::Loud, 48000.0, 480, 0},
        {"decay to silence", Signal::Decaying, 48000.0, 480, 7},
        {"other rate and frame", Signal::BandSines, 44100.0, 441, 2},
        {"short frame", Signal::Noise, 16000.0, 160, 1},
    };
    for (const BandCase& c : cases) {
        SCOPED_TRACE(c.name);
        NrBandMeters meters;
        meters.prepare(c.rate, c.frameSize, c.delay);
        test::OneByOneBandMeters reference;
        // The reference is set up from the meters object, so meters.prepare has to run first.
        reference.prepare(meters, c.frameSize, c.delay);
        const std::uint32_t frames = 60;
        const std::size_t samples = static_cast<std::size_t>(frames) * c.frameSize;
        const std::vector<float> input = makeSignal(c.signal, c.rate, samples, 1);
        // The output differs from the input, as the effect's does.
        std::vector<float> output = makeSignal(c.signal == Signal::Silence ? Signal::Noise : c.signal, c.rate, samples, 2);
        // For the sine signals, which ignore the seed, this scaling is what makes output and input
        // differ.
        for (float& v : output) v *= 0.25f;
        for (std::uint32_t f = 0; f < frames; ++f) {
            const float* in = input.data() + static_cast<std::size_t>(f) * c.frameSize;
            const float* out = output.data() + static_cast<std::size_t>(f) * c.frameSize;
            meters.measure(in, out);
            reference.measure(in, out);
            for (std::uint32_t b = 0; b < NrBandMeters::kBands; ++b) {
                expectClose(meters.inputLevel(b), reference.inputLevel(b), "input", f, b);
                expectClose(meters.outputLevel(b), reference.outputLevel(b), "output", f, b);
            }
            // expectClose does not stop the test, so the remaining bands of a bad frame are still
            // reported. Stopping after that frame avoids thousands of follow-up failures.
            if (HasFailure()) return;
        }
    }
}

}  // namespace
}  // namespace kova
