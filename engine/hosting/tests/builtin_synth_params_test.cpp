/*
 * Pins the built-in synth's parameters, presets and out-of-range answers to tables written out
 * here. expectedTable() joins the fixed rows and eight generated modulation slots into 64 records
 * in index order, and the first test compares the synth with them field by field. The preset test
 * parses "id value" texts and expects each parameter they leave out at its default. The tests also
 * use bare indices, such as 12 for cutoff and 57 for voice_mode, so inserting or moving a
 * parameter means updating several places.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/hosting/instruments/builtin_synth.h"

namespace kova::instruments {
namespace {

// The rows below fill these fields by position. min, max and def are all floats, so swapping two
// of them still compiles and shows up only as a failed comparison. `step` is 1 in the select,
// toggle and stepped rows and 0 in the others.
struct SynthParamRow {
    const char* id;
    const char* name;
    float min, max, def;
    const char* unit;
    const char* curve;
    const char* shownAs;
    const char* group;
    float step;
    int precision;
};

// Rows 0..32 and 57..63; the modulation slots are generated below.
const SynthParamRow kFixedRows[] = {
    {"osc1_wave", "Osc 1 Wave", 0, 5, 2, "", "linear", "select", "Oscillators", 1, 0},
    {"osc2_wave", "Osc 2 Wave", 0, 5, 2, "", "linear", "select", "Oscillators", 1, 0},
    {"osc2_semi", "Osc 2 Semi", -24, 24, 0, "st", "stepped", "knob", "Oscillators", 1, 0},
    {"osc2_fine", "Osc 2 Fine", -50, 50, 0, "ct", "linear", "knob", "Oscillators", 0, 1},
    {"osc_mix", "Osc Mix", 0, 100, 0, "%", "linear", "knob", "Oscillators", 0, 0},
    {"pulse_width", "Pulse Width", 5, 95, 50, "%", "linear", "knob", "Oscillators", 0, 0},
    {"sub_level", "Sub", 0, 100, 0, "%", "linear", "knob", "Oscillators", 0, 0},
    {"noise_level", "Noise", 0, 100, 0, "%", "linear", "knob", "Oscillators", 0, 0},
    {"unison", "Unison", 1, 7, 1, "", "stepped", "knob", "Oscillators", 1, 0},
    {"detune", "Detune", 0, 50, 12, "ct", "linear", "knob", "Oscillators", 0, 1},
    {"spread", "Spread", 0, 100, 60, "%", "linear", "knob", "Oscillators", 0, 0},
    {"filter_type", "Filter Type", 0, 5, 1, "", "linear", "select", "Filter", 1, 0},
    {"cutoff", "Cutoff", 20, 20000, 20000, "Hz", "log", "knob", "Filter", 0, 0},
    {"resonance", "Resonance", 0, 1, 0, "", "pow2", "knob", "Filter", 0, 2},
    {"drive", "Drive", 0, 100, 0, "%", "linear", "knob", "Filter", 0, 0},
    {"filter_env", "Filter Env", -100, 100, 0, "%", "linear", "knob", "Filter", 0, 0},
    {"key_track", "Key Track", 0, 100, 0, "%", "linear", "knob", "Filter", 0, 0},
    {"amp_a", "Amp Attack", 0.5f, 10000, 5, "ms", "log", "knob", "Amp Envelope", 0, 0},
    {"amp_d", "Amp Decay", 1, 20000, 400, "ms", "log", "knob", "Amp Envelope", 0, 0},
    {"amp_s", "Amp Sustain", 0, 100, 70, "%", "linear", "knob", "Amp Envelope", 0, 0},
    {"amp_r", "Amp Release", 1, 20000, 250, "ms", "log", "knob", "Amp Envelope", 0, 0},
    {"flt_a", "Filter Attack", 0.5f, 10000, 5, "ms", "log", "knob", "Filter Envelope", 0, 0},
    {"flt_d", "Filter Decay", 1, 20000, 300, "ms", "log", "knob", "Filter Envelope", 0, 0},
    {"flt_s", "Filter Sustain", 0, 100, 0, "%", "linear", "knob", "Filter Envelope", 0, 0},
    {"flt_r", "Filter Release", 1, 20000, 300, "ms", "log", "knob", "Filter Envelope", 0, 0},
    {"lfo1_rate", "LFO 1 Rate", 0.01f, 40, 5, "Hz", "log", "knob", "LFO 1", 0, 2},
    {"lfo1_shape", "LFO 1 Shape", 0, 6, 0, "", "linear", "select", "LFO 1", 1, 0},
    {"lfo1_retrig", "LFO 1 Retrigger", 0, 1, 0, "", "linear", "toggle", "LFO 1", 1, 0},
    {"lfo1_fade", "LFO 1 Fade In", 0, 5000, 0, "ms", "linear", "knob", "LFO 1", 0, 0},
    {"lfo2_rate", "LFO 2 Rate", 0.01f, 40, 0.5f, "Hz", "log", "knob", "LFO 2", 0, 2},
    {"lfo2_shape", "LFO 2 Shape", 0, 6, 0, "", "linear", "select", "LFO 2", 1, 0},
    {"lfo2_retrig", "LFO 2 Retrigger", 0, 1, 0, "", "linear", "toggle", "LFO 2", 1, 0},
    {"lfo2_fade", "LFO 2 Fade In", 0, 5000, 0, "ms", "linear", "knob", "LFO 2", 0, 0},
    {"voice_mode", "Voice Mode", 0, 2, 0, "", "linear", "select", "Voice", 1, 0},
    {"polyphony", "Polyphony", 1, 32, 16, "", "stepped", "knob", "Voice", 1, 0},
    {"glide", "Glide", 0, 2000, 0, "ms", "linear", "knob", "Voice", 0, 0},
    {"bend_range", "Bend Range", 0, 24, 2, "st", "stepped", "knob", "Voice", 1, 0},
    {"vel_to_amp", "Vel > Amp", 0, 100, 70, "%", "linear", "knob", "Voice", 0, 0},
    {"vel_to_cutoff", "Vel > Cutoff", -100, 100, 0, "%", "linear", "knob", "Voice", 0, 0},
    {"output_gain", "Output", -24, 12, 0, "dB", "linear", "knob", "Voice", 0, 1},
};

// In these label lists the position is the parameter value: 2, the default of both oscillator
// waves, reads "Saw". Reordering a list changes what stored values and the preset texts mean.
const std::vector<std::string> kWaves = {"Sine", "Triangle", "Saw", "Square", "Pulse", "Noise"};
const std::vector<std::string> kShapes = {"Sine",   "Triangle",      "Saw Up",       "Saw Down",
                                          "Square", "Sample & Hold", "Smooth Random"};
// Value 0 is "Off" in both modulation lists, and 0 is the default of every slot's source and
// target, so a fresh synth has no active routing.
const std::vector<std::string> kSources = {"Off",       "LFO 1",     "LFO 2",      "Mod Env",   "Velocity",
                                           "Key Track", "Mod Wheel", "Aftertouch", "Pitch Bend"};
const std::vector<std::string> kTargets = {"Off",    "Pitch",     "Osc 2 Pitch", "Pulse Width", "Osc Mix",
                                           "Cutoff", "Resonance", "Amp",         "Pan",         "Detune"};

// Holds id, name and group as strings of its own because those of the modulation slots are built
// at run time. In the generated records the same fields inside `row` are empty, so comparisons
// must use the outer ones.
struct ExpectedParam {
    SynthParamRow row;
    std::string id, name, group;
    bool advanced = false;
    std::vector<std::string> labels;
};

// Assembles 33 fixed rows, 8 * 3 modulation rows and the 7 remaining fixed rows, 64 in all. The
// order of the push_back calls is the expected parameter order.
std::vector<ExpectedParam> expectedTable() {
    std::vector<ExpectedParam> table;
    auto add = [&](const SynthParamRow& row) {
        ExpectedParam e{row, row.id, row.name, row.group, false, {}};
        table.push_back(e);
    };
    for (int i = 0; i <= 32; ++i) add(kFixedRows[i]);
    // Slot k takes the indices 33 + 3 * (k - 1) onwards as source, target and depth. Slot 3 thus
    // holds 39 to 41, with its target at 40, and slot 8 ends at 56.
    for (int k = 1; k <= 8; ++k) {
        const std::string n = std::to_string(k);
        const std::string group = "Mod " + n;
        // The maximum must be the last label's index: 8 for the nine sources, and 9 for the ten
        // targets below.
        table.push_back({{"", "", 0, 8, 0, "", "linear", "select", "", 1, 0}, "mod" + n + "_src", "Mod " + n + " Source", group, true, kSources});
        table.push_back({{"", "", 0, 9, 0, "", "linear", "select", "", 1, 0}, "mod" + n + "_dst", "Mod " + n + " Target", group, true, kTargets});
        table.push_back({{"", "", -100, 100, 0, "%", "linear", "knob", "", 0, 0}, "mod" + n + "_depth", "Mod " + n + " Depth", group, true, {}});
    }
    // From here on the table index is the fixed row's index plus 24: row 33, voice_mode, lands at
    // 57.
    for (int i = 33; i < 40; ++i) add(kFixedRows[i]);
    // Labels are assigned last because they are addressed by final table index: 11 is filter_type,
    // 26 and 30 are the LFO shapes.
    table[0].labels = table[1].labels = kWaves;
    table[11].labels = {"LP 12", "LP 24", "HP 12", "HP 24", "BP 12", "Notch"};
    table[26].labels = table[30].labels = kShapes;
    table[57].labels = {"Poly", "Mono", "Legato"};
    return table;
}

TEST(BuiltinSynthParams, SixtyFourCompleteRecords) {
    BuiltinSynth synth;
    const std::vector<ExpectedParam> table = expectedTable();
    // Checks the expected table itself first; both size checks are ASSERTs because the loop
    // indexes 0 to 63 without further tests.
    ASSERT_EQ(table.size(), 64u);
    ASSERT_EQ(synth.numParameters(), 64u);
    for (std::uint32_t i = 0; i < 64; ++i) {
        const ExpectedParam& e = table[i];
        // The cast goes through a const synth, so reading parameters without write access is
        // covered as well; the later tests write through the pointer from a non-const one.
        const PluginParam* p = static_cast<const BuiltinSynth&>(synth).parameter(i);
        ASSERT_NE(p, nullptr) << i;
        SCOPED_TRACE(testing::Message() << i << " " << e.id);
        // Compared as text, not by address, because the expected side is a std::string.
        EXPECT_EQ(p->id, e.id);
        EXPECT_EQ(p->name, e.name);
        EXPECT_EQ(p->group, e.group);
        EXPECT_EQ(p->min, e.row.min);
        EXPECT_EQ(p->max, e.row.max);
        EXPECT_EQ(p->defaultValue, e.row.def);
        // A newly built synth must already hold the defaults, without any preset loaded.
        EXPECT_EQ(p->value, e.row.def);
        EXPECT_STREQ(paramUnitText(p->unit), e.row.unit);
        EXPECT_STREQ(paramCurveText(p->curve), e.row.curve);
        EXPECT_STREQ(paramShownAsText(p->shownAs), e.row.shownAs);
        EXPECT_EQ(p->stepSize, e.row.step);
        EXPECT_EQ(p->precision, e.row.precision);
        // Checked twice on purpose: against the literal index range of the modulation slots and
        // against the generated table, so a shifted table cannot hide a shifted flag.
        EXPECT_EQ(p->advancedOnly, i >= 33 && i <= 56);
        EXPECT_EQ(p->advancedOnly, e.advanced);
        // Collected for every parameter, so one without expected labels must report an enumCount
        // of 0.
        std::vector<std::string> labels;
        for (std::uint8_t l = 0; l < p->enumCount; ++l) labels.emplace_back(p->enumLabels[l]);
        EXPECT_EQ(labels, e.labels);
    }
    // Literal ids at the border between the last modulation slot and the voice group, and one
    // inside the slots, that do not depend on how expectedTable() counts.
    EXPECT_STREQ(synth.parameter(56)->id, "mod8_depth");
    EXPECT_STREQ(synth.parameter(57)->id, "voice_mode");
    EXPECT_STREQ(synth.parameter(40)->name, "Mod 3 Target");
}

// The interface's answers out of range, for the synthesiser and for an instrument that keeps
// every default (as hosted instruments do).
TEST(BuiltinSynthParams, OutOfRangeIndicesAnswerEmpty) {
    // Overrides only what it needs to be instantiated; every other answer checked below comes from
    // IInstrument's own defaults.
    class Bare final : public IInstrument {
    public:
        void prepare(std::uint32_t, std::uint32_t, std::uint32_t) override {}
        void reset() override {}
        void render(float*, std::uint32_t, const BlockMidiEvent*, std::uint32_t) override {}
        const char* name() const override { return "bare"; }
        const char* typeId() const override { return "bare"; }
    };
    BuiltinSynth synth;
    Bare bare;
    for (IInstrument* instrument : {static_cast<IInstrument*>(&synth), static_cast<IInstrument*>(&bare)}) {
        // The count itself is the first invalid index. For the bare instrument it is 0, so even
        // index 0 must give a null parameter.
        const std::uint32_t n = instrument->numParameters();
        EXPECT_EQ(instrument->parameter(n), nullptr);
        EXPECT_EQ(instrument->parameter(n + 1000), nullptr);
        // EXPECT_STREQ tells a null pointer from "", so the names must be real empty strings that
        // callers can print without a check.
        EXPECT_STREQ(instrument->presetName(instrument->numPresets()), "");
        EXPECT_STREQ(instrument->meterName(instrument->numMeters()), "");
        EXPECT_EQ(instrument->meterValue(instrument->numMeters()), 0.0f);
        EXPECT_FALSE(instrument->loadPreset(instrument->numPresets()));
        // The synth does have a parameter with this id, so its answer is a genuine "no" and not
        // the result of an unknown name.
        EXPECT_FALSE(instrument->isStructuralParameter("cutoff"));
        EXPECT_FALSE(instrument->hasStateBlob());
        EXPECT_EQ(instrument->latencySamples(), 0);
    }
    EXPECT_EQ(bare.numParameters(), 0u);
    EXPECT_EQ(bare.numPresets(), 0u);
    EXPECT_EQ(bare.numMeters(), 0u);
    EXPECT_STREQ(synth.name(), "Built-in Synth");
    const char* const meters[] = {"activeVoices", "voiceLimit", "outPeak", "stolen"};
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_STREQ(synth.meterName(i), meters[i]);
    // Meter 1 is "voiceLimit"; on a synth that has rendered nothing it shows 16, the same number
    // as the polyphony default.
    EXPECT_EQ(synth.meterValue(1), 16.0f);
}

// The presets as the product sheet lists them, "id value" pairs.
struct PresetText {
    const char* name;
    const char* pairs;
};
// The order is the preset index. Parameters a text leaves out are expected at their defaults, so
// "Init", which lists nothing, stands for the complete default state.
const PresetText kPresetTexts[] = {
    {"Init", ""},
    {"Warm Pad",
     "osc1_wave 2 osc2_wave 2 osc2_fine 7 osc_mix 45 unison 3 detune 18 spread 80 filter_type 1 cutoff 1400 "
     "resonance 0.2 filter_env 35 flt_a 800 flt_d 2000 flt_s 40 flt_r 1500 amp_a 600 amp_d 1500 amp_s 85 "
     "amp_r 1200 lfo1_rate 0.35 lfo1_fade 1200 mod1_src 1 mod1_dst 5 mod1_depth 14 output_gain -0.5"},
    {"Bright Lead",
     "osc1_wave 2 osc2_wave 3 osc2_fine -6 osc_mix 40 unison 5 detune 14 spread 55 filter_type 1 cutoff 3200 "
     "resonance 0.35 filter_env 45 flt_a 2 flt_d 250 flt_s 25 flt_r 260 amp_a 3 amp_d 300 amp_s 80 amp_r 220 "
     "vel_to_cutoff 35 output_gain -3"},
    {"Sub Bass",
     "osc1_wave 2 osc_mix 0 sub_level 70 unison 1 filter_type 0 cutoff 300 resonance 0.25 filter_env 55 flt_a 1 "
     "flt_d 140 flt_s 0 flt_r 140 amp_a 2 amp_d 500 amp_s 75 amp_r 120 voice_mode 1 glide 30 output_gain -0.5"},
    {"Soft Keys",
     "osc1_wave 1 osc2_wave 0 osc_mix 35 unison 2 detune 8 spread 35 filter_type 1 cutoff 2600 resonance 0.1 "
     "filter_env 30 flt_a 2 flt_d 900 flt_s 15 flt_r 600 amp_a 4 amp_d 1200 amp_s 45 amp_r 500 vel_to_amp 80 "
     "output_gain 3"},
    {"Pluck",
     "osc1_wave 2 osc2_wave 2 osc2_semi 12 osc_mix 30 filter_type 1 cutoff 900 resonance 0.4 filter_env 70 "
     "flt_a 1 flt_d 180 flt_s 0 flt_r 180 amp_a 1 amp_d 350 amp_s 0 amp_r 200 vel_to_cutoff 45 output_gain 4"},
};

// Loads all presets one after another into the same synth, so that values left by one would be
// noticed in the next.
TEST(BuiltinSynthParams, EachPresetLoadsFromTheDefaults) {
    BuiltinSynth synth;
    ASSERT_EQ(synth.numPresets(), 6u);
    for (std::uint32_t preset = 0; preset < 6; ++preset) {
        SCOPED_TRACE(kPresetTexts[preset].name);
        EXPECT_STREQ(synth.presetName(preset), kPresetTexts[preset].name);
        // Everything away from its default first, so an unlisted parameter must come back.
        for (std::uint32_t i = 0; i < 64; ++i) synth.parameter(i)->value = synth.parameter(i)->max;
        ASSERT_TRUE(synth.loadPreset(preset));
        std::map<std::string, float> listed;
        // Extraction splits at white space and stops at the end of the text; for "Init" the map
        // stays empty.
        std::istringstream in(kPresetTexts[preset].pairs);
        std::string id;
        float value = 0.0f;
        while (in >> id >> value) listed[id] = value;
        for (std::uint32_t i = 0; i < 64; ++i) {
            const PluginParam* p = synth.parameter(i);
            const auto found = listed.find(p->id);
            // Exact float comparison works because text such as "0.35" and the matching float
            // literal round to the same value.
            EXPECT_EQ(p->value, found != listed.end() ? found->second : p->defaultValue) << p->id;
        }
    }
    // Preset 3 is "Sub Bass". It lists voice_mode 1 and glide 30 but neither detune nor spread, so
    // these two must read 12 and 60, their defaults.
    synth.loadPreset(3);
    EXPECT_EQ(synth.parameter(57)->value, 1.0f);  // voice_mode
    EXPECT_EQ(synth.parameter(59)->value, 30.0f); // glide
    EXPECT_EQ(synth.parameter(9)->value, 12.0f);  // detune back to its default
    EXPECT_EQ(synth.parameter(10)->value, 60.0f); // spread
}

TEST(BuiltinSynthParams, AnUnknownPresetChangesNothingAndNonFiniteValuesAreNeverStored) {
    BuiltinSynth synth;
    // 1234 is neither the default nor a limit of cutoff, so a rejected load that still reset or
    // clamped values would be noticed.
    synth.parameter(12)->value = 1234.0f;
    EXPECT_FALSE(synth.loadPreset(6));
    // The largest index checks that the range test does not wrap, next to 6, the first index past
    // the end.
    EXPECT_FALSE(synth.loadPreset(0xFFFFFFFFu));
    EXPECT_EQ(synth.parameter(12)->value, 1234.0f);
    EXPECT_STREQ(synth.presetName(6), "");

    synth.parameter(13)->setClamped(std::nanf(""));
    // Clamping infinity to the range would store 1, the maximum of resonance; staying at 0 shows
    // that the value is ignored instead.
    synth.parameter(13)->setClamped(INFINITY);
    EXPECT_EQ(synth.parameter(13)->value, 0.0f);
    synth.parameter(12)->value = std::nanf("");  // written behind the range check
    // "Init" lists no cutoff, so the load has to overwrite the NaN with the default of 20000
    // rather than leave the field alone.
    ASSERT_TRUE(synth.loadPreset(0));
    for (std::uint32_t i = 0; i < 64; ++i) EXPECT_TRUE(std::isfinite(synth.parameter(i)->value)) << i;
    EXPECT_EQ(synth.parameter(12)->value, 20000.0f);
}

}  // namespace
}  // namespace kova::instruments
