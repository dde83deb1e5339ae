/*
 * Checks a loudness meter in three ways: against fixed expected levels, against a reference
 * calculation on the same samples, and against a second meter that takes another path. Most tests
 * build tones from segments of duration and peak level, feed them interleaved in short periods and
 * compare the published reading within a tolerance. The stereo and paired-feed tests instead
 * demand readings that match byte for byte. The remaining tests cover silence, deferred reset,
 * channel weights, the hour-long window, concurrent reading and allocation. Readings bottom out at
 * -120, and time advances in whole blocks of 4800 frames, 0.1 s at 48 kHz.
 */
#include "engine/core/dsp/loudness_meter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/realtime_probe.h"
#include "engine/core/dsp/tests/loudness_signals.h"

namespace kova {
namespace {

using test::ToneSegment;

// Channel masks have one bit per channel, with bit 0 for the first, so this one puts the tone on
// both.
constexpr std::uint32_t kStereo = 0b11;
// Ten periods fill one 4800-frame block, so a reading changes its time only at every tenth feed.
constexpr std::uint32_t kPeriod = 480;

// Feeds like the render thread: 10 ms periods.
void feedInPeriods(LoudnessMeter& meter, const std::vector<float>& samples, std::uint32_t channels) {
    const std::size_t frames = samples.size() / channels;
    for (std::size_t f = 0; f < frames; f += kPeriod) {
        // The last period takes what is left: 1000 frames go in as 480, 480 and 40.
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kPeriod, frames - f));
        meter.feed(samples.data() + f * channels, n);
    }
}

// Uses a new meter for each signal, so no filter state, peak or block count carries over from
// another measurement.
LoudnessReading measure(const std::vector<float>& samples, std::uint32_t channels) {
    LoudnessMeter meter;
    meter.configure(channels);
    feedInPeriods(meter, samples, channels);
    return meter.read();
}

// ---- Integrated, momentary and short-term loudness --------------------------------------

struct IntegratedCase {
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores
    // and must be unique within the suite.
    const char* name;
    std::vector<ToneSegment> segments;
    std::uint32_t channels;
    std::uint32_t active;
    // Indexed by channel, so a list that is not empty needs an entry for each one, silent channels
    // included.
    std::vector<double> channelGainsDb;  // per-channel level offset, empty for none
    double frequency;
    // For a tone near 1 kHz on both stereo channels this equals the peak level: a sine's mean
    // square lies 3 dB below its peak, and summing two equal channels adds those 3 dB again. One
    // channel alone reads 3 dB lower.
    double integrated;
    bool steady;  // a constant tone: momentary and short-term read the same
};

// Builds the interleaved signal of a case. Without gains one call renders it whole; with gains
// each channel is rendered as a mono signal at its own level and the results are then interleaved.
std::vector<float> signalFor(const IntegratedCase& c) {
    if (c.channelGainsDb.empty()) return test::toneSequence(c.segments, c.channels, c.active, c.frequency);
    std::vector<float> samples(0);
    std::vector<std::vector<float>> perChannel;
    for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
        std::vector<ToneSegment> shifted = c.segments;
        // Shifts a copy of the segments, so each channel starts again from the levels of the case:
        // -28 with a gain of 3.5 becomes -24.5.
        for (ToneSegment& s : shifted) s.peakDbfs += c.channelGainsDb[ch];
        // A channel outside the mask is rendered too, with an empty mask, so that it has as many
        // frames as the others. The interleaving below takes its frame count from the first
        // channel alone.
        perChannel.push_back(test::toneSequence(shifted, 1, ((c.active >> ch) & 1u) ? 1u : 0u, c.frequency));
    }
    if (perChannel.empty()) return samples;
    const std::size_t frames = perChannel[0].size();
    samples.resize(frames * c.channels);
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::uint32_t ch = 0; ch < c.channels; ++ch) samples[f * c.channels + ch] = perChannel[ch][f];
    }
    return samples;
}

class LoudnessMeterIntegrated : public testing::TestWithParam<IntegratedCase> {};

// Compares the integrated value twice, with the number written in the case and with the reference
// calculation. An error shared by the meter and the reference would still miss the written number.
TEST_P(LoudnessMeterIntegrated, MatchesTheReferenceLevel) {
    const IntegratedCase& c = GetParam();
    const std::vector<float> samples = signalFor(c);
    const LoudnessReading reading = measure(samples, c.channels);
    const test::ReferenceReading reference = test::referenceLoudness(samples, c.channels);

    EXPECT_NEAR(reading.integrated, c.integrated, 0.1);
    EXPECT_NEAR(reading.integrated, reference.integrated, 0.1);
    // Momentary and short-term cover just the last 0.4 s and 3 s. In a programme whose level
    // changes they follow its end, not its average, so they are compared for constant tones alone.
    if (c.steady) {
        EXPECT_NEAR(reading.momentary, c.integrated, 0.1);
        EXPECT_NEAR(reading.shortTerm, c.integrated, 0.1);
        EXPECT_NEAR(reading.momentary, reference.momentary, 0.1);
        EXPECT_NEAR(reading.shortTerm, reference.shortTerm, 0.1);
    }
    double seconds = 0.0;
    for (const ToneSegment& s : c.segments) seconds += s.seconds;
    // The meter counts finished blocks, so the expected time is rounded down to a tenth. The 1e-9
    // keeps a sum such as 20 + 20.1 + 20 from falling to 60.0 when it comes out a hair under 60.1.
    EXPECT_NEAR(reading.seconds, std::floor(seconds * 10.0 + 1e-9) / 10.0, 1e-4);
}

