/*
 * The tests drive a BuiltinSynth with MIDI events and parameter values, render blocks of
 * interleaved float samples, then check either the samples or the voice, controller and meter
 * state behind them. Most use one 48 kHz stereo synth from the fixture, while tests that compare
 * settings prepare their own instances. Voice references are taken once and read again after later
 * renders, so they show live state. Frame counts carry the timing: 192 frames are the 4 ms steal
 * fade and 480 are the 10 ms minimum before a release. The last test runs a second thread against
 * the renderer.
 */
#include "engine/hosting/instruments/builtin_synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "engine/hosting/instruments/synth_tables.h"
#include "engine/hosting/tests/synth_test_support.h"
#include "tests/support/realtime_probe.h"

namespace kova::instruments {
namespace {

using namespace synth_test;

// GoogleTest builds a new fixture object for each test, so voices, parameters and the steal
// counter do not carry over from one test to another.
class BuiltinSynthTest : public ::testing::Test {
protected:
    void SetUp() override { synth.prepare(48000, 2, 480); }
    // Notes that have left their attack, so a note-off releases them at once.
    void playSettled(std::initializer_list<std::uint8_t> notes) {
        // The 960 frames rendered after these note-ons are 20 ms at 48 kHz, twice the 10 ms during
        // which a note-off would be deferred.
        for (const std::uint8_t n : notes) noteOnNow(synth, n);
        renderFor(synth, 960);
    }
    BuiltinSynth synth;
};

// The range is in samples, not frames: for stereo, frame 200 begins at index 400. The end is cut
// to the buffer size, so the default covers everything from the start index on.
float peakOf(const std::vector<float>& samples, std::size_t first = 0, std::size_t end = SIZE_MAX) {
    float peak = 0.0f;
    for (std::size_t i = first; i < std::min(end, samples.size()); ++i) peak = std::fmax(peak, std::fabs(samples[i]));
    return peak;
}

// Polyphony asks for 32 voices, but seven unison voices per note bring the limit down to 9, which
// meter 1 reports. Meter 3 counts steals and must stay at 0 until the tenth note.
TEST_F(BuiltinSynthTest, UnisonSevenAllowsNineVoicesAndTheTenthNoteSteals) {
    setParam(synth, "unison", 7);
    setParam(synth, "polyphony", 32);
    renderBlock(synth, 32);
    EXPECT_EQ(synth.meterValue(1), 9.0f);
    for (std::uint8_t n = 0; n < 9; ++n) noteOnNow(synth, static_cast<std::uint8_t>(60 + n));
    EXPECT_EQ(synth.meterValue(3), 0.0f);
    noteOnNow(synth, 80);
    EXPECT_EQ(synth.meterValue(3), 1.0f);
    // The count stays at 9 after ten notes because the tenth gets no voice of its own: it waits as
    // the pending note of the voice being faded out.
    EXPECT_EQ(synth.meterValue(0), 9.0f);
}

TEST_F(BuiltinSynthTest, AtTheLimitTheReleasingVoiceIsStolenElseTheOldest) {
    // Sixteen notes fill the synth at its initial polyphony, so each further note-on has to steal.
    playSettled({40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55});
    noteOffNow(synth, 50);
    const int releasing = voiceOf(synth, 50);
    ASSERT_GE(releasing, 0);
    // Stage 4 is the release. Note 50 is neither the oldest nor the newest, so its choice below
    // can only come from its being in release.
    EXPECT_EQ(synth.voice(static_cast<std::uint32_t>(releasing)).ampStage, 4);
    noteOnNow(synth, 70);
    EXPECT_TRUE(synth.voice(static_cast<std::uint32_t>(releasing)).killing);
    EXPECT_EQ(synth.voice(static_cast<std::uint32_t>(releasing)).pendingNote, 70);

    noteOnNow(synth, 71);  // none releasing now: the oldest (40) goes
    // A stolen voice keeps its old note number until the fade ends, so looking up note 40 still
    // finds the voice that now waits to play 71.
    const int oldest = voiceOf(synth, 40);
    ASSERT_GE(oldest, 0);
    EXPECT_TRUE(synth.voice(static_cast<std::uint32_t>(oldest)).killing);
    EXPECT_EQ(synth.voice(static_cast<std::uint32_t>(oldest)).pendingNote, 71);
    EXPECT_EQ(synth.meterValue(3), 2.0f);

    // The stolen voices fade out in 4 ms, then their new notes begin.
    renderFor(synth, 240, 32);
    // The 240 frames just rendered are 5 ms, which leaves 48 frames beyond the 192-frame fade for
    // the pending notes to take over.
    EXPECT_GE(voiceOf(synth, 70), 0);
    EXPECT_GE(voiceOf(synth, 71), 0);
    EXPECT_EQ(voiceOf(synth, 40), -1);
    synth.reset();
    EXPECT_EQ(synth.meterValue(3), 2.0f) << "the steal counter survives reset";
    EXPECT_EQ(synth.meterValue(0), 0.0f);
}

TEST_F(BuiltinSynthTest, TheNewNoteStartsAtTheFirstSubBlockAfterTheFade) {
    setParam(synth, "polyphony", 1);
    playSettled({60});
    // With polyphony 1 the new note has to take voice 0. This block is the first 32 of the 192
    // fade frames, and the next render supplies the other 160.
    renderBlock(synth, 32, {midiAt(0, 0x90, 64, 100)});  // steals at frame 0 of a sub-block
    const SynthVoice& v = synth.voice(0);
    EXPECT_TRUE(v.killing);
    renderFor(synth, 160, 32);  // 192 frames of fade in all
    // When the fade has run out the voice is only marked for its new note. The switch from 60 to
    // 64 happens at the start of the next sub-block, which is why the age is exactly 32 one block
    // later.
    EXPECT_TRUE(v.startPendingNow);
    EXPECT_EQ(v.note, 60);
    renderBlock(synth, 32);
    EXPECT_EQ(v.note, 64);
    EXPECT_EQ(v.ampStage, 1);
    EXPECT_EQ(v.samplesSinceStart, 32u);
}

TEST_F(BuiltinSynthTest, LoweringPolyphonyFadesTheQuietestVoices) {
    playSettled({60, 62});       // in their decay, near full level
    noteOnNow(synth, 64);        // still in attack: quieter
    noteOnNow(synth, 65);
    setParam(synth, "polyphony", 2);
    // The lower limit takes effect during a render. Four voices sound against a limit of 2, so two
    // must go, and the choice is made by level: the older, louder notes 60 and 62 stay.
    renderBlock(synth, 32);
    EXPECT_TRUE(synth.voice(static_cast<std::uint32_t>(voiceOf(synth, 64))).killing);
    EXPECT_TRUE(synth.voice(static_cast<std::uint32_t>(voiceOf(synth, 65))).killing);
    EXPECT_FALSE(synth.voice(static_cast<std::uint32_t>(voiceOf(synth, 60))).killing);
    EXPECT_EQ(activeCount(synth), 4u) << "faded, not cut";
    renderFor(synth, 256, 32);
    EXPECT_EQ(activeCount(synth), 2u);
}

TEST_F(BuiltinSynthTest, ANoteOffInsideTenMillisecondsReleasesAtTenMilliseconds) {
    // The note-off comes at frame 100, about 2 ms after the start. The block ends at frame 480,
    // exactly 10 ms, so the release is still waiting, and one more frame is enough to trigger it.
    renderBlock(synth, 480, {midiAt(0, 0x90, 60, 100), midiAt(100, 0x80, 60, 0)});
    const SynthVoice& v = synth.voice(0);
    EXPECT_TRUE(v.deferredRelease);
    EXPECT_NE(v.ampStage, 4);
    renderBlock(synth, 1);
    EXPECT_EQ(v.ampStage, 4);
    EXPECT_FALSE(v.deferredRelease);

    // The opposite case: this note is 960 frames old when its note-off arrives, so nothing is
    // deferred and it enters release directly. It is looked up by note because voice 0 was used by
    // the first half.
    playSettled({62});
    noteOffNow(synth, 62);
    EXPECT_EQ(synth.voice(static_cast<std::uint32_t>(voiceOf(synth, 62))).ampStage, 4);
}

TEST_F(BuiltinSynthTest, ThePedalHoldsAndItsControllersRelease) {
    playSettled({60, 64});
    // The pedal has to go down before the note-offs, since it turns each of them into a held voice
    // instead of a release. The values 127 and 63 lie on the two sides of the MIDI switch
    // threshold: 64 and above is down, 63 and below is up.
    controllerNow(synth, 64, 127);
    noteOffNow(synth, 60);
    noteOffNow(synth, 64);
    const SynthVoice& c = synth.voice(static_cast<std::uint32_t>(voiceOf(synth, 60)));
    const SynthVoice& e = synth.voice(static_cast<std::uint32_t>(voiceOf(synth, 64)));
    EXPECT_TRUE(c.held);
    EXPECT_NE(c.ampStage, 4);
    controllerNow(synth, 64, 63);
    EXPECT_EQ(c.ampStage, 4);
    EXPECT_EQ(e.ampStage, 4);

    playSettled({67});
    controllerNow(synth, 64, 127);
    noteOffNow(synth, 67);
    const SynthVoice& g = synth.voice(static_cast<std::uint32_t>(voiceOf(synth, 67)));
    EXPECT_TRUE(g.held);
    controllerNow(synth, 123, 0);  // all notes off goes through the pedal
    EXPECT_EQ(g.ampStage, 4);
    // Controller 123 released the voice without lifting the pedal, so the channel still counts as
    // sustained. It takes controller 121 to clear that state.
    EXPECT_TRUE(synth.controllers(0).sustainDown);
    controllerNow(synth, 121, 0);
    EXPECT_FALSE(synth.controllers(0).sustainDown);
}

// Controller 120 must drop the pending note as well as fade the voice. Otherwise note 64 would
// start once the fade was over, and the final count of zero voices would fail.
TEST_F(BuiltinSynthTest, AllSoundOffKillsAndForgetsPendingNotes) {
    setParam(synth, "polyphony", 1);
    playSettled({60});
    noteOnNow(synth, 64);  // a steal: pending 64
    const SynthVoice& v = synth.voice(0);
    ASSERT_TRUE(v.pending);
    controllerNow(synth, 120, 0);
    EXPECT_TRUE(v.killing);
    EXPECT_FALSE(v.pending);
    EXPECT_EQ(synth.heldNoteCount(), 0u);
    renderFor(synth, 480, 32);
    EXPECT_EQ(activeCount(synth), 0u);
}

TEST_F(BuiltinSynthTest, ResetAllControllersClearsTheChannel) {
    // All six events sit at frame 0 and depend on list order: the pedal goes down before the
    // note-off, so the note is held. The low nibble 3 of each status byte selects channel 3.
    renderBlock(synth, 8, {midiAt(0, 0xE3, 0x7F, 0x7F), midiAt(0, 0xB3, 1, 100), midiAt(0, 0xD3, 90, 0),
                           midiAt(0, 0xB3, 64, 100), midiAt(0, 0x93, 60, 100), midiAt(0, 0x83, 60, 0)});
    // Data bytes 0x7F 0x7F form 16383, and (16383 - 8192) / 8192 is about 0.99988. Full upward
    // bend therefore stops just short of 1.
    EXPECT_NEAR(synth.controllers(3).pitchBend, 0.99988f, 1e-5f);
    EXPECT_NEAR(synth.controllers(3).modWheel, 100.0f / 127.0f, 1e-6f);
    EXPECT_TRUE(synth.voice(0).held);
    // This takes the note past its 10 ms minimum, so that lifting the pedal through controller 121
    // moves it to release at once.
    renderFor(synth, 960);
    controllerNow(synth, 121, 0, 3);
    const ChannelControllers& c = synth.controllers(3);
    EXPECT_EQ(c.pitchBend, 0.0f);
    EXPECT_EQ(c.modWheel, 0.0f);
    EXPECT_EQ(c.aftertouch, 0.0f);
    EXPECT_FALSE(c.sustainDown);
    EXPECT_EQ(synth.voice(0).ampStage, 4);
}

TEST_F(BuiltinSynthTest, MonoReturnsToTheHeldNoteWithANewAttackLegatoWithout) {
    struct ModeRow {
        float mode;
        bool newAttack;
    };
    // Mode 1 must restart the envelope on the way back to the held note, while mode 2 must change
    // the pitch and leave the envelope alone.
    for (const ModeRow row : {ModeRow{1, true}, ModeRow{2, false}}) {
        BuiltinSynth mono;
        mono.prepare(48000, 2, 480);
        setParam(mono, "voice_mode", row.mode);
        noteOnNow(mono, 60);
        renderFor(mono, 48000);
        noteOnNow(mono, 64);
        // One second per note lets the envelope reach stage 3, the sustain. Only from there does a
        // return to stage 1 or 2 prove a new attack.
        renderFor(mono, 48000);
        const SynthVoice& v = mono.voice(0);
        ASSERT_EQ(v.note, 64);
        ASSERT_EQ(v.ampStage, 3);
        noteOffNow(mono, 64);
        EXPECT_EQ(v.note, 60) << row.mode;
        EXPECT_EQ(v.targetPitch, 60.0f);
        // Stage 2 is accepted beside stage 1 because either shows that the envelope was started
        // again; a legato return may show neither.
        EXPECT_EQ(v.ampStage == 1 || v.ampStage == 2, row.newAttack) << row.mode;
        EXPECT_EQ(activeCount(mono), 1u);
    }
}

TEST_F(BuiltinSynthTest, ControllerAndPressureMessages) {
    // The low seven bits come first: 0x00 and 0x40 give 0x40 * 128 = 8192, the centre, which must
    // map to exactly 0.
    renderBlock(synth, 4, {midiAt(0, 0xE0, 0x00, 0x40)});
    EXPECT_EQ(synth.controllers(0).pitchBend, 0.0f);
    renderBlock(synth, 4, {midiAt(0, 0xE0, 0x7F, 0x7F)});
    EXPECT_FLOAT_EQ(synth.controllers(0).pitchBend, 8191.0f / 8192.0f);
    // Key pressure for a single note is stored as the aftertouch of its whole channel, even with
    // no voice sounding. Its value is the second data byte, while channel pressure below carries
    // it in the first.
    renderBlock(synth, 4, {midiAt(0, 0xA1, 60, 64)});
    EXPECT_FLOAT_EQ(synth.controllers(1).aftertouch, 64.0f / 127.0f);
    renderBlock(synth, 4, {midiAt(0, 0xD2, 100, 0)});
    EXPECT_FLOAT_EQ(synth.controllers(2).aftertouch, 100.0f / 127.0f);
    // Program change, system messages and a note above 127 start nothing.
    renderBlock(synth, 4, {midiAt(0, 0xC0, 5, 0), midiAt(0, 0xF0, 0x90, 60), midiAt(0, 0xF8, 0, 0),
                           midiAt(0, 0x90, 200, 100)});
    EXPECT_EQ(activeCount(synth), 0u);
    EXPECT_EQ(synth.heldNoteCount(), 0u);
}

TEST_F(BuiltinSynthTest, EventOffsetsBehindThePositionOrBeyondTheBlockAreClamped) {
    // The second event's offset lies behind the first: both notes start at frame 200.
    std::vector<float> out = renderBlock(synth, 256, {midiAt(200, 0x90, 60, 100), midiAt(10, 0x90, 67, 100)});
    // Index 400 is frame 200 in interleaved stereo. Silence up to there shows that the event with
    // offset 10 was moved forward and not played early.
    EXPECT_EQ(peakOf(out, 0, 400), 0.0f);
    EXPECT_GT(peakOf(out, 400), 0.0f);
    EXPECT_EQ(synth.voice(0).samplesSinceStart, synth.voice(1).samplesSinceStart);
    // At or past the end: applied after the last frame.
    BuiltinSynth late;
    late.prepare(48000, 2, 480);
    out = renderBlock(late, 128, {midiAt(128, 0x90, 60, 100), midiAt(5000, 0x90, 62, 100)});
    EXPECT_EQ(peakOf(out), 0.0f);
    EXPECT_EQ(activeCount(late), 2u);
    // The voices exist but have rendered no frame, so their age is 0 and the block stays silent.
    EXPECT_EQ(late.voice(0).samplesSinceStart, 0u);
}

TEST_F(BuiltinSynthTest, SoftClipTable) {
    struct ClipRow {
        float in;
        float out;
    };
    // Up to 0.75 the input passes unchanged. The 0.9 row fits 0.75 + 0.25 * t / (1 + t) with t =
    // (0.9 - 0.75) / 0.25 = 0.6: 0.25 * 0.375 = 0.09375, giving 0.84375.
    for (const ClipRow row : {ClipRow{0.0f, 0.0f}, ClipRow{0.5f, 0.5f}, ClipRow{0.75f, 0.75f}, ClipRow{0.9f, 0.84375f},
                              ClipRow{-0.9f, -0.84375f}}) {
        EXPECT_FLOAT_EQ(synthSoftClip(row.in), row.out) << row.in;
    }
    // A curve that only approaches 1 can round to exactly 1 in float for huge input, so the strict
    // bound is checked at an extreme value.
    EXPECT_LT(synthSoftClip(1e30f), 1.0f);
    EXPECT_GT(synthSoftClip(-1e30f), -1.0f);
}

// Wide unison so that left and right differ, rendered at one, two and four channels.
TEST_F(BuiltinSynthTest, MonoAveragesAndFurtherChannelsRepeatLeftAndRight) {
    auto take = [](std::uint32_t channels) {
        BuiltinSynth s;
        s.prepare(48000, channels, 480);
        setParam(s, "unison", 3);
        setParam(s, "spread", 100);
        renderBlock(s, 1, {midiAt(0, 0x90, 57, 110)});
        return renderFor(s, 4800);
    };
    const std::vector<float> stereo = take(2);
    const std::vector<float> mono = take(1);
    const std::vector<float> quad = take(4);
    // Silence would satisfy the channel comparisons below, so the take must be audible, and the
    // side difference at the end must show that left and right are not the same signal.
    ASSERT_GT(peakOf(stereo), 0.05f);
    float sideDifference = 0.0f;
    for (std::size_t f = 0; f < mono.size(); ++f) {
        const float l = stereo[2 * f], r = stereo[2 * f + 1];
        sideDifference = std::fmax(sideDifference, std::fabs(l - r));
        // The mono average gets a small tolerance for rounding, while the four-channel copies must
        // equal left and right exactly.
        EXPECT_NEAR(mono[f], 0.5f * (l + r), 1e-6f) << f;
        ASSERT_EQ(quad[4 * f], l);
        ASSERT_EQ(quad[4 * f + 1], r);
        ASSERT_EQ(quad[4 * f + 2], l);
        ASSERT_EQ(quad[4 * f + 3], r);
    }
    EXPECT_GT(sideDifference, 0.01f);
}

// Zero crossings upwards, counted over a window: frequency in Hz.
double risingCrossingHz(const std::vector<float>& stereo, std::size_t first, std::size_t end) {
    std::size_t firstCross = 0, lastCross = 0, crossings = 0;
    for (std::size_t f = first + 1; f < end; ++f) {
        if (stereo[2 * (f - 1)] < 0.0f && stereo[2 * f] >= 0.0f) {
            if (crossings == 0) firstCross = f;
            lastCross = f;
            ++crossings;
        }
    }
    return crossings < 2 ? 0.0 : 48000.0 * static_cast<double>(crossings - 1) / static_cast<double>(lastCross - firstCross);
}

// The bounds are frames, and end must be greater than first because their difference is the
// divisor.
double rmsLeft(const std::vector<float>& stereo, std::size_t first, std::size_t end) {
    double sum = 0.0;
    for (std::size_t f = first; f < end; ++f) sum += static_cast<double>(stereo[2 * f]) * static_cast<double>(stereo[2 * f]);
    return std::sqrt(sum / static_cast<double>(end - first));
}

TEST_F(BuiltinSynthTest, InitPlaysASawAtTheNoteAndVelocityScalesIt) {
    auto play = [](std::uint8_t velocity) {
        BuiltinSynth s;
        s.prepare(48000, 2, 480);
        renderBlock(s, 1, {midiAt(0, 0x90, 57, velocity)});
        return renderFor(s, 96000);
    };
    const std::vector<float> loud = play(127);
    const std::vector<float> soft = play(64);
    // MIDI note 57 is twelve semitones below 440 Hz, hence 220. The first second is skipped so
    // that the envelope's start does not affect the count.
    EXPECT_NEAR(risingCrossingHz(loud, 48000, 96000), 220.0, 0.5);
    // A rising saw: it climbs on nearly every frame and falls once per period.
    std::size_t rising = 0;
    for (std::size_t f = 72001; f < 96000; ++f) rising += loud[2 * f] > loud[2 * (f - 1)] ? 1u : 0u;
    EXPECT_GT(static_cast<double>(rising) / 24000.0, 0.9);
    const double loudRms = rmsLeft(loud, 72000, 96000);
    // The gain follows 1 + 0.7 * ((v / 127)^2 - 1), which is 1 at velocity 127. For 64 the square
    // is about 0.254, so the ratio is about 0.478.
    const double expectedRatio = 1.0 + 0.7 * ((64.0 / 127.0) * (64.0 / 127.0) - 1.0);
    EXPECT_NEAR(rmsLeft(soft, 72000, 96000) / loudRms, expectedRatio, 0.002);
}

TEST_F(BuiltinSynthTest, NonFiniteParameterValuesCookAsTheirDefaults) {
    BuiltinSynth plain;
    plain.prepare(48000, 2, 480);
    // The values are stored directly instead of through setClamped, so the non-finite numbers
    // reach the synth. Equality with an untouched synth also rules out NaN output, since NaN never
    // equals itself.
    synth.parameter(12)->value = std::nanf("");
    synth.parameter(63)->value = INFINITY;
    const std::vector<BlockMidiEvent> note = {midiAt(0, 0x90, 60, 100)};
    EXPECT_EQ(renderBlock(synth, 960, note), renderBlock(plain, 960, note));
}

// A million frames in the plain build; the sanitizer builds, many times slower and already
// covered by the render fuzzer, take a fifth.
#if defined(KOVA_SANITIZED)
constexpr std::uint32_t kExtremeFrames = 200000;
#else
// The loop steps in blocks of 512 and finishes the last one, so 1000000 becomes 1954 blocks, or
// 1000448 frames.
constexpr std::uint32_t kExtremeFrames = 1000000;
#endif

// Everything at its most violent: all slots at full depth on pitch, cutoff and resonance from
// fast sample-and-hold LFOs, full resonance and drive, glide, random notes and controllers.
TEST_F(BuiltinSynthTest, ExtremeModulationStaysFiniteAndBelowOne) {
    setParam(synth, "resonance", 1);
    setParam(synth, "drive", 100);
    setParam(synth, "glide", 200);
    setParam(synth, "sub_level", 100);
    setParam(synth, "noise_level", 50);
    setParam(synth, "output_gain", 12);
    setParam(synth, "lfo1_rate", 40);
    setParam(synth, "lfo2_rate", 40);
    setParam(synth, "lfo1_shape", 5);
    setParam(synth, "lfo2_shape", 5);
    const float targets[3] = {1, 5, 6};
    for (std::uint32_t k = 0; k < 8; ++k) {
        // Each modulation slot is three consecutive parameters: source, target and depth. Slot k =
        // 4 starts at kMod1Src + 12 and gets source 1, target 5 and depth 100.
        synth.parameter(kMod1Src + 3 * k)->setClamped(k % 2 == 0 ? 1.0f : 2.0f);
        synth.parameter(kMod1Src + 3 * k + 1)->setClamped(targets[k % 3]);
        synth.parameter(kMod1Src + 3 * k + 2)->setClamped(k % 2 == 0 ? 100.0f : -100.0f);
    }
    // A fixed seed gives the same events on each run, so a failure can be reproduced.
    std::uint32_t seed = 12345;
    std::vector<float> out(512 * 2);
    std::uint32_t bad = 0;
    for (std::uint32_t done = 0; done < kExtremeFrames; done += 512) {
        BlockMidiEvent events[4];
        std::uint32_t count = 0;
        for (std::uint32_t e = 0; e < 4; ++e) {
            const std::uint32_t r = nextRandom(seed);
            const std::uint8_t kinds[] = {0x90, 0x80, 0xE0, 0xB0};
            const std::uint8_t kind = kinds[(r >> 8) & 3u];
            const std::uint8_t d1 = kind == 0xB0 ? static_cast<std::uint8_t>((r >> 12) & 1u ? 1 : 64)
                                                 : static_cast<std::uint8_t>((r >> 12) & 0x7Fu);
            // The mask leaves an even number from 0 to 126, and adding 1 gives 1 to 127. A note-on
            // thus never has velocity 0, which MIDI treats as a note-off.
            events[count++] = midiAt((r >> 20) % 512, kind, d1, static_cast<std::uint8_t>(1 + ((r >> 4) & 0x7Eu)));
        }
        // An offset behind the render position is clamped forward, so unsorted events would bunch
        // together instead of spreading over the block.
        std::sort(events, events + count, [](const BlockMidiEvent& a, const BlockMidiEvent& b) {
            return a.sampleOffset < b.sampleOffset;
        });
        synth.render(out.data(), 512, events, count);
        // NaN compares false with 1.0, so the magnitude test alone would let it through; the
        // finiteness test catches it.
        for (const float x : out) bad += (!std::isfinite(x) || std::fabs(x) >= 1.0f) ? 1u : 0u;
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_GT(synth.meterValue(2), 0.1f);
}

TEST_F(BuiltinSynthTest, RenderNeitherAllocatesNorLocks) {
    setParam(synth, "unison", 4);
    setParam(synth, "mod1_src", 1);
    setParam(synth, "mod1_dst", 5);
    setParam(synth, "mod1_depth", 50);
    std::vector<float> out(480 * 2);
    test::RealtimeCounts counts;
    {
        // The output buffer is allocated before the probe starts and the expectations run after it
        // stops, so the counts cover little besides render and loadPreset.
        test::RealtimeProbe probe;
        for (std::uint32_t block = 0; block < 200; ++block) {
            const BlockMidiEvent events[] = {midiAt(0, 0x90, static_cast<std::uint8_t>(40 + block % 40), 100),
                                             midiAt(240, 0x80, static_cast<std::uint8_t>(40 + (block + 30) % 40), 0),
                                             midiAt(300, 0xB0, 1, static_cast<std::uint8_t>(block % 128))};
            synth.render(out.data(), 480, events, 3);
            if (block % 50 == 0) synth.loadPreset(block / 50);
        }
        counts = probe.stop();
    }
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.locks, 0u);
    EXPECT_GT(synth.meterValue(3), 0.0f);
}

TEST_F(BuiltinSynthTest, RenderOverwritesTheBlockAndIgnoresNullOrEmptyCalls) {
    std::vector<float> out = renderBlock(synth, 64);
    EXPECT_EQ(peakOf(out), 0.0f);
    synth.render(nullptr, 64, nullptr, 0);
    out.assign(8, 3.0f);
    // A call with zero frames must leave the buffer alone, which the marker value 3 shows.
    synth.render(out.data(), 0, nullptr, 0);
    EXPECT_EQ(out[0], 3.0f);
    BuiltinSynth defaults;
    // Zero arguments fall back to 48000 Hz and two channels.
    defaults.prepare(0, 0, 0);
    EXPECT_EQ(defaults.sampleRate(), 48000u);
    EXPECT_EQ(defaults.channels(), 2u);
}

}  // namespace
}  // namespace kova::instruments

