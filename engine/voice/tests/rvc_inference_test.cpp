/*
 * Checks the conversion of 9600-sample chunks of 48 kHz voice, using test ONNX models as the
 * voices. A chunk is brought down to 16 kHz and joined to 8000 samples of kept context, features
 * and pitch go to the generator, and its 40 kHz output is brought back to 48 kHz. The echo
 * generators return their own inputs, so tests read pitch, length, speaker and noise straight from
 * the state's generated buffer. Results depend on earlier calls: context and resamplers persist in
 * the state and the noise stream in the thread, so tests that compare noise run on fresh threads.
 */
#include "engine/voice/conversion/rvc_inference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

#include "engine/voice/conversion/half_float.h"
#include "engine/voice/tests/rvc_test_models.h"

namespace kova {
namespace {

// 200 ms at 48 kHz, or 3200 samples at 16 kHz: exactly ten content frames of 320 samples once the
// input converter is past its shorter first call.
constexpr std::uint32_t kRvcChunk = 9600;

std::vector<float> rvcTone(float amplitude, double hz = 200.0) {
    std::vector<float> x(kRvcChunk);
    for (std::uint32_t i = 0; i < kRvcChunk; ++i)
        x[i] = static_cast<float>(static_cast<double>(amplitude) * std::sin(2.0 * std::numbers::pi * hz * i / 48000.0));
    return x;
}

// Each call makes new sessions, resamplers and context, so no test inherits the state of another.
// The 50 and 1100 Hz given to the pitch estimator are also the ends of the coarse pitch scale,
// where they map to 1 and 255.
std::unique_ptr<RvcBackendState> rvcState(const std::string& generator) {
    auto s = std::make_unique<RvcBackendState>();
    s->contentVec = test::rvcSession("contentvec_envelope.onnx");
    s->generator = test::rvcSession(generator);
    s->yin = std::make_unique<YinPitchEstimator>(16000, 2048, 160, 50.0f, 1100.0f);
    s->resamplerIn = std::make_unique<Resampler>();
    s->resamplerOut = std::make_unique<Resampler>();
    s->resamplerIn->init(48000, 16000, 1);
    s->resamplerOut->init(40000, 48000, 1);
    return s;
}

// Runs `chunks` chunks on a fresh thread (the noise starts from its seed there).
bool runChunks(RvcBackendState& s, const std::vector<float>& in, std::vector<float>& out, int chunks) {
    bool ok = true;
    std::thread([&] {
        // run stands before ok in the && so that a failed chunk does not keep the later ones from
        // running; one failure still makes the result false.
        for (int i = 0; i < chunks; ++i) ok = RvcInference::run(s, in.data(), out.data()) && ok;
    }).join();
    return ok;
}

TEST(RvcHalfFloat, RoundsToNearestEvenAndSaturatesToInfinity) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        float in, out;
    };
    // The largest finite half is 65504 and the next step would be 65536, so 65519 is below the
    // midpoint 65520 and rounds down, while 65520 is a tie that goes to infinity. Just above 1 the
    // step is 2^-10: 1 + 2^-11 is a tie that takes the even neighbour 1, and 1 + 3 x 2^-11 is a
    // tie that goes up to 1 + 2^-9. 6.0e-8 lands on the smallest subnormal, 2^-24, and 1e-9 is
    // under half of that, so it becomes zero.
    for (const Row r : {Row{0.0f, 0.0f}, Row{65504.0f, 65504.0f}, Row{65519.0f, 65504.0f}, Row{65520.0f, inf},
                        Row{6.0e-8f, 5.9604645e-8f}, Row{1.0f + 0x1p-11f, 1.0f}, Row{1.0f + 3 * 0x1p-11f, 1.0f + 0x1p-9f},
                        Row{-2.5f, -2.5f}, Row{1e-9f, 0.0f}}) {
        EXPECT_EQ(halfToFloat(floatToHalf(r.in)), r.out) << r.in;
    }
    // Compared as bits, because 0.0f == -0.0f holds and would hide a lost sign.
    EXPECT_EQ(floatToHalf(-0.0f), 0x8000);
    // NaN does not equal itself, so it cannot be a row of the table above.
    EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(std::numeric_limits<float>::quiet_NaN()))));
}