// As a peak level this is an amplitude of 10^-15, far below the absolute gate at -70, so such
// stretches add time but do not pull the integrated value down.
const double kSilent = -300.0;

// Case 3 shows the relative gate. 60 s at -23 and 20 s at -36 average about -24.2, which puts the
// gate 10 dB lower at about -34.2; the -36 parts drop out and -23 remains. In case 4 the absolute
// gate removes the -72 parts first. Case 5 stays above both gates, so it is a plain energy mean:
// (40 x 10^-2.6 + 20.1 x 10^-2) / 60.1 is about 0.00502, or -23.
INSTANTIATE_TEST_SUITE_P(
    LoudnessMeterTech3341, LoudnessMeterIntegrated,
    testing::Values(
        IntegratedCase{"Sine997AtPeak0_1", {{20.0, -20.0}}, 2, kStereo, {}, 997.0, -20.0, true},
        IntegratedCase{"Case1Minus23", {{20.0, -23.0}}, 2, kStereo, {}, 1000.0, -23.0, true},
        IntegratedCase{"Case2Minus33", {{20.0, -33.0}}, 2, kStereo, {}, 1000.0, -33.0, true},
        IntegratedCase{"Case3RelativeGate", {{10.0, -36.0}, {60.0, -23.0}, {10.0, -36.0}}, 2, kStereo, {}, 1000.0,
                       -23.0, false},
        IntegratedCase{"Case4AbsoluteAndRelativeGate",
                       {{10.0, -72.0}, {10.0, -36.0}, {60.0, -23.0}, {10.0, -36.0}, {10.0, -72.0}}, 2, kStereo, {},
                       1000.0, -23.0, false},
        IntegratedCase{"Case5Steps", {{20.0, -26.0}, {20.1, -20.0}, {20.0, -26.0}}, 2, kStereo, {}, 1000.0, -23.0,
                       false},
        // Five full-range channels in the six-channel order, L R C at -28 and the surrounds
        // at -24.5 dBFS weighing +1.5 dB: -23 + 10 log10((3 x 10^-0.5 + 2 x 1.41 x 10^-0.15) / 2).
        IntegratedCase{"FiveChannels", {{20.0, -28.0}}, 6, 0b110111, {0.0, 0.0, 0.0, 0.0, 3.5, 3.5}, 1000.0,
                       -21.32, true},
        IntegratedCase{"MonoMinus23", {{20.0, -23.0}}, 1, 0b1, {}, 1000.0, -26.0, true},
        IntegratedCase{"SilenceAroundTone", {{5.0, kSilent}, {20.0, -23.0}, {5.0, kSilent}}, 2, kStereo, {}, 1000.0,
                       -23.0, false}),
    [](const testing::TestParamInfo<IntegratedCase>& param) { return std::string(param.param.name); });

// Tech 3341 case 9: 1.34 s at -20 dBFS and 1.66 s at -30 dBFS repeating; every 3 s window
// holds the same energy, so short-term reads -23 throughout once 3 s are in.
TEST(LoudnessMeterShortTerm, PeriodicBurstsReadConstant) {
    // One cycle of 3 s has a mean energy of (1.34 x 0.01 + 1.66 x 0.001) / 3, about 0.00502, which
    // is -23 dB. Five cycles make 15 s.
    std::vector<ToneSegment> segments;
    for (int i = 0; i < 5; ++i) {
        segments.push_back({1.34, -20.0});
        segments.push_back({1.66, -30.0});
    }
    const std::vector<float> samples = test::toneSequence(segments, 2, kStereo);
    LoudnessMeter meter;
    const std::size_t frames = samples.size() / 2;
    int checked = 0;
    for (std::size_t f = 0; f < frames; f += kPeriod) {
        // Feeding a full period each time relies on the signal being a multiple of 480 frames:
        // 720000 frames are exactly 1500 periods.
        meter.feed(samples.data() + f * 2, kPeriod);
        const LoudnessReading reading = meter.read();
        if (reading.seconds >= 3.0f) {
            ++checked;
            ASSERT_NEAR(reading.shortTerm, -23.0, 0.1) << "at " << reading.seconds << " s";
        }
    }
    // Makes sure that the comparison really ran. Of the 1500 periods about 1200 come after the
    // first 3 s.
    EXPECT_GT(checked, 1000);
}

// The first integrated value needs one complete window of 400 ms, which is four blocks or 40
// periods. Until then the reading has to be exactly the floor, not an estimate from a part of the
// window.
TEST(LoudnessMeterMomentary, ReadsAfterFourHundredMilliseconds) {
    LoudnessMeter meter;
    const std::vector<float> samples = test::toneSequence({{0.5, -20.0}}, 2, kStereo, 997.0);
    for (std::size_t f = 0; f < samples.size() / 2; f += kPeriod) {
        // Reading after every period also covers the reads in the middle of a block, where the
        // values of the last finished block must still stand.
        meter.feed(samples.data() + f * 2, kPeriod);
        const LoudnessReading reading = meter.read();
        if (reading.seconds < 0.4f) {
            EXPECT_EQ(reading.integrated, -120.0f);  // no full momentary window yet
        } else {
            EXPECT_NEAR(reading.momentary, -20.0, 0.1);
            EXPECT_NEAR(reading.integrated, -20.0, 0.1);
        }
    }
}

// ---- Loudness range -------------------------------------------------------------------

struct RangeCase {
    const char* name;
    std::vector<ToneSegment> segments;
    // Expected spread in dB between the quiet and the loud parts of the programme, after gating.
    double range;
};

class LoudnessMeterRange : public testing::TestWithParam<RangeCase> {};