namespace kova::instruments {
namespace {

// A pipe thread reads the meters and writes parameter values while the audio thread renders.
TEST(BuiltinSynthThreads, MetersAndParameterValuesCrossThreadsWhole) {
    BuiltinSynth synth;
    synth.prepare(48000, 2, 128);
    std::atomic<bool> stop{false};
    // A plain float is enough: only the pipe thread touches it while running, and the main thread
    // reads it after join, which orders the two accesses.
    float seen = 0.0f;
    std::thread pipe([&] {
        for (std::uint32_t i = 0; !stop.load(); ++i) {
            synth.parameter(kCutoff)->setClamped(200.0f + static_cast<float>(i % 1000) * 10.0f);
            // The limit cycles through 1 to 32 while notes play, so the renderer meets both rising
            // and falling polyphony between its blocks.
            synth.parameter(kPolyphony)->setClamped(static_cast<float>(1 + i % 32));
            for (std::uint32_t m = 0; m < synth.numMeters(); ++m) seen = std::fmax(seen, synth.meterValue(m));
            if (i % 64 == 0) synth.loadPreset(i / 64 % 6);
            std::this_thread::yield();
        }
    });
    std::vector<float> out(128 * 2);
    for (std::uint32_t block = 0; block < 2000; ++block) {
        const BlockMidiEvent events[] = {synth_test::midiAt(0, 0x90, static_cast<std::uint8_t>(36 + block % 48), 100),
                                         synth_test::midiAt(64, 0x80, static_cast<std::uint8_t>(36 + (block + 24) % 48), 0)};
        synth.render(out.data(), 128, events, 2);
    }
    stop.store(true);
    // The join must come before the read of seen and before synth and stop go out of scope, since
    // the thread uses all three by reference.
    pipe.join();
    EXPECT_GT(seen, 0.0f);
}

}  // namespace
}  // namespace kova::instruments
