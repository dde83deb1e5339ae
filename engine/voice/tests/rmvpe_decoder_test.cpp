/*
 * Tests the RMVPE decoder stage by stage: samples to log-mel frames, salience bins to a frequency,
 * and the whole path through a small model. The front-end and decoding tests call those stages
 * directly and need no session. The last two tests go through init and estimate, with one model
 * that puts out known bins and one that fails. A frequency of 0 means unvoiced.
 */
#include "engine/voice/pitch/rmvpe_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/effects/nr/onnx_session.h"
#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

std::string rmvpeFixture(const std::string& name) { return test::buildTreeDir() + "/engine/voice/test_fixtures/" + name; }

std::unique_ptr<OnnxSession> standInSession(const std::string& name) {
    const std::string bytes = test::readFile(rmvpeFixture(name));
    return std::make_unique<OnnxSession>(bytes.data(), bytes.size(), OnnxProvider::CPU, 0);
}

std::vector<float> noiseAt16k(std::size_t n) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> value(-0.3f, 0.3f);
    std::vector<float> x(n);
    for (float& v : x) v = value(random);
    return x;
}

TEST(RmvpeFrontEnd, PadsToAMultipleOf32FramesWithTheLogFloor) {
    struct Row {
        std::uint32_t samples, frames, padded;
    };
    RmvpeDecoder decoder;
    // Frames are whole hops of 160 samples, padded up to a multiple of 32: 11200 gives 70 and 96,
    // while 5121 still gives 32 and no padding. One decoder takes all sizes, so values left over
    // from a longer input would show.
    for (const Row row : {Row{11200, 70, 96}, Row{160, 1, 32}, Row{5120, 32, 32}, Row{5121, 32, 32}, Row{5280, 33, 64}}) {
        const std::vector<float> x = noiseAt16k(row.samples);
        EXPECT_EQ(decoder.computeLogMel(x.data(), row.samples), row.frames) << row.samples;
        const std::uint32_t padded = decoder.paddedFrames();
        EXPECT_EQ(padded, row.padded) << row.samples;
        for (std::uint32_t band = 0; band < RmvpeDecoder::kBands; ++band) {
            for (std::uint32_t t = 0; t < padded; ++t) {
                // Values are stored band by band with the padded count as row length. Stepping by
                // the unpadded count would mix the bands.
                const float value = decoder.logMel()[std::size_t{band} * padded + t];
                if (t >= row.frames) {
                    // -11.512925 is ln(1e-5), the floor that padding frames must hold.
                    ASSERT_FLOAT_EQ(value, -11.512925f) << band << "/" << t;
                } else if (band > 2) {
                    ASSERT_GT(value, -11.0f) << band << "/" << t;  // noise lands in every band above the lowest
                }
            }
        }
    }
}