TEST(RvcCoarsePitch, MapsTheMelScaleOnto1To255) {
    struct Row {
        float f0;
        std::int64_t coarse;
    };
    // Values outside 50 to 1100 Hz are clamped, and an unvoiced 0 or a NaN gives 1. With mel =
    // 1127 ln(1 + f/700), 50 Hz is about 77.8, 200 Hz about 283.2 and 1100 Hz about 1064.4, so 200
    // Hz falls at 1 + 254 x 205.5 / 986.7, about 53.9, and rounds to 54.
    for (const Row r : {Row{50.0f, 1}, Row{1100.0f, 255}, Row{2000.0f, 255}, Row{49.9f, 1}, Row{0.0f, 1},
                        Row{std::numeric_limits<float>::quiet_NaN(), 1}, Row{200.0f, 54}}) {
        EXPECT_EQ(rvcCoarsePitch(r.f0), r.coarse) << r.f0;
    }
}

TEST(RvcInferenceRun, MissingPrerequisitesTouchNothing) {
    auto s = rvcState("generator_echo.onnx");
    s->yin.reset();
    // The 7.0 fill is a marker: a refused run must leave it, where a silent chunk would have
    // overwritten it with zeros.
    std::vector<float> in = rvcTone(0.3f), out(kRvcChunk, 7.0f);
    EXPECT_FALSE(RvcInference::run(*s, in.data(), out.data()));
    EXPECT_EQ(out[0], 7.0f);
    EXPECT_EQ(s->profile[kRvcVoiced] + s->profile[kRvcSilent], 0u);
}

TEST(RvcInferenceRun, FeedsTheGeneratorPitchLengthSpeakerAndNoise) {
    for (const float semitones : {0.0f, 12.0f}) {
        auto s = rvcState("generator_echo.onnx");
        s->semitones = semitones;
        std::vector<float> in = rvcTone(0.3f), out(kRvcChunk);
        // The generated buffer shows the last chunk only. The three chunks before it fill the
        // whole context with tone, so the pitch is measured on a steady signal.
        ASSERT_TRUE(runChunks(*s, in, out, 4));
        // A whole chunk after the first: 3200 samples at 16 kHz, C 35, F 70.
        const std::uint32_t f = 70;
        // Layout of an echo for F frames: F pitch values in Hz, F coarse pitches, p_len, sid, then
        // 192 x F noise values, 194 F + 2 floats in all.
        const float* g = s->generated.data();
        const float expected = 200.0f * (semitones == 0.0f ? 1.0f : 2.0f);
        std::vector<float> pitchf(g, g + f);
        std::sort(pitchf.begin(), pitchf.end());
        // The median of the frames is used so that a few stray estimates do not matter. Twelve
        // semitones double 200 Hz to 400 Hz, where 2% allows an error of 8 Hz.
        EXPECT_NEAR(pitchf[f / 2], expected, expected * 0.02f) << semitones;
        EXPECT_EQ(g[f + f / 2], static_cast<float>(rvcCoarsePitch(pitchf[f / 2]))) << semitones;
        EXPECT_EQ(g[2 * f], static_cast<float>(f));      // p_len
        EXPECT_EQ(g[2 * f + 1], 0.0f);                     // sid
        EXPECT_EQ(s->profile[kRvcVoiced], 4u);
    }
}