// The range is the distance between a low and a high percentile of the gated short-term values. A
// programme with two long levels therefore reads their difference, and the short passages where a
// window spans both levels stay within the tolerance of 1.
TEST_P(LoudnessMeterRange, MatchesTheReferenceRange) {
    const RangeCase& c = GetParam();
    const std::vector<float> samples = test::toneSequence(c.segments, 2, kStereo);
    const LoudnessReading reading = measure(samples, 2);
    const test::ReferenceReading reference = test::referenceLoudness(samples, 2);
    EXPECT_NEAR(reading.loudnessRange, c.range, 1.0);
    EXPECT_NEAR(reading.loudnessRange, reference.loudnessRange, 1.0);
}

// Case 4 depends on the relative gate of the range, which lies 20 dB below the mean. The five
// parts average about -26.7, so the gate is near -46.7: the -50 parts drop out and -35 to -20
// leaves 15. In case 3 the mean is about -23 and the gate about -43, so the -40 part stays and the
// full 20 counts.
INSTANTIATE_TEST_SUITE_P(
    LoudnessMeterTech3342, LoudnessMeterRange,
    testing::Values(RangeCase{"Case1", {{20.0, -20.0}, {20.0, -30.0}}, 10.0},
                    RangeCase{"Case2", {{20.0, -20.0}, {20.0, -15.0}}, 5.0},
                    RangeCase{"Case3", {{20.0, -40.0}, {20.0, -20.0}}, 20.0},
                    RangeCase{"Case4", {{20.0, -50.0}, {20.0, -35.0}, {20.0, -20.0}, {20.0, -35.0}, {20.0, -50.0}},
                              15.0},
                    // Few short-term values.
                    RangeCase{"ShortProgramme", {{5.0, -20.0}, {5.0, -30.0}}, 10.0},
                    RangeCase{"ConstantTone", {{20.0, -23.0}}, 0.0}),
    [](const testing::TestParamInfo<RangeCase>& param) { return std::string(param.param.name); });

// Two seconds never fill a 3 s short-term window, so there is no value to take a range from. The
// result must be exactly 0 in spite of the step of 20 dB.
TEST(LoudnessMeterRangeEdges, BelowThreeSecondsThereIsNoRange) {
    const std::vector<float> samples = test::toneSequence({{1.0, -20.0}, {1.0, -40.0}}, 2, kStereo);
    EXPECT_EQ(measure(samples, 2).loudnessRange, 0.0f);
}

// ---- True peak ----------------------------------------------------------------------

struct PeakCase {
    const char* name;
    double frequency;
    double phaseDegrees;
    // Amplitude of the continuous sine, not of its largest sample; -6.0206 is an amplitude of one
    // half.
    double peakDbfs;
    double truePeakDb;
};

class LoudnessMeterTruePeak : public testing::TestWithParam<PeakCase> {};

// The accepted band is wider below than above, +0.2 and -0.4 dB. An interpolator looks at a finite
// number of points between samples and can step over the crest, which makes the reading a little
// low.
TEST_P(LoudnessMeterTruePeak, FindsThePeakBetweenSamples) {
    const PeakCase& c = GetParam();
    const std::vector<float> samples = test::toneSequence({{1.0, c.peakDbfs}}, 2, kStereo, c.frequency, c.phaseDegrees);
    const LoudnessReading reading = measure(samples, 2);
    const test::ReferenceReading reference = test::referenceLoudness(samples, 2);
    EXPECT_LE(reading.truePeak, c.truePeakDb + 0.2);
    EXPECT_GE(reading.truePeak, c.truePeakDb - 0.4);
    EXPECT_LE(reading.truePeak, reference.truePeakDb + 0.2);
    EXPECT_GE(reading.truePeak, reference.truePeakDb - 0.4);

    // The true peak may not fall below the largest sample by more than the same 0.4 dB. All
    // channels are searched together because the meter reports one peak for the programme.
    float samplePeak = 0.0f;
    for (float s : samples) samplePeak = std::max(samplePeak, std::fabs(s));
    EXPECT_GE(reading.truePeak, 20.0f * std::log10(samplePeak) - 0.4f);
}

// 12 kHz at 48 kHz: four samples a cycle, so the phase decides how far the sample peak
// falls below the true peak (up to 3 dB at 45 degrees).
INSTANTIATE_TEST_SUITE_P(LoudnessMeterTech3341, LoudnessMeterTruePeak,
                         testing::Values(PeakCase{"Case15Phase0", 12000.0, 0.0, -6.0206, -6.0},
                                         PeakCase{"Case16Phase45", 12000.0, 45.0, -6.0206, -6.0},
                                         PeakCase{"Case17Phase60", 12000.0, 60.0, -6.0206, -6.0},
                                         PeakCase{"Case18Phase67_5", 12000.0, 67.5, -6.0206, -6.0},
                                         PeakCase{"Case19Phase88_2", 12000.0, 88.2, -6.0206, -6.0},
                                         PeakCase{"FullScalePhase45", 12000.0, 45.0, 0.0, 0.0},
                                         PeakCase{"Sine997", 997.0, 0.0, -20.0, -20.0},
                                         PeakCase{"Sine19k", 19000.0, 30.0, -3.0, -3.0}),
                         [](const testing::TestParamInfo<PeakCase>& param) { return std::string(param.param.name); });

