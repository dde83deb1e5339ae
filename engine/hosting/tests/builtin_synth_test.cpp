#include "engine/hosting/builtin_synth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/support/realtime_probe.h"

namespace kova::instruments {
namespace {

BlockMidiEvent at(std::uint32_t offset, std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
    BlockMidiEvent e;
    e.sampleOffset = offset;
    e.event.status = status;
    e.event.data1 = data1;
    e.event.data2 = data2;
    return e;
}

float peakOf(const std::vector<float>& samples, std::size_t first, std::size_t end) {
    float peak = 0.0f;
    for (std::size_t i = first; i < end; ++i) peak = std::fmax(peak, std::fabs(samples[i]));
    return peak;
}

TEST(BuiltinSynth, ExposesSixtyFourRecordsOfWhichFortyToSixtyThreeAreEmpty) {
    BuiltinSynth synth;
    ASSERT_EQ(synth.numParameters(), 64u);
    EXPECT_STREQ(synth.typeId(), "");
    EXPECT_FALSE(synth.hasStateBlob());
    for (std::uint32_t i = 0; i < 64; ++i) {
        const PluginParam* p = synth.parameter(i);
        ASSERT_NE(p, nullptr) << i;
        if (i < 40) {
            EXPECT_STRNE(p->id, "") << i;
            EXPECT_EQ(p->value, p->defaultValue) << i;
            EXPECT_LE(p->min, p->max) << i;
        } else {
            EXPECT_STREQ(p->id, "") << i;
        }
    }
    EXPECT_EQ(synth.parameter(64), nullptr);
    EXPECT_STREQ(synth.parameter(12)->id, "cutoff");
    EXPECT_STREQ(synth.meterName(3), "stolen");
    EXPECT_STREQ(synth.meterName(4), "");
    EXPECT_EQ(synth.meterValue(9), 0.0f);
}

// A note sounds from its offset on, stops after note-off, and the render path allocates nothing.
TEST(BuiltinSynth, NotesSoundAtTheirOffsetsWithoutAllocating) {
    BuiltinSynth synth;
    synth.prepare(48000, 2, 512);
    std::vector<float> out(512 * 2, 1.0f);
    const BlockMidiEvent on[] = {at(256, 0x90, 69, 127)};
    std::size_t allocations = 0;
    {
        test::RealtimeProbe count;
        synth.render(out.data(), 512, on, 1);
        allocations = count.stop().allocations;
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(peakOf(out, 0, 512), 0.0f);  // silent (and overwritten) before the note
    EXPECT_GT(peakOf(out, 512, 1024), 0.01f);
    EXPECT_EQ(synth.meterValue(0), 1.0f);

    const BlockMidiEvent off[] = {at(0, 0x80, 69, 0)};
    synth.render(out.data(), 512, off, 1);
    for (int block = 0; block < 20; ++block) synth.render(out.data(), 512, nullptr, 0);
    EXPECT_EQ(peakOf(out, 0, out.size()), 0.0f);
    EXPECT_EQ(synth.meterValue(0), 0.0f);
}

TEST(BuiltinSynth, SustainHoldsTheNoteUntilThePedalIsReleased) {
    BuiltinSynth synth;
    synth.prepare(0, 0, 0);  // 48000 Hz, 2 channels
    EXPECT_EQ(synth.sampleRate(), 48000u);
    std::vector<float> out(256 * 2);
    const BlockMidiEvent held[] = {at(0, 0xB0, 64, 127), at(0, 0x90, 60, 100), at(10, 0x80, 60, 0)};
    synth.render(out.data(), 256, held, 3);
    for (int block = 0; block < 20; ++block) synth.render(out.data(), 256, nullptr, 0);
    EXPECT_GT(peakOf(out, 0, out.size()), 0.01f);
    const BlockMidiEvent pedalUp[] = {at(0, 0xB0, 64, 0)};
    synth.render(out.data(), 256, pedalUp, 1);
    for (int block = 0; block < 40; ++block) synth.render(out.data(), 256, nullptr, 0);
    EXPECT_EQ(peakOf(out, 0, out.size()), 0.0f);
}

}  // namespace
}  // namespace kova::instruments