TEST(RvcInferenceRun, NoiseIsChannelMajorFromTheSeedAndContinues) {
    auto s = rvcState("generator_echo.onnx");
    std::vector<float> in = rvcTone(0.3f), out(kRvcChunk);
    // First chunk: R 3154 -> N 3136, C 34, F 68; its 192 x 68 noise values come first.
    std::uint64_t x = 0x1234567800000001ull;
    // A second implementation of the noise: four xorshift steps for each value, every state read
    // as a signed 64-bit integer. The state x is captured by reference, so successive calls walk
    // one stream.
    auto draw = [&] {
        float v[4];
        for (float& value : v) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            value = static_cast<float>(static_cast<std::int64_t>(x));
        }
        // The grouping of the sum matters, since float addition is not associative and the values
        // are compared exactly. One uniform 64-bit integer has a deviation of 2^64 / sqrt(12),
        // about 5.33e18; four summed give about 1.065e19, and the factor brings that to 0.66.
        return ((v[3] + v[2]) + (v[0] + v[1])) * 6.1973e-20f;
    };
    std::vector<float> firstChunk, secondChunk;
    std::thread([&] {
        ASSERT_TRUE(RvcInference::run(*s, in.data(), out.data()));
        // Skips the 68 pitches, 68 coarse pitches, p_len and sid that precede the noise. It is
        // copied now because the next run overwrites the buffer.
        firstChunk.assign(s->generated.begin() + 2 * 68 + 2, s->generated.begin() + 2 * 68 + 2 + 192 * 68);
        ASSERT_TRUE(RvcInference::run(*s, in.data(), out.data()));
        secondChunk.assign(s->generated.begin() + 2 * 70 + 2, s->generated.begin() + 2 * 70 + 2 + 10);
    }).join();
    double sum = 0.0, squares = 0.0;
    for (std::size_t i = 0; i < firstChunk.size(); ++i) {
        // The expected value takes the same trip through half precision as the noise did; the
        // unrounded float would miss the exact comparison.
        const float expected = halfToFloat(floatToHalf(draw()));
        ASSERT_EQ(firstChunk[i], expected) << i;
        sum += static_cast<double>(firstChunk[i]);
        squares += static_cast<double>(firstChunk[i]) * static_cast<double>(firstChunk[i]);
    }
    const double n = static_cast<double>(firstChunk.size());
    EXPECT_NEAR(std::sqrt(squares / n - (sum / n) * (sum / n)), 0.66, 0.03);
    // x has advanced by exactly 192 x 68 draws here, so a match shows that the second chunk
    // continues the stream and neither reseeds nor skips.
    for (std::size_t i = 0; i < secondChunk.size(); ++i) EXPECT_EQ(secondChunk[i], halfToFloat(floatToHalf(draw()))) << i;
}

TEST(RvcInferenceRun, BothDialectsAndAnyDeclarationOrderAreFedAlike) {
    std::vector<float> reference;
    for (const char* model : {"generator_echo.onnx", "generator_echo_dialect.onnx", "generator_echo_shuffled.onnx"}) {
        auto s = rvcState(model);
        std::vector<float> in = rvcTone(0.3f), out(kRvcChunk);
        // Each model gets a fresh thread, so all three start from the same noise seed; otherwise
        // the echoes would differ in their noise part. The second chunk is a whole one, which
        // gives the 70 frames used below.
        ASSERT_TRUE(runChunks(*s, in, out, 2)) << model;
        std::vector<float> echoed(s->generated.begin(), s->generated.begin() + 194 * 70 + 2);
        if (reference.empty())
            reference = echoed;
        else
            EXPECT_EQ(echoed, reference) << model;
    }
}

TEST(RvcInferenceRun, AGeneratorWithoutASpeakerInputNamesWhatItHas) {
    auto s = rvcState("generator_no_sid.onnx");
    std::vector<float> in = rvcTone(0.3f), out(kRvcChunk);
    ::testing::internal::CaptureStdout();
    const bool ok = RvcInference::run(*s, in.data(), out.data());
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    EXPECT_NE(log.find("[RvcInference] generator is missing a required input name (feats/p_len/pitch/pitchf/sid). "
                       "Available: feats p_len pitch pitchf rnd \n"),
              std::string::npos)
        << log;
    // The input names are checked before the chunk is counted, so the refusal shows in neither
    // counter.
    EXPECT_EQ(s->profile[kRvcVoiced] + s->profile[kRvcSilent], 0u);
}

// A converter that yields a chosen number of samples: a ramp at 16 kHz going in, and on the
// way out a copy of what it was handed, which it counts.
class ScriptedResampler final : public Resampler {
public:
    explicit ScriptedResampler(std::uint32_t yields) : yields_(yields) {}
    std::uint32_t process(const float* in, std::uint32_t inFrames, float* out, std::uint32_t outCapacity) override {
        handed = inFrames;
        const std::uint32_t n = std::min(yields_ != 0 ? yields_ : inFrames, outCapacity);
        // The ramp gives each sample its own value, so a context sample tells which input position
        // it came from. It runs from 0.1 to under 0.2, clear of the 0.5 that marks old context.
        for (std::uint32_t i = 0; i < n; ++i) out[i] = yields_ != 0 ? 0.1f + static_cast<float>(i) * 1e-5f : in[i];
        return n;
    }
    // Covers the larger of what is asked for and what is scripted, so a buffer of this size does
    // not make process cut the scripted count short.
    std::uint32_t maxOutputFrames(std::uint32_t n) const override { return std::max(n, yields_) + 64; }
    std::uint32_t handed = 0;

private:
    std::uint32_t yields_;  // 0: as many as it was handed
};