TEST(LoudnessMeterTruePeakEdges, InterSamplePeakExceedsSamplePeak) {
    // Samples at +-0.7071 of a 1.0 sine: 3 dB of peak the samples never show.
    const std::vector<float> samples = test::toneSequence({{0.5, 0.0}}, 2, kStereo, 12000.0, 45.0);
    const LoudnessReading reading = measure(samples, 2);
    EXPECT_GT(reading.truePeak, -0.4f);
    // 20 log10(0.7072) is about -3.01, so the reading must be above -0.51. A meter that looked at
    // the samples alone would stay near -3.
    EXPECT_GT(reading.truePeak, 20.0f * std::log10(0.7072f) + 2.5f);
}

// The three values sit in frame 5, left and right, and in frame 250, left. They have to be
// replaced before the filter, since a NaN that entered a recursive filter would stay in its state
// and spoil each later block. The block still counts as 0.1 s of time.
TEST(LoudnessMeterTruePeakEdges, NonFiniteSamplesCountAsSilence) {
    LoudnessMeter meter;
    std::vector<float> block(2 * 4800, 0.0f);
    block[10] = std::numeric_limits<float>::quiet_NaN();
    block[11] = std::numeric_limits<float>::infinity();
    block[500] = -std::numeric_limits<float>::infinity();
    meter.feed(block.data(), 4800);
    const LoudnessReading reading = meter.read();
    EXPECT_EQ(reading.truePeak, -120.0f);
    EXPECT_EQ(reading.momentary, -120.0f);
    EXPECT_NEAR(reading.seconds, 0.1f, 1e-6f);
}

// ---- Silence, reset and channels ------------------------------------------------------

TEST(LoudnessMeterSilence, ReadsFloorAndCountsTime) {
    // Runs the same checks for explicit zeros and for feedSilence, which has no samples to look at
    // but must publish the same readings. Thirty blocks are 3 s, so the momentary window fills at
    // block 4 and the short-term window at block 30, and both must stay on the floor.
    std::vector<float> zeros(2 * 4800, 0.0f);
    for (int viaFeed = 0; viaFeed < 2; ++viaFeed) {
        SCOPED_TRACE(viaFeed ? "feed of zeros" : "feedSilence");
        LoudnessMeter meter;
        for (int block = 1; block <= 30; ++block) {
            if (viaFeed) {
                meter.feed(zeros.data(), 4800);
            } else {
                meter.feedSilence(4800);
            }
            const LoudnessReading r = meter.read();
            EXPECT_EQ(r.momentary, -120.0f);
            EXPECT_EQ(r.shortTerm, -120.0f);
            EXPECT_EQ(r.integrated, -120.0f);
            EXPECT_EQ(r.loudnessRange, 0.0f);
            EXPECT_EQ(r.truePeak, -120.0f);
            EXPECT_NEAR(r.seconds, 0.1f * static_cast<float>(block), 1e-4f);
        }
    }
}

// Frames left over from one call have to count towards the next block. 4799 + 1 finish the first
// block; 14500 more finish three and leave 100 over. A null pointer or a frame count of zero
// changes nothing. The last 4700 frames complete the 100 left over, which shows that feedSilence
// and feed share one block position.
TEST(LoudnessMeterSilence, PartialBlocksAddUp) {
    LoudnessMeter meter;
    meter.feedSilence(4799);
    EXPECT_EQ(meter.read().seconds, 0.0f);
    meter.feedSilence(1);
    EXPECT_NEAR(meter.read().seconds, 0.1f, 1e-6f);
    meter.feedSilence(4800 * 3 + 100);
    EXPECT_NEAR(meter.read().seconds, 0.4f, 1e-6f);
    meter.feed(nullptr, 4800);
    std::vector<float> zeros(2 * 4800, 0.0f);
    meter.feed(zeros.data(), 0);
    EXPECT_NEAR(meter.read().seconds, 0.4f, 1e-6f);
    meter.feed(zeros.data(), 4700);
    EXPECT_NEAR(meter.read().seconds, 0.5f, 1e-6f);
}

// A reset is carried out at the start of the next feed, before that feed's frames are counted. The
// time afterwards is therefore 0.1 s, neither 2.1 s nor 0. Both ways of feeding must honour the
// request.
TEST(LoudnessMeterReset, TakesEffectAtTheNextFeed) {
    const std::vector<float> tone = test::toneSequence({{2.0, -10.0}}, 2, kStereo);
    for (int viaSilence = 0; viaSilence < 2; ++viaSilence) {
        SCOPED_TRACE(viaSilence ? "feedSilence" : "feed");
        LoudnessMeter meter;
        feedInPeriods(meter, tone, 2);
        const LoudnessReading before = meter.read();
        EXPECT_NEAR(before.seconds, 2.0f, 1e-4f);
        EXPECT_NEAR(before.truePeak, -10.0f, 0.2f);

        meter.requestReset();
        const LoudnessReading pending = meter.read();  // only a flag until the render thread feeds
        EXPECT_EQ(pending.seconds, before.seconds);
        EXPECT_EQ(pending.truePeak, before.truePeak);

        std::vector<float> zeros(2 * 4800, 0.0f);
        if (viaSilence) {
            meter.feedSilence(4800);
        } else {
            meter.feed(zeros.data(), 4800);
        }
        const LoudnessReading after = meter.read();
        EXPECT_NEAR(after.seconds, 0.1f, 1e-6f);
        // The exact floor also requires the interpolator's history to be cleared. Otherwise the
        // last samples of the -10 dB tone would show up in the peak of the first silent block.
        EXPECT_EQ(after.truePeak, -120.0f);
        EXPECT_EQ(after.integrated, -120.0f);
    }
}

