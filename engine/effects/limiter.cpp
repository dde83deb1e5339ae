/*
 * Adapts LimiterDsp to the plugin interface: parameters and presets live here, while the audio
 * work and its state live in dsp_. Lookahead is handed over in preparePlugin, and the other four
 * values are collected afresh for every block in processPlugin. The gain reduction that dsp_
 * reports afterwards serves both the meter and the recorded peak.
 */
#include "engine/effects/limiter.h"

#include <atomic>
#include <cstring>

#include "engine/effects/plugin_registry.h"

namespace kova {

namespace {

// Positions in params_ and in each preset row; the constructor's list must keep the same order.
enum : std::uint32_t { kCeiling = 0, kRelease = 1, kLookahead = 2, kTruePeak = 3, kDrive = 4 };

struct LimiterPreset {
    const char* name;
    float values[LimiterPlugin::kNumParameters];  // in parameter order
};

// Every row carries the default lookahead of 1.5 ms, so loading a preset changes the delay only if
// the user had moved that parameter.
constexpr LimiterPreset kPresets[LimiterPlugin::kNumPresets] = {
    {"Safety catch", {-3.0f, 200.0f, 1.5f, 1.0f, 1.0f}},
    {"Streaming", {-1.0f, 110.0f, 1.5f, 1.0f, 2.0f}},
    {"Podcast delivery", {-2.0f, 130.0f, 1.5f, 1.0f, 2.0f}},
    {"Voice message", {-1.0f, 90.0f, 1.5f, 1.0f, 4.0f}},
    {"Under music", {-6.0f, 150.0f, 1.5f, 1.0f, 1.0f}},
    {"Loud & dense", {-0.5f, 80.0f, 1.5f, 1.0f, 6.0f}},
};

// Request threads write parameter values while the render thread runs; read each whole.
float readValue(PluginParam& param) { return std::atomic_ref<float>(param.value).load(std::memory_order_relaxed); }

}  // namespace

// The defaults match the "Streaming" preset except for drive, which starts at 0 dB, so a new
// instance adds no level of its own.
LimiterPlugin::LimiterPlugin()
    : params_{{
          PluginParam("ceiling", "Ceiling", -12.0f, 0.0f, -1.0f, ParamUnit::Db, ParamCurve::Linear,
                      ParamShownAs::Knob, false, "", 0.0f, 1, nullptr, 0),
          PluginParam("release", "Release", 20.0f, 500.0f, 110.0f, ParamUnit::Ms, ParamCurve::Log, ParamShownAs::Knob,
                      false, "", 0.0f, 0, nullptr, 0),
          PluginParam("lookahead", "Lookahead", 0.5f, 5.0f, 1.5f, ParamUnit::Ms, ParamCurve::Linear,
                      ParamShownAs::Knob, true, "", 0.0f, 1, nullptr, 0),
          PluginParam("true_peak", "True Peak", 0.0f, 1.0f, 1.0f, ParamUnit::None, ParamCurve::Linear,
                      ParamShownAs::Toggle, true, "", 1.0f, 2, nullptr, 0),
          PluginParam("drive", "Drive", 0.0f, 12.0f, 0.0f, ParamUnit::Db, ParamCurve::Linear, ParamShownAs::Knob,
                      false, "", 0.0f, 1, nullptr, 0),
      }} {}

// The record is a member of the plugin, so the pointer is valid only as long as the plugin lives.
const PluginParam* LimiterPlugin::parameter(std::uint32_t index) const {
    return &params_[index < kNumParameters ? index : 0];
}

PluginParam* LimiterPlugin::parameter(std::uint32_t index) { return &params_[index < kNumParameters ? index : 0]; }

const char* LimiterPlugin::presetName(std::uint32_t index) const {
    return index < kNumPresets ? kPresets[index].name : "";
}

// Lookahead is stored along with the rest, but processPlugin does not pass it on; it waits for the
// next preparePlugin.
bool LimiterPlugin::loadPreset(std::uint32_t index) {
    if (index >= kNumPresets) return false;
    for (std::uint32_t i = 0; i < kNumParameters; ++i) params_[i].setClamped(kPresets[index].values[i]);
    return true;
}

// Compares the text, not the pointer; a null id counts as not structural.
bool LimiterPlugin::isStructuralParameter(const char* paramId) const {
    return paramId != nullptr && std::strcmp(paramId, "lookahead") == 0;
}

// There is a single meter, so the index is ignored here and in meterValue.
const char* LimiterPlugin::meterName(std::uint32_t) const { return "grDb"; }

float LimiterPlugin::meterValue(std::uint32_t) const { return dsp_.gainReductionDb(); }

bool LimiterPlugin::preparePlugin(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) {
    // The result of dsp_ is passed on, so a failed prepare reaches the caller.
    return dsp_.prepare(maxFrames, channelCount, rate, readValue(params_[kLookahead]));
}

void LimiterPlugin::processPlugin(AudioBlock& out, const AudioBlock& in) {
    // A fresh copy per block keeps the settings constant while dsp_ works, even if a parameter is
    // written meanwhile.
    LimiterSettings settings;
    settings.ceilingDb = readValue(params_[kCeiling]);
    settings.releaseMs = readValue(params_[kRelease]);
    settings.truePeak = readValue(params_[kTruePeak]);
    settings.driveDb = readValue(params_[kDrive]);
    // Frame and channel counts come from out, so in must hold at least as many frames in the same
    // layout.
    dsp_.process(out.data, in.data, out.frames, out.channels, settings);
    // Read after process, so it covers the block just rendered.
    const float reduction = dsp_.gainReductionDb();
    if (reduction > 0.0f) raisePeak(grPeak, reduction);
}

void LimiterPlugin::releasePlugin() { dsp_.release(); }

void LimiterPlugin::resetState() { dsp_.reset(); }

void LimiterPlugin::resetMeters() { dsp_.clearGainReduction(); }

std::unique_ptr<PluginBase> makeLimiterPlugin() { return std::make_unique<LimiterPlugin>(); }

void LimiterPlugin::registerSelf(PluginRegistry& registry) {
    // Id, name and category repeat what typeId, displayName and category return; change them
    // together.
    registry.registerType("limiter", "KOVA Limiter", "Dynamics", PluginFactory(&makeLimiterPlugin), true);
}

}  // namespace kova