TEST(RvcInferenceRun, WholeContentFramesSetTheChunkArithmetic) {
    // R: what the converter to 16 kHz yields. N: whole 20 ms frames of it; F = 2 (N/320 + 25)
    // generator frames ("p_len" of the echo model); F x 400 - 20000 generator samples go out.
    struct Row {
        // For r = 3199, nine whole frames fit, so n is 2880 and 319 samples are dropped; 9 + 25
        // context frames, doubled, give f = 68, and 68 x 400 - 20000 = 7200. The 20000 is the
        // share of the 25 context frames: 25 x 2 x 400.
        std::uint32_t r, n, f, handedOut;
    };
    for (const Row row : {Row{3200, 3200, 70, 8000}, Row{3199, 2880, 68, 7200}, Row{9600, 9600, 110, 24000}}) {
        auto s = rvcState("generator_echo.onnx");
        s->resamplerIn = std::make_unique<ScriptedResampler>(row.r);
        // The state owns the converter; the raw pointer is kept to read its count after the run
        // and is valid as long as s is.
        auto* out40 = new ScriptedResampler(0);
        s->resamplerOut.reset(out40);
        s->context.assign(8000, 0.5f);
        std::vector<float> in = rvcTone(0.3f), out(kRvcChunk);
        ASSERT_TRUE(RvcInference::run(*s, in.data(), out.data())) << row.r;
        EXPECT_EQ(s->generated[2 * row.f], static_cast<float>(row.f)) << row.r;
        EXPECT_EQ(out40->handed, row.handedOut) << row.r;
        // The context keeps the last 8000 samples of old context and N new ones.
        ASSERT_EQ(s->context.size(), 8000u);
        const std::uint32_t fresh = std::min(row.n, 8000u);
        // When more than 8000 samples are new, only their end survives: for n = 9600 the context
        // starts at ramp position 1600, with the value 0.116.
        const std::uint32_t firstNew = row.n - fresh;
        for (std::uint32_t i = 0; i < fresh; ++i) {
            ASSERT_FLOAT_EQ(s->context[8000 - fresh + i], 0.1f + static_cast<float>(firstNew + i) * 1e-5f) << row.r << " " << i;
        }
        // With 8000 fresh samples no old one is left, and the unsigned index below would wrap.
        if (fresh < 8000) {
            EXPECT_EQ(s->context[8000 - fresh - 1], 0.5f) << row.r;
        }
        EXPECT_EQ(s->profile[kRvcVoiced], 1u) << row.r;
    }
    // Under one whole frame: silence, and neither the context nor the generator is touched.
    auto s = rvcState("generator_echo.onnx");
    // One sample short of a 320-sample frame. The run still succeeds, as a silent chunk.
    s->resamplerIn = std::make_unique<ScriptedResampler>(319);
    s->context.assign(8000, 0.5f);
    std::vector<float> in = rvcTone(0.3f), out(kRvcChunk, 1.0f);
    ASSERT_TRUE(RvcInference::run(*s, in.data(), out.data()));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
    EXPECT_TRUE(std::all_of(s->context.begin(), s->context.end(), [](float v) { return v == 0.5f; }));
    EXPECT_TRUE(s->generated.empty());
    EXPECT_EQ(s->profile[kRvcSilent], 1u);
}

TEST(RvcInferenceRun, TheSilenceGateWritesZerosAndStillMovesTheContext) {
    for (const float amplitude : {0.005f, std::numeric_limits<float>::quiet_NaN()}) {
        auto s = rvcState("generator_envelope.onnx");
        std::vector<float> in = rvcTone(0.005f), out(kRvcChunk, 1.0f);
        // NaN input has to take the silent path too, or it would reach the models and the output.
        if (std::isnan(amplitude)) in.assign(kRvcChunk, amplitude);
        ASSERT_TRUE(RvcInference::run(*s, in.data(), out.data()));
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
        EXPECT_EQ(s->profile[kRvcSilent], 1u);
        EXPECT_EQ(s->profile[kRvcVoiced], 0u);
        ASSERT_EQ(s->context.size(), 8000u);
        // 3136 new samples (the fresh converter's short first call) end the context.
        const auto tailNonZero = std::count_if(s->context.end() - 3136, s->context.end(), [](float v) { return v != 0.0f; });
        // The count leaves room for the samples where the tone crosses zero. NaN differs from
        // zero, so the NaN case counts as non-zero as well.
        EXPECT_GT(tailNonZero, 2800) << amplitude;
        EXPECT_TRUE(std::all_of(s->context.begin(), s->context.end() - 3136, [](float v) { return v == 0.0f; }));
    }
}