TEST(LoudnessMeterChannels, WeighsSurroundsAndIgnoresTheLowFrequencyChannel) {
    struct Case {
        std::uint32_t channels;
        std::uint32_t active;
        // A value below -100 marks a channel that must not count at all, and is checked as the
        // exact floor.
        double expected;  // relative to the same tone on channel 0 alone
    };
    // A weight of 1.41 on the energy is about 1.49 dB.
    const double surround = 10.0 * std::log10(1.41);
    // Each mask has a single bit. The fourth channel is left out with 4 or 6 channels, the fifth
    // to eighth carry the surround weight where listed, and with 10 channels the ninth and tenth
    // are not measured.
    const Case cases[] = {
        {1, 0b1, 0.0},           {3, 0b100, 0.0},          {4, 0b1000, -200.0},     {6, 0b1000, -200.0},
        {6, 0b10000, surround},  {6, 0b100000, surround},  {8, 0b10000000, surround},
        {10, 0b1000000000, -200.0}, {10, 0b100000000, -200.0}, {10, 0b10000000, surround}, {10, 0b1, 0.0},
    };
    const std::vector<float> mono = test::toneSequence({{2.0, -20.0}}, 1, 1);
    // Comparing with the same tone on one channel cancels whatever error both readings share, so
    // the tolerance can be as tight as 0.01.
    const float reference = measure(mono, 1).integrated;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, mask " << c.active);
        const LoudnessReading reading = measure(test::toneSequence({{2.0, -20.0}}, c.channels, c.active), c.channels);
        if (c.expected < -100.0) {
            EXPECT_EQ(reading.integrated, -120.0f);
        } else {
            EXPECT_NEAR(reading.integrated - reference, c.expected, 0.01);
        }
    }
}

TEST(LoudnessMeterChannels, ConfigureReportsMeasuredChannels) {
    LoudnessMeter meter;
    // A meter that was never configured expects stereo; the tests that skip configure rely on
    // this.
    EXPECT_EQ(meter.inputChannels(), 2u);
    // Each row holds the requested count, the input channels and the measured channels. A request
    // for 0 becomes 1. With 10 the input keeps its ten-channel interleaving although just eight
    // are measured.
    const std::uint32_t cases[][3] = {{0, 1, 1}, {1, 1, 1}, {2, 2, 2}, {6, 6, 6}, {8, 8, 8}, {10, 10, 8}};
    for (const auto& c : cases) {
        meter.configure(c[0]);
        EXPECT_EQ(meter.inputChannels(), c[1]);
        EXPECT_EQ(meter.measuredChannels(), c[2]);
    }
    meter.configure(6);
    EXPECT_EQ(meter.weight(3), 0.0);
    EXPECT_EQ(meter.weight(4), 1.41);
    meter.configure(2);
    // The weights follow the layout: the fourth one was 0 with six channels and must be back at 1
    // here.
    EXPECT_EQ(meter.weight(3), 1.0);
}

// ---- The hour-long window --------------------------------------------------------------

// 36001 blocks: the ring has dropped block 0 and the window must also leave out block 1,
// the oldest still in the ring. A loud block 1 would otherwise dominate.
TEST(LoudnessMeterWindow, AfterAnHourCoversTheLast35999Blocks) {
    LoudnessMeter meter;
    meter.configure(1);
    const std::vector<float> quiet = test::toneSequence({{0.1, -40.0}}, 1, 1);
    const std::vector<float> loud = test::toneSequence({{0.1, 0.0}}, 1, 1);
    const std::vector<float> zeros(4800, 0.0f);
    meter.feed(quiet.data(), 4800);  // block 0
    meter.feed(loud.data(), 4800);   // block 1
    meter.feed(zeros.data(), 4800);  // lets the filter ring out
    meter.feed(zeros.data(), 4800);
    // Silent blocks 4 to 35900 are below the absolute gate, so they move the window along without
    // changing the integrated value.
    for (std::uint64_t block = 4; block < 35901; ++block) meter.feedSilence(4800);
    std::vector<float> tail = test::toneSequence({{10.0, -40.0}}, 1, 1);
    feedInPeriods(meter, tail, 1);  // blocks 35901..36000

    // 36001 blocks have been fed, so the last 35999 are blocks 2 to 36000, and the tail alone
    // decides the reading.
    const LoudnessReading reading = meter.read();
    EXPECT_NEAR(reading.seconds, 3600.1f, 0.01f);
    EXPECT_NEAR(reading.integrated, -43.0, 0.1);  // mono: 3 dB below the stereo level

    // One block earlier the loud block was still in the window.
    LoudnessMeter earlier;
    earlier.configure(1);
    earlier.feed(quiet.data(), 4800);
    earlier.feed(loud.data(), 4800);
    earlier.feed(zeros.data(), 4800);
    earlier.feed(zeros.data(), 4800);
    for (std::uint64_t block = 4; block < 35900; ++block) earlier.feedSilence(4800);
    feedInPeriods(earlier, tail, 1);  // blocks 35900..35999
    EXPECT_GT(earlier.read().integrated, -25.0f);
}

