/*
 * Builds the synth's parameter table and holds its factory presets. fillSynthParameters writes 64
 * consecutive entries through small helpers that fix the range, curve and display style for each
 * kind of control. A parameter's position is its identity: the presets store bare index and value
 * pairs, so moving an entry redirects the presets to another control. Select values in turn index
 * the label arrays, which makes label order part of the same contract. The strings and preset
 * tables have static storage, so pointers to them stay valid after the calls return.
 */
#include "engine/hosting/instruments/builtin_synth_params.h"

#include <iterator>

namespace kova::instruments {

namespace {

using U = ParamUnit;
using C = ParamCurve;
using S = ParamShownAs;

// Position is the stored value: 2 shows "Saw", the default of both oscillators. Reordering or
// inserting labels would change what existing preset values select.
const char* const kWaveLabels[] = {"Sine", "Triangle", "Saw", "Square", "Pulse", "Noise"};
const char* const kFilterLabels[] = {"LP 12", "LP 24", "HP 12", "HP 24", "BP 12", "Notch"};
const char* const kLfoLabels[] = {"Sine", "Triangle", "Saw Up", "Saw Down", "Square", "Sample & Hold", "Smooth Random"};
const char* const kSourceLabels[] = {"Off",       "LFO 1",     "LFO 2",      "Mod Env",   "Velocity",
                                     "Key Track", "Mod Wheel", "Aftertouch", "Pitch Bend"};
const char* const kTargetLabels[] = {"Off",      "Pitch",     "Osc 2 Pitch", "Pulse Width", "Osc Mix",
                                     "Cutoff",   "Resonance", "Amp",         "Pan",         "Detune"};
const char* const kVoiceModeLabels[] = {"Poly", "Mono", "Legato"};

// Rows are slots; columns must stay in the order source, target, depth, because the fill loop
// copies them to three consecutive parameters.
const char* const kSlotIds[8][3] = {
    {"mod1_src", "mod1_dst", "mod1_depth"}, {"mod2_src", "mod2_dst", "mod2_depth"},
    {"mod3_src", "mod3_dst", "mod3_depth"}, {"mod4_src", "mod4_dst", "mod4_depth"},
    {"mod5_src", "mod5_dst", "mod5_depth"}, {"mod6_src", "mod6_dst", "mod6_depth"},
    {"mod7_src", "mod7_dst", "mod7_depth"}, {"mod8_src", "mod8_dst", "mod8_depth"},
};
const char* const kSlotNames[8][3] = {
    {"Mod 1 Source", "Mod 1 Target", "Mod 1 Depth"}, {"Mod 2 Source", "Mod 2 Target", "Mod 2 Depth"},
    {"Mod 3 Source", "Mod 3 Target", "Mod 3 Depth"}, {"Mod 4 Source", "Mod 4 Target", "Mod 4 Depth"},
    {"Mod 5 Source", "Mod 5 Target", "Mod 5 Depth"}, {"Mod 6 Source", "Mod 6 Target", "Mod 6 Depth"},
    {"Mod 7 Source", "Mod 7 Target", "Mod 7 Depth"}, {"Mod 8 Source", "Mod 8 Target", "Mod 8 Depth"},
};
const char* const kSlotGroups[8] = {"Mod 1", "Mod 2", "Mod 3", "Mod 4", "Mod 5", "Mod 6", "Mod 7", "Mod 8"};

// N is deduced from the label array, so the label count cannot drift from the table. max is passed
// by hand and must be N - 1: six waveforms need 5. The default is 0, the first label; withDefault
// changes it.
template <std::size_t N>
PluginParam select(const char* id, const char* name, float max, const char* group, const char* const (&labels)[N],
                   bool advanced = false) {
    return PluginParam(id, name, 0, max, 0, U::None, C::Linear, S::Select, advanced, group, 1, 0, labels,
                       static_cast<std::uint8_t>(N));
}

// With no labels to show, the label pointer is null and its count 0. Entries using the Stepped
// curve pass step 1, the others pass step 0.
PluginParam knob(const char* id, const char* name, float min, float max, float def, U unit, C curve,
                 const char* group, float step, std::uint8_t precision) {
    return PluginParam(id, name, min, max, def, unit, curve, S::Knob, false, group, step, precision, nullptr, 0);
}

PluginParam toggle(const char* id, const char* name, const char* group) {
    return PluginParam(id, name, 0, 1, 0, U::None, C::Linear, S::Toggle, false, group, 1, 0, nullptr, 0);
}

// Takes a copy and sets default and current value together, so a fresh parameter starts at its
// default rather than at the 0 that select passed.
PluginParam withDefault(PluginParam p, float def) {
    p.defaultValue = def;
    p.value = def;
    return p;
}

// Pairs of parameter index and value, in that parameter's own unit: {12, 1400} is a cutoff of 1400
// Hz. No index repeats within a table, so the order of pairs carries no meaning. Here 33 to 35
// fill the first modulation slot: LFO 1 to Cutoff at 14 percent.
constexpr SynthPresetValue kWarmPad[] = {
    {0, 2},   {1, 2},    {3, 7},    {4, 45},   {8, 3},     {9, 18},   {10, 80},  {11, 1},   {12, 1400},
    {13, 0.2f}, {15, 35}, {21, 800}, {22, 2000}, {23, 40},  {24, 1500}, {17, 600}, {18, 1500}, {19, 85},
    {20, 1200}, {25, 0.35f}, {28, 1200}, {33, 1}, {34, 5},  {35, 14},  {63, -0.5f},
};
constexpr SynthPresetValue kBrightLead[] = {
    {0, 2},   {1, 3},   {3, -6},  {4, 40},  {8, 5},   {9, 14},  {10, 55},  {11, 1},  {12, 3200}, {13, 0.35f}, {15, 45},
    {21, 2},  {22, 250}, {23, 25}, {24, 260}, {17, 3}, {18, 300}, {19, 80}, {20, 220}, {62, 35},  {63, -3},
};
// Index 57 at 1 selects Mono and 59 sets a 30 ms glide; the other presets list neither.
constexpr SynthPresetValue kSubBass[] = {
    {0, 2},  {4, 0},   {6, 70},  {8, 1},   {11, 0},  {12, 300}, {13, 0.25f}, {15, 55}, {21, 1},     {22, 140},
    {23, 0}, {24, 140}, {17, 2}, {18, 500}, {19, 75}, {20, 120}, {57, 1},    {59, 30}, {63, -0.5f},
};
constexpr SynthPresetValue kSoftKeys[] = {
    {0, 1},  {1, 0},   {4, 35},  {8, 2},   {9, 8},   {10, 35},   {11, 1},  {12, 2600}, {13, 0.1f}, {15, 30},
    {21, 2}, {22, 900}, {23, 15}, {24, 600}, {17, 4}, {18, 1200}, {19, 45}, {20, 500},  {61, 80},   {63, 3},
};
// Both sustains, 19 and 23, are 0, so the sound is shaped by the 350 ms amp decay and the 180 ms
// filter decay.
constexpr SynthPresetValue kPluck[] = {
    {0, 2},  {1, 2},   {2, 12}, {4, 30},  {11, 1},  {12, 900}, {13, 0.4f}, {15, 70}, {21, 1},
    {22, 180}, {23, 0}, {24, 180}, {17, 1}, {18, 350}, {19, 0},  {20, 200},  {62, 45}, {63, 4},
};

// Init has a null value pointer with count 0, so readers must go by the count. The other counts
// come from the arrays and follow when pairs are added.
const SynthPreset kPresets[kSynthPresetCount] = {
    {"Init", nullptr, 0},
    {"Warm Pad", kWarmPad, static_cast<std::uint32_t>(std::size(kWarmPad))},
    {"Bright Lead", kBrightLead, static_cast<std::uint32_t>(std::size(kBrightLead))},
    {"Sub Bass", kSubBass, static_cast<std::uint32_t>(std::size(kSubBass))},
    {"Soft Keys", kSoftKeys, static_cast<std::uint32_t>(std::size(kSoftKeys))},
    {"Pluck", kPluck, static_cast<std::uint32_t>(std::size(kPluck))},
};

}  // namespace

// p must point to at least 64 entries; nothing here checks it. Entries with the Log curve all have
// a minimum above 0, since a logarithm has no value there; times that may be 0, such as glide and
// the LFO fades, are Linear.
void fillSynthParameters(PluginParam* p) {
    const char* osc = "Oscillators";
    const char* flt = "Filter";
    p[0] = withDefault(select("osc1_wave", "Osc 1 Wave", 5, osc, kWaveLabels), 2);
    p[1] = withDefault(select("osc2_wave", "Osc 2 Wave", 5, osc, kWaveLabels), 2);
    p[2] = knob("osc2_semi", "Osc 2 Semi", -24, 24, 0, U::Semitones, C::Stepped, osc, 1, 0);
    p[3] = knob("osc2_fine", "Osc 2 Fine", -50, 50, 0, U::Cents, C::Linear, osc, 0, 1);
    p[4] = knob("osc_mix", "Osc Mix", 0, 100, 0, U::Percent, C::Linear, osc, 0, 0);
    p[5] = knob("pulse_width", "Pulse Width", 5, 95, 50, U::Percent, C::Linear, osc, 0, 0);
    p[6] = knob("sub_level", "Sub", 0, 100, 0, U::Percent, C::Linear, osc, 0, 0);
    p[7] = knob("noise_level", "Noise", 0, 100, 0, U::Percent, C::Linear, osc, 0, 0);
    p[8] = knob("unison", "Unison", 1, 7, 1, U::None, C::Stepped, osc, 1, 0);
    p[9] = knob("detune", "Detune", 0, 50, 12, U::Cents, C::Linear, osc, 0, 1);
    p[10] = knob("spread", "Spread", 0, 100, 60, U::Percent, C::Linear, osc, 0, 0);
    p[11] = withDefault(select("filter_type", "Filter Type", 5, flt, kFilterLabels), 1);
    p[12] = knob("cutoff", "Cutoff", 20, 20000, 20000, U::Hz, C::Log, flt, 0, 0);
    p[13] = knob("resonance", "Resonance", 0, 1, 0, U::None, C::Pow2, flt, 0, 2);
    p[14] = knob("drive", "Drive", 0, 100, 0, U::Percent, C::Linear, flt, 0, 0);
    p[15] = knob("filter_env", "Filter Env", -100, 100, 0, U::Percent, C::Linear, flt, 0, 0);
    p[16] = knob("key_track", "Key Track", 0, 100, 0, U::Percent, C::Linear, flt, 0, 0);
    const char* ampEnv = "Amp Envelope";
    p[17] = knob("amp_a", "Amp Attack", 0.5f, 10000, 5, U::Ms, C::Log, ampEnv, 0, 0);
    p[18] = knob("amp_d", "Amp Decay", 1, 20000, 400, U::Ms, C::Log, ampEnv, 0, 0);
    p[19] = knob("amp_s", "Amp Sustain", 0, 100, 70, U::Percent, C::Linear, ampEnv, 0, 0);
    p[20] = knob("amp_r", "Amp Release", 1, 20000, 250, U::Ms, C::Log, ampEnv, 0, 0);
    const char* fltEnv = "Filter Envelope";
    p[21] = knob("flt_a", "Filter Attack", 0.5f, 10000, 5, U::Ms, C::Log, fltEnv, 0, 0);
    p[22] = knob("flt_d", "Filter Decay", 1, 20000, 300, U::Ms, C::Log, fltEnv, 0, 0);
    p[23] = knob("flt_s", "Filter Sustain", 0, 100, 0, U::Percent, C::Linear, fltEnv, 0, 0);
    p[24] = knob("flt_r", "Filter Release", 1, 20000, 300, U::Ms, C::Log, fltEnv, 0, 0);
    p[25] = knob("lfo1_rate", "LFO 1 Rate", 0.01f, 40, 5, U::Hz, C::Log, "LFO 1", 0, 2);
    p[26] = select("lfo1_shape", "LFO 1 Shape", 6, "LFO 1", kLfoLabels);
    p[27] = toggle("lfo1_retrig", "LFO 1 Retrigger", "LFO 1");
    p[28] = knob("lfo1_fade", "LFO 1 Fade In", 0, 5000, 0, U::Ms, C::Linear, "LFO 1", 0, 0);
    p[29] = knob("lfo2_rate", "LFO 2 Rate", 0.01f, 40, 0.5f, U::Hz, C::Log, "LFO 2", 0, 2);
    p[30] = select("lfo2_shape", "LFO 2 Shape", 6, "LFO 2", kLfoLabels);
    p[31] = toggle("lfo2_retrig", "LFO 2 Retrigger", "LFO 2");
    p[32] = knob("lfo2_fade", "LFO 2 Fade In", 0, 5000, 0, U::Ms, C::Linear, "LFO 2", 0, 0);
    for (int k = 0; k < 8; ++k) {
        // Eight slots of three fill the gap between 32 and 57, which needs kMod1Src to be 33: slot
        // k = 7 starts at 33 + 21 = 54 and ends at 56.
        PluginParam* slot = p + kMod1Src + 3 * k;
        // Source and target default to Off and depth to 0, so an untouched slot routes nothing.
        slot[0] = select(kSlotIds[k][0], kSlotNames[k][0], 8, kSlotGroups[k], kSourceLabels, true);
        slot[1] = select(kSlotIds[k][1], kSlotNames[k][1], 9, kSlotGroups[k], kTargetLabels, true);
        slot[2] = knob(kSlotIds[k][2], kSlotNames[k][2], -100, 100, 0, U::Percent, C::Linear, kSlotGroups[k], 0, 0);
        // knob always passes false for this flag, so it is set afterwards to match the slot's two
        // selects.
        slot[2].advancedOnly = true;
    }
    const char* voice = "Voice";
    p[57] = select("voice_mode", "Voice Mode", 2, voice, kVoiceModeLabels);
    p[58] = knob("polyphony", "Polyphony", 1, 32, 16, U::None, C::Stepped, voice, 1, 0);
    p[59] = knob("glide", "Glide", 0, 2000, 0, U::Ms, C::Linear, voice, 0, 0);
    p[60] = knob("bend_range", "Bend Range", 0, 24, 2, U::Semitones, C::Stepped, voice, 1, 0);
    p[61] = knob("vel_to_amp", "Vel > Amp", 0, 100, 70, U::Percent, C::Linear, voice, 0, 0);
    p[62] = knob("vel_to_cutoff", "Vel > Cutoff", -100, 100, 0, U::Percent, C::Linear, voice, 0, 0);
    p[63] = knob("output_gain", "Output", -24, 12, 0, U::Db, C::Linear, voice, 0, 1);
}

// An index past the end returns Init instead of reading outside the table, so callers that must
// tell a bad index from Init have to check the range themselves.
const SynthPreset& synthPreset(std::uint32_t index) { return kPresets[index < kSynthPresetCount ? index : 0]; }

}  // namespace kova::instruments