TEST(RvcInferenceRun, ARunThatOverflowsTheGeneratorBufferFails) {
    auto s = rvcState("generator_overflow.onnx");
    std::vector<float> in = rvcTone(0.3f), out(kRvcChunk);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(RvcInference::run(*s, in.data(), out.data()));
    ::testing::internal::GetCapturedStderr();
    // Only a completed conversion counts as voiced.
    EXPECT_EQ(s->profile[kRvcVoiced], 0u);
}

TEST(RvcInferenceRun, OutputStaysWithinBoundsAndFormantIsClamped) {
    for (const float formant : {0.0f, 20.0f}) {
        auto s = rvcState("generator_envelope.onnx");
        s->formant = formant;
        std::vector<float> in = rvcTone(0.99f), out(kRvcChunk);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(RvcInference::run(*s, in.data(), out.data()));
            // A NaN in the output fails this check too, since comparisons with NaN are false.
            for (float v : out) ASSERT_LE(std::fabs(v), 0.98f);
        }
        // 20 semitones are held to 12, and 0 must come through unchanged.
        EXPECT_EQ(s->formantShifter.shiftSemitones, formant == 0.0f ? 0.0f : 12.0f);
    }
}

TEST(RvcInferenceRun, RetrievalNeedsAnIndexOfTheFeatureWidth) {
    // alpha 0, no index, an empty index and a 256-wide index all give the ContentVec features.
    struct Row {
        const char* index;
        float alpha;
    };
    std::vector<float> reference;
    for (const Row r : {Row{nullptr, 0.5f}, Row{"ivf16_d768.index", 0.0f}, Row{"ivf1_empty.index", 0.5f},
                        Row{"ivf8_d256.index", 0.5f}}) {
        auto s = rvcState("generator_envelope.onnx");
        s->alpha = r.alpha;
        s->protect = 0.0f;
        if (r.index) {
            s->index = std::make_unique<FaissIvfFlat>();
            test::SimWorld world;  // the reader takes drive paths
            const std::string placed = test::placeRvcFile(world, r.index, "x.index");
            // Loading the empty index may fail or succeed; either way the index object stays in
            // the state, and the run must ignore it.
            ASSERT_TRUE(s->index->load(platform::widen(placed).c_str()) || std::string(r.index) == "ivf1_empty.index")
                << r.index;
        }
        std::vector<float> in = rvcTone(0.3f), out(kRvcChunk);
        ASSERT_TRUE(runChunks(*s, in, out, 2));
        std::vector<float> features(s->features.begin(), s->features.begin() + 70 * 768);
        // features0 holds the features as they were before retrieval, so equality means that
        // nothing was mixed in. 70 frames of 768 values make up a whole chunk.
        EXPECT_EQ(features, std::vector<float>(s->features0.begin(), s->features0.begin() + 70 * 768)) << (r.index ? r.index : "none");
        if (reference.empty()) reference = features;
        EXPECT_EQ(features, reference);
    }
    auto s = rvcState("generator_envelope.onnx");
    test::SimWorld world;
    s->index = std::make_unique<FaissIvfFlat>();
    ASSERT_TRUE(s->index->load(platform::widen(test::placeRvcFile(world, "ivf16_d768.index", "x.index")).c_str()));
    std::vector<float> in = rvcTone(0.3f), out(kRvcChunk);
    ASSERT_TRUE(runChunks(*s, in, out, 2));
    // The counterpart of the loop: a 768-wide index with alpha left at its default must change the
    // features, or the equalities above would prove nothing.
    EXPECT_NE(std::vector<float>(s->features.begin(), s->features.begin() + 70 * 768), reference);
}

}  // namespace
}  // namespace kova