// Thirty loud seconds, then silence until they have all left the window: the reading is
// that of a meter that only ever heard silence and the same quiet tail.
TEST(LoudnessMeterWindow, ProgrammeThatLeftTheWindowLeavesNoTrace) {
    const std::vector<float> tail = test::toneSequence({{10.0, -40.0}, {10.0, -30.0}}, 1, 1);
    // 36400 blocks are fed in total, so the window starts at block 401, past the last loud block,
    // 299.
    LoudnessMeter meter;
    meter.configure(1);
    feedInPeriods(meter, test::toneSequence({{30.0, -20.0}}, 1, 1), 1);  // blocks 0..299
    for (std::uint64_t block = 300; block < 36200; ++block) meter.feedSilence(4800);
    feedInPeriods(meter, tail, 1);  // blocks 36200..36399
    LoudnessMeter fresh;
    fresh.configure(1);
    // Some silence first gives the tail the same start as in the other meter: windows that begin
    // silent and a filter at rest.
    for (int block = 0; block < 100; ++block) fresh.feedSilence(4800);
    feedInPeriods(fresh, tail, 1);

    const LoudnessReading reading = meter.read();
    const LoudnessReading expected = fresh.read();
    // Any rest of the old programme left in the running sums or counts would separate the two
    // readings here.
    EXPECT_NEAR(reading.integrated, expected.integrated, 0.05);
    // The mean of 10^-4.3 and 10^-3.3 is about 2.76 x 10^-4, or -35.6 dB.
    EXPECT_NEAR(reading.integrated, -35.6, 0.1);  // mono: -43 and -33 for equal times
    EXPECT_NEAR(reading.loudnessRange, expected.loudnessRange, 0.05);
    // Two floor readings would also agree, so this shows that the range was really measured: -43
    // to -33 is about 10.
    EXPECT_GT(reading.loudnessRange, 9.0f);
}

// ---- Reading without locks -------------------------------------------------------------

TEST(LoudnessMeterRead, WriterHoldingTheSequenceGivesDefaultsWithTheTruePeak) {
    LoudnessMeter meter;
    const std::vector<float> tone = test::toneSequence({{1.0, -6.0}}, 2, kStereo);
    feedInPeriods(meter, tone, 2);
    const LoudnessReading stable = meter.read();
    ASSERT_NEAR(stable.integrated, -6.0, 0.1);

    // From here the data counts as being written. No other thread will finish that write, so read
    // has to give up and return defaults; one that waited would hang the test.
    meter.beginWriteForTesting();
    const LoudnessReading racing = meter.read();
    EXPECT_EQ(racing.momentary, -120.0f);
    EXPECT_EQ(racing.shortTerm, -120.0f);
    EXPECT_EQ(racing.integrated, -120.0f);
    EXPECT_EQ(racing.loudnessRange, 0.0f);
    EXPECT_EQ(racing.seconds, 0.0f);
    // The peak is still there, unlike the other fields, so a reader caught in a race does not see
    // it drop to the floor.
    EXPECT_EQ(racing.truePeak, stable.truePeak);
    meter.endWriteForTesting();

    const LoudnessReading again = meter.read();
    EXPECT_EQ(again.integrated, stable.integrated);
    EXPECT_EQ(again.seconds, stable.seconds);
}

// The reader polls without pause while this thread feeds. It looks for a mixture of two
// publications, which shows as time running backwards or as a loudness that does not belong to the
// time beside it. Failures are counted in an atomic and asserted on the main thread after the
// join.
TEST(LoudnessMeterRead, ReaderThreadSeesConsistentReadingsWhileTheWriterFeeds) {
    LoudnessMeter meter;
    const std::vector<float> tone = test::toneSequence({{1.0, -20.0}}, 2, kStereo, 997.0);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        float lastSeconds = 0.0f;
        while (!stop.load(std::memory_order_acquire)) {
            const LoudnessReading r = meter.read();
            reads.fetch_add(1, std::memory_order_relaxed);
            if (r.seconds == 0.0f && r.integrated == -120.0f) continue;  // raced: defaults
            // Skipped defaults leave lastSeconds alone, so the order is checked between successive
            // real readings.
            const bool ordered = r.seconds >= lastSeconds;
            // For example, 0.4 s together with an integrated value still at -120 would be taken
            // from two different publications.
            const bool plausible = r.seconds < 0.4f ? r.integrated == -120.0f
                                                    : std::fabs(r.integrated + 20.0f) < 0.15f &&
                                                          std::fabs(r.momentary + 20.0f) < 0.15f;
            if (!ordered || !plausible) bad.fetch_add(1, std::memory_order_relaxed);
            lastSeconds = r.seconds;
        }
    });
    while (reads.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
    // The reader has finished a first read by now, so it is known to be running when the feeding
    // starts.
    const std::size_t frames = tone.size() / 2;
    // The tone lasts one second with 997 whole cycles, so repeating it makes no jump in phase that
    // would disturb the level.
    for (int round = 0; round < 20; ++round) {
        for (std::size_t f = 0; f < frames; f += kPeriod) meter.feed(tone.data() + f * 2, kPeriod);
    }
    while (reads.load(std::memory_order_relaxed) < 100) std::this_thread::yield();
    // Stored with release to pair with the reader's acquire load; join then makes the counters
    // final.
    stop.store(true, std::memory_order_release);
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_NEAR(meter.read().seconds, 20.0f, 1e-3f);
}

// Configuring the meter and building the tone come before the probe starts, since both may
// allocate. Feeding, silence, a reset and a read then run under it with six channels, over enough
// frames to finish many blocks.
TEST(LoudnessMeterRealtime, FeedAndReadDoNotAllocate) {
    LoudnessMeter meter;
    meter.configure(6);
    const std::vector<float> tone = test::toneSequence({{5.0, -20.0}}, 6, 0b111111);
    test::RealtimeProbe probe;
    for (std::size_t f = 0; f < tone.size() / 6; f += kPeriod) {
        meter.feed(tone.data() + f * 6, kPeriod);
        meter.feedSilence(kPeriod);
    }
    meter.requestReset();
    for (int p = 0; p < 10; ++p) meter.feed(tone.data(), kPeriod);
    const LoudnessReading reading = meter.read();
    EXPECT_EQ(probe.stop().allocations, 0u);
    // The ten periods after the reset are 4800 frames, exactly one block, so the time must be back
    // above 0.
    EXPECT_GT(reading.seconds, 0.0f);
}

}  // namespace
}  // namespace kova

