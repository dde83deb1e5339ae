// The built-in synthesiser's parameter records and presets, as fixed tables.
#pragma once

#include <cstdint>

#include "engine/effects/plugin_param.h"

namespace kova::instruments {

constexpr std::uint32_t kSynthParameterCount = 64;
constexpr std::uint32_t kSynthPresetCount = 6;

// Indices of the records the synthesiser cooks by position.
enum SynthParam : std::uint32_t {
    kOsc1Wave = 0, kOsc2Wave, kOsc2Semi, kOsc2Fine, kOscMix, kPulseWidth, kSubLevel, kNoiseLevel,
    kUnison, kDetune, kSpread, kFilterType, kCutoff, kResonance, kDrive, kFilterEnv, kKeyTrack,
    kAmpA, kAmpD, kAmpS, kAmpR, kFltA, kFltD, kFltS, kFltR,
    kLfo1Rate, kLfo1Shape, kLfo1Retrig, kLfo1Fade, kLfo2Rate, kLfo2Shape, kLfo2Retrig, kLfo2Fade,
    kMod1Src,  // slot k (0..7): source kMod1Src + 3k, target + 1, depth + 2
    kVoiceMode = 57, kPolyphony, kGlide, kBendRange, kVelToAmp, kVelToCutoff, kOutputGain,
};

// Writes the 64 records, each with its value at its default.
void fillSynthParameters(PluginParam* params);

struct SynthPresetValue {
    std::uint8_t index;
    float value;
};

struct SynthPreset {
    const char* name;
    const SynthPresetValue* values;
    std::uint32_t count;
};

const SynthPreset& synthPreset(std::uint32_t index);  // index below kSynthPresetCount

}  // namespace kova::instruments