TEST(RmvpeFrontEnd, MelBankMatchesAnIndependentComputation) {
    RmvpeDecoder decoder;
    const std::vector<float> x = noiseAt16k(1600);
    decoder.computeLogMel(x.data(), 1600);
    const std::string golden = test::readFile(rmvpeFixture("mel_bank.f32"));
    // 128 bands by 513 bins, the non-negative half of a 1024-point transform. The size is checked
    // first because the copy below relies on it.
    ASSERT_EQ(golden.size(), 128u * 513u * sizeof(float));
    std::vector<float> expected(128 * 513);
    std::memcpy(expected.data(), golden.data(), golden.size());
    ASSERT_EQ(decoder.melBank().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(decoder.melBank()[i], expected[i], 1e-5f) << i;
}

// A bin-major salience of `frames` frames with the given column in frame 0.
std::vector<float> salienceWith(const std::vector<std::pair<std::uint32_t, float>>& values) {
    std::vector<float> s(360, 0.0f);
    for (const auto& [bin, value] : values) s[bin] = value;
    return s;
}

// Cents count from 10 Hz with 1200 to the octave, so 1200 cents is 20 Hz.
double centsHz(double cents) { return 10.0 * std::exp2(cents / 1200.0); }

TEST(RmvpeDecoding, Table) {
    struct Row {
        const char* name;
        std::vector<std::pair<std::uint32_t, float>> salience;
        double f0;
    };
    const auto c = [](double bin) { return 20.0 * bin + 1997.3794; };
    // The pitch is the salience-weighted mean of the cents within four bins of the peak, cut at
    // the ends of the range. For a peak at bin 0 that is bins 0 to 4: equal weights at 0 and 4
    // give bin 2, and the 0.4 at bin 5 does not count. A peak of 0.03 is just enough to be voiced.
    const Row rows[] = {
        {"peak 0.03 is voiced", {{100, 0.03f}}, centsHz(c(100))},
        {"peak 0.0299 is not", {{100, 0.0299f}}, 0.0},
        {"bin 0 averages 0..4", {{0, 0.5f}, {4, 0.5f}, {5, 0.4f}}, centsHz(c(2))},
        {"bin 359 averages 355..359", {{359, 0.6f}, {355, 0.5f}, {354, 0.4f}}, centsHz((c(355) * 0.5 + c(359) * 0.6) / 1.1)},
        {"the first of equal peaks", {{50, 0.2f}, {60, 0.2f}}, centsHz(c(50))},
        {"nine bins around the peak", {{100, 0.6f}, {96, 0.2f}, {104, 0.2f}, {95, 0.1f}}, centsHz(c(100))},
    };
    RmvpeDecoder decoder;
    for (const Row& row : rows) {
        const std::vector<float> s = salienceWith(row.salience);
        float f0 = -1.0f;
        decoder.decode(s.data(), 1, 1, &f0);
        EXPECT_NEAR(f0, row.f0, 1e-3) << row.name;
    }
    EXPECT_NEAR(RmvpeDecoder::binToHz(0), 31.7, 0.05);
    EXPECT_NEAR(RmvpeDecoder::binToHz(359), 2005.5, 0.05);
}

TEST(RmvpeDecoder, RunsTheModelOverThePaddedFrames) {
    // The decoder gets a raw pointer, so the session is declared first and outlives it.
    const auto session = standInSession("rmvpe_peak.onnx");
    RmvpeDecoder decoder;
    ASSERT_TRUE(decoder.init(session.get()));
    const std::vector<float> x = noiseAt16k(11200);
    std::vector<float> f0(80, -1.0f);
    ASSERT_EQ(decoder.estimate(x.data(), 11200, f0.data()), 70u);
    double weights = 0, weighted = 0;
    for (std::uint32_t bin = 96; bin <= 104; ++bin) {
        // Repeats the weighted mean for the model's output: 0.2, 0.5 and 0.3 around bin 100 over a
        // background of 0.001. The centre lands near bin 100.1, about 100.8 Hz.
        const double s = bin == 99 ? 0.2 : bin == 100 ? 0.5 : bin == 101 ? 0.3 : 0.001;
        weights += s;
        weighted += s * (20.0 * bin + 1997.3794);
    }
    for (std::uint32_t t = 0; t < 70; ++t) EXPECT_NEAR(f0[t], centsHz(weighted / weights), 1e-2) << t;
    // The model sees 96 padded frames, but only the 70 real ones may be written.
    EXPECT_EQ(f0[70], -1.0f);
}

TEST(RmvpeDecoder, AFailedRunIsUnvoicedAndGuardsHold) {
    const auto failing = standInSession("rmvpe_fail.onnx");
    RmvpeDecoder decoder;
    const std::vector<float> x = noiseAt16k(3200);
    std::vector<float> f0(30, -1.0f);
    EXPECT_FALSE(decoder.init(nullptr));
    EXPECT_EQ(decoder.estimate(x.data(), 3200, f0.data()), 0u);
    ASSERT_TRUE(decoder.init(failing.get()));
    // 159 samples are one short of a single hop.
    EXPECT_EQ(decoder.estimate(x.data(), 159, f0.data()), 0u);
    EXPECT_EQ(decoder.estimate(nullptr, 3200, f0.data()), 0u);
    EXPECT_EQ(f0[0], -1.0f);
    // A failed run still returns its 20 frames and writes 0 to each, unlike the guards above,
    // which return 0 and leave the buffer alone.
    ASSERT_EQ(decoder.estimate(x.data(), 3200, f0.data()), 20u);
    for (std::uint32_t t = 0; t < 20; ++t) EXPECT_EQ(f0[t], 0.0f) << t;
    EXPECT_EQ(f0[20], -1.0f);
}

}  // namespace
}  // namespace kova