namespace kova {
namespace {

// Stereo takes a pass of its own; a third channel of silence sends the same two channels
// through the general one, whose readings it must give to the bit, over block boundaries,
// uneven feeds and samples that are not finite.
TEST(LoudnessMeterChannels, StereoReadsAsTheGeneralPathToTheBit) {
    LoudnessMeter stereo;
    LoudnessMeter general;
    general.configure(3);
    std::uint64_t phase = 0;
    // One round is 17312 frames, which is not a multiple of 4800, so the block boundaries fall at
    // other places within the feeds each round.
    const std::uint32_t feeds[] = {480, 7, 4800, 1, 1919, 480, 12, 13, 9600};
    for (int round = 0; round < 30; ++round) {
        for (std::uint32_t frames : feeds) {
            std::vector<float> two(2 * frames);
            std::vector<float> three(3 * frames, 0.0f);
            for (std::uint32_t f = 0; f < frames; ++f, ++phase) {
                const double t = static_cast<double>(phase) / 48000.0;
                float left = static_cast<float>(0.6 * std::sin(2.0 * M_PI * 997.0 * t) + 0.3 * std::sin(2.0 * M_PI * 61.0 * t));
                float right = static_cast<float>(0.9 * std::sin(2.0 * M_PI * 5003.0 * t + 1.0));
                if (phase % 7919 == 0) left = std::numeric_limits<float>::quiet_NaN();
                if (phase % 10007 == 0) right = std::numeric_limits<float>::infinity();
                // Comes after the infinity on purpose: at phase 0 both conditions hold and the
                // finite sample wins. With a step of 4801 it also moves one frame further along in
                // each block.
                if (phase % 4801 == 0) right = 1.0f;
                two[2 * f] = three[3 * f] = left;
                two[2 * f + 1] = three[3 * f + 1] = right;
            }
            stereo.feed(two.data(), frames);
            general.feed(three.data(), frames);
        }
        const LoudnessReading a = stereo.read();
        const LoudnessReading b = general.read();
        // Comparing bytes is stricter than comparing values, as it also tells +0 from -0.
        ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0)
            << "round " << round << ": " << a.momentary << " " << b.momentary << ", " << a.integrated << " "
            << b.integrated << ", " << a.truePeak << " " << b.truePeak;
    }
    // Two meters stuck at the floor would match as well, so the readings must also be those of a
    // loud signal.
    EXPECT_GT(stereo.read().truePeak, -1.0f);
    EXPECT_GT(stereo.read().integrated, -20.0f);
}

// The true peak is a running maximum: a reset before a feed makes that feed's own peak the
// reading, which stereo must give as the general path does, over feeds that end at every
// offset of its chunks. Without resets, each feed starts louder than any before and fades,
// so its peak is at its start, where the interpolator reads the previous feed's samples.
TEST(LoudnessMeterTruePeakEdges, StereoPeakOfEveryFeedMatchesTheGeneralPath) {
    LoudnessMeter stereo;
    LoudnessMeter general;
    general.configure(3);
    std::uint32_t seed = 12345;
    // A linear congruential generator that relies on unsigned wrap-around. Its upper 24 bits fit a
    // float exactly and are scaled to the range from -1 up to, but not including, 1. The fixed
    // seed makes each run identical.
    const auto noise = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / 16777216.0f * 2.0f - 1.0f;
    };
    // Includes the sizes just below, at and just above 12 and 256, as well as feeds of very few
    // frames.
    const std::uint32_t feeds[] = {1, 2, 3, 4, 5, 11, 12, 13, 255, 256, 257, 480, 511, 4096};
    float level = 0.002f;
    for (int round = 0; round < 4; ++round) {
        const bool reset = round >= 2;
        for (std::uint32_t frames : feeds) {
            // Without resets the level grows by a fifth with each feed, from 0.0024 to about 0.33
            // after 28 feeds, so it never reaches full scale. With resets each feed starts at full
            // level instead.
            const float start = reset ? 1.0f : (level *= 1.2f);
            std::vector<float> two(2 * frames);
            std::vector<float> three(3 * frames, 0.0f);
            for (std::uint32_t f = 0; f < frames; ++f) {
                // The louder channel changes every round.
                const float fade = start * (1.0f - 0.8f * static_cast<float>(f) / static_cast<float>(frames));
                // The two draws are separate statements, which fixes the order in which they take
                // numbers from the shared generator.
                const float loud = fade * noise();
                const float quiet = 0.5f * fade * noise();
                two[2 * f] = three[3 * f] = (round & 1) != 0 ? quiet : loud;
                two[2 * f + 1] = three[3 * f + 1] = (round & 1) != 0 ? loud : quiet;
            }
            if (reset) {
                stereo.requestReset();
                general.requestReset();
            }
            stereo.feed(two.data(), frames);
            general.feed(three.data(), frames);
            const float a = stereo.read().truePeak;
            const float b = general.read().truePeak;
            ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0)
                << "round " << round << ", feed of " << frames << " frames: " << a << " " << b;
            // Rules out agreement at the floor, even for a feed of a single frame right after a
            // reset.
            EXPECT_GT(a, -120.0f);
        }
    }
}

// Two meters fed as a pair read as if each had been fed alone, to the bit: when their blocks
// end at different frames (one was reset in between, or heard fewer frames before), over uneven
// feeds and samples that are not finite; a meter that cannot pair (not stereo) is fed alone.
struct PairCase {
    const char* name;
    std::uint32_t secondChannels;     // 2 pairs, 3 falls back to separate feeds
    std::uint32_t secondLeadFrames;   // frames the second meter hears alone first
    int resetSecondAtRound;           // -1: never
};

