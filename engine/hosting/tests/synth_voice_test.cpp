/*
 * Checks single synth voices against values worked out by hand: pitch, panning, pulse width,
 * phases, envelope timing, glide and voice stealing. Most tests take the block state of a freshly
 * prepared synth, alter a few fields, start a voice from it and render short blocks, then read the
 * voice's own fields rather than the sound. Rendering is what brings those fields up to date, so
 * each check of a computed value follows a render.
 */
#include "engine/hosting/instruments/synth_voice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "engine/hosting/instruments/synth_tables.h"
#include "engine/hosting/tests/synth_test_support.h"

namespace kova::instruments {
namespace {

constexpr float kRate = 48000.0f;

// The cooked "Init" state at 48 kHz, for voices driven without the instrument.
SynthBlockState initState() {
    // The synth serves only to compute the state, which is returned by value and so outlives it.
    BuiltinSynth synth;
    synth.prepare(48000, 2, 480);
    return synth.blockState();
}

// A slot fed by the velocity source (1.0 at velocity 1) so a target gets an exact sum.
void velocityDrives(SynthBlockState& s, int target, float depth) {
    s.slots[0] = {4, target, depth};
    s.modulationActive = true;
}

// Starts on channel 0 at full velocity, which makes a velocity-driven slot add exactly its depth.
SynthVoice startedVoice(const SynthBlockState& s, std::uint8_t note, std::uint64_t age = 1, float glideFrom = 60.0f) {
    SynthVoice v;
    startVoice(v, note, 0, 1.0f, age, glideFrom, s);
    return v;
}

// The buffer has room for 32 stereo frames, so n must not exceed 32. The controllers are fresh on
// each call, so nothing carries over between renders except the voice itself.
void renderOnce(SynthVoice& v, const SynthBlockState& s, std::uint32_t n = 32) {
    float mix[64] = {};
    ChannelControllers controllers[16];
    renderVoice(v, mix, n, s, controllers);
}

// An octave, ratio 2, gives 1200 and an unchanged pitch gives 0.
double cents(float ratio) { return 1200.0 * std::log2(static_cast<double>(ratio)); }

TEST(SynthVoice, TablesAndFastExp2) {
    const SynthTables& t = synthTables();
    // The peak at index 256 makes a full cycle 1024 steps long. Index 1024 is therefore the start
    // of the next cycle, and 128 is an eighth of a cycle, sin 45° = 0.7071.
    EXPECT_FLOAT_EQ(t.sine[256], 1.0f);
    EXPECT_NEAR(t.sine[1024], 0.0f, 1e-7f);
    EXPECT_FLOAT_EQ(t.noteFrequency[69], 440.0f);
    EXPECT_NEAR(t.noteFrequency[0], 8.1757989f, 1e-5f);
    EXPECT_NEAR(sineAt(t, 128.0f), 0.70710678f, 1e-6f);
    for (const float x : {-20.5f, -1.0f, -0.3f, 0.0f, 0.25f, 1.0f / 12.0f, 3.7f, 19.99f}) {
        EXPECT_NEAR(fastExp2(x) / std::exp2(x), 1.0f, 2e-5f) << x;
    }
    // Exponents are held to -126..126, and NaN ends up at the low end, so the result stays finite
    // and above zero.
    EXPECT_EQ(fastExp2(300.0f), std::exp2(126.0f));
    EXPECT_EQ(fastExp2(std::nanf("")), std::exp2(-126.0f));
}

TEST(SynthVoice, InitNote69RunsAt440Hz) {
    const SynthBlockState s = initState();
    SynthVoice v = startedVoice(s, 69);
    renderOnce(v, s);
    // Increments are in cycles per sample: 440 / 48000 is about 0.00917.
    EXPECT_NEAR(v.osc1Inc[0], 440.0f / kRate, 1e-8f);
}

TEST(SynthVoice, UnisonCopiesSpreadInPitchAndOnTheEqualPowerLaw) {
    SynthBlockState s = initState();
    s.unison = 3;
    s.detuneCents = 12.0f;
    s.spread = 0.6f;
    SynthVoice v = startedVoice(s, 69);
    renderOnce(v, s);
    const float positions[3] = {-0.6f, 0.0f, 0.6f};
    const double expectedCents[3] = {-12.0, 0.0, 12.0};
    for (int u = 0; u < 3; ++u) {
        EXPECT_NEAR(cents(v.osc1Inc[u] * kRate / 440.0f), expectedCents[u], 0.05) << u;
        // Maps position -1..1 to an angle of 0..90 degrees. At -0.6 it is 18 degrees, giving left
        // 0.951 and right 0.309; the squares add up to 1, so power does not depend on position.
        const double angle = 0.25 * std::numbers::pi * (1.0 + static_cast<double>(positions[u]));
        EXPECT_NEAR(v.panLeft[u], std::cos(angle), 2e-4) << u;
        EXPECT_NEAR(v.panRight[u], std::sin(angle), 2e-4) << u;
    }
}

TEST(SynthVoice, PitchAndDetuneTargetsScale) {
    SynthBlockState s = initState();
    velocityDrives(s, kTargetPitch, 1.0f);
    SynthVoice up = startedVoice(s, 45);
    renderOnce(up, s);
    EXPECT_NEAR(up.osc1Inc[0] * kRate, 440.0f, 0.01f);  // 45 + 24 semitones

    s = initState();
    s.unison = 3;
    // With no detune of its own, the voice shows only the modulation: full depth moves the outer
    // copies 50 cents each way.
    s.detuneCents = 0.0f;
    velocityDrives(s, kTargetDetune, 1.0f);
    SynthVoice wide = startedVoice(s, 69);
    renderOnce(wide, s);
    EXPECT_NEAR(cents(wide.osc1Inc[2] * kRate / 440.0f), 50.0, 0.05);
    EXPECT_NEAR(cents(wide.osc1Inc[0] * kRate / 440.0f), -50.0, 0.05);
}

TEST(SynthVoice, ABendBelowNoteZeroStillSounds) {
    const SynthBlockState s = [] {
        SynthBlockState st = initState();
        st.bendRange = 24.0f;
        return st;
    }();
    SynthVoice v = startedVoice(s, 0);
    float mix[64] = {};
    ChannelControllers controllers[16];
    // A full downward bend over 24 semitones is two octaves, so the lowest note's 8.176 Hz falls
    // to about 2.044 Hz. The pitch lies below the note table's first entry.
    controllers[0].pitchBend = -1.0f;
    renderVoice(v, mix, 32, s, controllers);
    EXPECT_NEAR(v.osc1Inc[0] * kRate, synthTables().noteFrequency[0] * 0.25f, 1e-4f);  // P = -24
}

TEST(SynthVoice, PulseWidthIsHeldInsideItsRange) {
    struct PulseRow {
        float width;
        float depth;
        float expected;
    };
    // Full depth adds 0.45 to the width: 0.5 + 0.2 * 0.45 = 0.59. The first two rows would reach
    // 1.35 and -0.35 and are held at 0.95 and 0.05.
    const PulseRow rows[] = {{0.9f, 1.0f, 0.95f}, {0.1f, -1.0f, 0.05f}, {0.5f, 0.2f, 0.59f}};
    for (const PulseRow& row : rows) {
        SynthBlockState s = initState();
        s.pulseWidth = row.width;
        velocityDrives(s, kTargetPulseWidth, row.depth);
        SynthVoice v = startedVoice(s, 60);
        renderOnce(v, s);
        EXPECT_NEAR(v.pulseWidth, row.expected, 1e-6f) << row.width << " " << row.depth;
    }
}

TEST(SynthVoice, EqualNoteChannelAndAgeGiveEqualPhases) {
    const SynthBlockState s = initState();
    const SynthVoice a = startedVoice(s, 64, 7);
    const SynthVoice b = startedVoice(s, 64, 7);
    // Differs from the others only in age, which must be enough to change the phases.
    const SynthVoice c = startedVoice(s, 64, 8);
    for (std::uint32_t u = 0; u < kSynthMaxUnison; ++u) {
        EXPECT_EQ(a.osc1Phase[u], b.osc1Phase[u]);
        EXPECT_EQ(a.osc1Phase[u], a.osc2Phase[u]);
        EXPECT_GE(a.osc1Phase[u], 0.0f);
        EXPECT_LT(a.osc1Phase[u], 1.0f);
    }
    EXPECT_NE(a.osc1Phase[0], c.osc1Phase[0]);
    EXPECT_EQ(a.subPhase, 0.5f * a.osc1Phase[0]);
}

TEST(SynthVoice, FiveMillisecondAttackReachesFullLevelAfter240Frames) {
    const SynthBlockState s = initState();  // amp_a 5 ms
    SynthVoice v = startedVoice(s, 60);
    int frames = 0;
    // One frame per render gives an exact count: 5 ms at 48 kHz is 240 frames. The limit of 1000
    // ends the loop if the stage never changes.
    while (v.ampStage == 1 && frames < 1000) {
        renderOnce(v, s, 1);
        ++frames;
    }
    EXPECT_EQ(frames, 240);
    EXPECT_EQ(v.ampLevel <= 1.0f, true);
}

TEST(SynthVoice, GlideCoversSixtyThreePercentInItsTime) {
    SynthBlockState s = initState();
    s.glideActive = true;  // 100 ms at 48 kHz
    // The rate is log2(1/e) spread over 4800 samples. The loop below renders 150 * 32 = 4800
    // frames, after which 1/e of the 12 semitones remains, so the pitch is near 67.59.
    s.glideRate = -1.442695f / 4800.0f;
    SynthVoice v = startedVoice(s, 72, 1, 60.0f);
    EXPECT_EQ(v.currentPitch, 60.0f);
    for (int block = 0; block < 150; ++block) renderOnce(v, s);
    EXPECT_NEAR((v.currentPitch - 60.0f) / 12.0f, 1.0f - std::exp(-1.0f), 0.005f);

    BuiltinSynth synth;
    synth.prepare(48000, 2, 480);
    synth_test::setParam(synth, "glide", 0.5f);  // 24 samples: too short to glide
    synth_test::renderBlock(synth, 32);
    EXPECT_FALSE(synth.blockState().glideActive);
    SynthVoice direct = startedVoice(synth.blockState(), 72, 1, 60.0f);
    // Without glide the voice starts on its own note and ignores the 60 passed as glide origin.
    EXPECT_EQ(direct.currentPitch, 72.0f);
}

TEST(SynthVoice, AStolenVoiceFadesIn192FramesThenWaitsForItsNote) {
    const SynthBlockState s = initState();
    SynthVoice v = startedVoice(s, 60);
    renderOnce(v, s);
    startKilling(v);
    v.pending = true;
    v.pendingNote = 67;
    int frames = 0;
    while (v.killing && frames < 400) {
        renderOnce(v, s, 1);
        ++frames;
    }
    // 192 frames are 4 ms at 48 kHz. At this point the old note is still in place and only the
    // flag is set; the next render switches to note 67.
    EXPECT_EQ(frames, 192);
    EXPECT_TRUE(v.startPendingNow);
    EXPECT_EQ(v.note, 60);
    renderOnce(v, s);
    EXPECT_EQ(v.note, 67);
    EXPECT_FALSE(v.pending);
    EXPECT_TRUE(v.active);
}

}  // namespace
}  // namespace kova::instruments