class LoudnessMeterPair : public testing::TestWithParam<PairCase> {};

// Four meters hear two programmes: one couple through feedPair, the other through separate feeds.
// Lead-in, reset and channel count are applied alike to both second meters, so a difference can
// come only from feeding as a pair.
TEST_P(LoudnessMeterPair, ReadsAsSeparateFeedsToTheBit) {
    const PairCase& c = GetParam();
    LoudnessMeter pairedFirst;
    LoudnessMeter pairedSecond;
    LoudnessMeter aloneFirst;
    LoudnessMeter aloneSecond;
    pairedSecond.configure(c.secondChannels);
    aloneSecond.configure(c.secondChannels);
    EXPECT_EQ(pairedFirst.pairsWith(pairedSecond), c.secondChannels == 2);
    // A pair needs two distinct meters, since one filter state and block position cannot take two
    // programmes at once.
    EXPECT_FALSE(pairedFirst.pairsWith(pairedFirst));
    const std::uint32_t ch = c.secondChannels;
    std::uint64_t phase = 0;
    // The phase is captured by reference and runs on over all calls, so the tones stay continuous
    // from feed to feed. Both buffers are cleared on each call, which keeps a third channel
    // silent.
    const auto fill = [&phase](std::vector<float>& two, std::vector<float>& other, std::uint32_t otherChannels,
                               std::uint32_t frames) {
        two.assign(2 * frames, 0.0f);
        other.assign(static_cast<std::size_t>(otherChannels) * frames, 0.0f);
        for (std::uint32_t f = 0; f < frames; ++f, ++phase) {
            const double t = static_cast<double>(phase) / 48000.0;
            float a = static_cast<float>(0.6 * std::sin(2.0 * M_PI * 997.0 * t) + 0.3 * std::sin(2.0 * M_PI * 61.0 * t));
            const float b = static_cast<float>(0.9 * std::sin(2.0 * M_PI * 5003.0 * t + 1.0));
            if (phase % 7919 == 0) a = std::numeric_limits<float>::quiet_NaN();
            two[2 * f] = a;
            two[2 * f + 1] = b;
            // The second meter hears another programme: louder on the right, an infinity now and then.
            other[static_cast<std::size_t>(f) * otherChannels] = 0.5f * b;
            // The order of the arguments to min matters. A comparison with NaN is false and min
            // then returns its first argument, so a NaN in the first programme reaches the second
            // meter as 1.0. The limit also applies to peaks of 1.2 x 0.9.
            other[static_cast<std::size_t>(f) * otherChannels + 1] =
                phase % 10007 == 0 ? std::numeric_limits<float>::infinity() : std::min(1.0f, 1.2f * a);
        }
    };
    std::vector<float> two;
    std::vector<float> other;
    // Only the second meters hear the lead-in. After 1234 frames their next block ends 3566 frames
    // into the common feeds, while that of the first meters ends after 4800.
    if (c.secondLeadFrames != 0) {
        fill(two, other, ch, c.secondLeadFrames);
        pairedSecond.feed(other.data(), c.secondLeadFrames);
        aloneSecond.feed(other.data(), c.secondLeadFrames);
    }
    const std::uint32_t feeds[] = {480, 7, 4800, 1, 1919, 480, 12, 13, 9600, 3, 256, 257};
    for (int round = 0; round < 12; ++round) {
        // A reset restarts the second meter's blocks. At round 5 the first has heard 5 x 17828 =
        // 89140 frames without a lead-in and stands 2740 frames into a block, so from then on the
        // two finish blocks at different times.
        if (round == c.resetSecondAtRound) {
            pairedSecond.requestReset();
            aloneSecond.requestReset();
        }
        for (std::uint32_t frames : feeds) {
            fill(two, other, ch, frames);
            // Called for the three-channel case too, where the two meters cannot be paired and the
            // result must still be that of separate feeds.
            LoudnessMeter::feedPair(pairedFirst, two.data(), pairedSecond, other.data(), frames);
            aloneFirst.feed(two.data(), frames);
            aloneSecond.feed(other.data(), frames);
        }
        const LoudnessReading pairs[2] = {pairedFirst.read(), pairedSecond.read()};
        const LoudnessReading alone[2] = {aloneFirst.read(), aloneSecond.read()};
        for (int m = 0; m < 2; ++m) {
            ASSERT_EQ(std::memcmp(&pairs[m], &alone[m], sizeof pairs[m]), 0)
                << "round " << round << ", meter " << m << ": " << pairs[m].momentary << " " << alone[m].momentary
                << ", " << pairs[m].integrated << " " << alone[m].integrated << ", " << pairs[m].truePeak << " "
                << alone[m].truePeak;
        }
    }
    // Both programmes must have been measured as loud, so that the matches above are not between
    // empty readings.
    EXPECT_GT(pairedFirst.read().integrated, -20.0f);
    EXPECT_GT(pairedSecond.read().truePeak, -1.0f);
}

// The cases cover blocks that end together, blocks shifted by a lead-in, blocks that drift apart
// through a reset halfway, and a second meter with three channels that has both a lead-in and a
// reset.
INSTANTIATE_TEST_SUITE_P(
    Pairs, LoudnessMeterPair,
    testing::Values(PairCase{"InStep", 2, 0, -1}, PairCase{"BlocksApart", 2, 1234, -1},
                    PairCase{"SecondResetBetween", 2, 0, 5}, PairCase{"SecondNotStereo", 3, 77, 5}),
    [](const testing::TestParamInfo<PairCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace kova
