/*
 * Reduces level above a threshold with one gain shared by the processed channels. For each block,
 * processPlugin has updateTargets turn the parameters into targets, then per frame follows the
 * loudest channel with an envelope, asks compressorGainChangeDb for the reduction and blends the
 * result with the dry signal. preparePlugin has to run first, since it sets the rate the
 * coefficients depend on and starts the smoothed values at their targets. The enum, the preset
 * columns and the constructor's list share one order, so a new parameter must go into all three.
 */
#include "engine/effects/compressor_plugin.h"

#include <algorithm>
#include <cmath>

#include "engine/effects/param_value.h"
#include "engine/effects/plugin_registry.h"

namespace kova {

namespace {

enum : std::uint32_t { kThreshold = 0, kRatio, kKnee, kAttack, kRelease, kMakeup, kAutoMakeup, kMix };

struct CompressorPreset {
    const char* name;
    float values[CompressorPlugin::kNumParameters];  // in parameter order
};

constexpr CompressorPreset kPresets[CompressorPlugin::kNumPresets] = {
    {"Barely there", {-14.0f, 1.8f, 12.0f, 20.0f, 250.0f, 0.7f, 0.0f, 1.0f}},
    {"Even out my voice", {-20.0f, 2.8f, 9.0f, 12.0f, 180.0f, 3.9f, 0.0f, 1.0f}},
    {"Podcast & interview", {-22.0f, 3.5f, 8.0f, 8.0f, 160.0f, 5.7f, 0.0f, 1.0f}},
    {"Gaming & streaming", {-26.0f, 4.5f, 6.0f, 6.0f, 140.0f, 9.3f, 0.0f, 1.0f}},
    {"Singing", {-24.0f, 3.0f, 10.0f, 15.0f, 220.0f, 6.7f, 0.0f, 1.0f}},
    {"Loud & punchy", {-30.0f, 5.0f, 5.0f, 5.0f, 120.0f, 12.8f, 0.0f, 0.85f}},
};

constexpr float kSilenceLevel = 1.5848931e-5f;  // -96 dB
constexpr float kSettled = 0.0001f;

// Time constant = `ms`; 0 or less makes that direction instantaneous.
float envelopeCoeff(float ms, double rate) {
    // The result is the share of the old distance kept per frame: 12 ms at 48 kHz gives
    // exp(-1/576), about 0.99827, while 0 makes the envelope jump straight to the peak.
    return ms > 0.0f ? static_cast<float>(std::exp(-999.99994 / (static_cast<double>(ms) * rate))) : 0.0f;
}

}  // namespace

// Has three zones: no change below the knee, a straight line above it, and a parabola between that
// meets both without a step. With slope -0.75 and knee 8, a level at the threshold gives into = 4
// and -0.75 dB; 4 dB over gives into = 8 and -3 dB, just what the line gives there.
float compressorGainChangeDb(float e, float thr, float slope, float knee) {
    const float level = e > kSilenceLevel ? 20.0f * std::log10(e) : -96.0f;
    const float over = level - thr;
    if (2.0f * over < -knee) return 0.0f;
    // The test for a zero knee must come before the division by `knee` below; it turns the curve
    // into a hard corner at the threshold.
    if (2.0f * over > knee || knee <= 0.0f) return slope * over;
    const float into = over + knee * 0.5f;
    return slope * into * into * (0.5f / knee);
}

CompressorPlugin::CompressorPlugin()
    : params_{{
          PluginParam("threshold", "Threshold", -60.0f, 0.0f, -20.0f, ParamUnit::Db, ParamCurve::Linear,
                      ParamShownAs::Knob, false, "", 0.0f, 1, nullptr, 0),
          PluginParam("ratio", "Ratio", 1.0f, 20.0f, 2.8f, ParamUnit::Ratio, ParamCurve::Log, ParamShownAs::Knob,
                      false, "", 0.0f, 1, nullptr, 0),
          PluginParam("knee", "Knee", 0.0f, 24.0f, 9.0f, ParamUnit::Db, ParamCurve::Linear, ParamShownAs::Knob, true,
                      "", 0.0f, 1, nullptr, 0),
          PluginParam("attack", "Attack", 0.1f, 100.0f, 12.0f, ParamUnit::Ms, ParamCurve::Log, ParamShownAs::Knob,
                      false, "", 0.0f, 1, nullptr, 0),
          PluginParam("release", "Release", 10.0f, 1000.0f, 180.0f, ParamUnit::Ms, ParamCurve::Log,
                      ParamShownAs::Knob, false, "", 0.0f, 0, nullptr, 0),
          PluginParam("makeup", "Makeup", -12.0f, 24.0f, 3.9f, ParamUnit::Db, ParamCurve::Linear, ParamShownAs::Knob,
                      false, "", 0.0f, 1, nullptr, 0),
          PluginParam("auto_makeup", "Auto Makeup", 0.0f, 1.0f, 0.0f, ParamUnit::None, ParamCurve::Linear,
                      ParamShownAs::Toggle, false, "", 1.0f, 2, nullptr, 0),
          PluginParam("mix", "Mix", 0.0f, 1.0f, 1.0f, ParamUnit::Percent, ParamCurve::Linear, ParamShownAs::Knob, true,
                      "", 0.0f, 0, nullptr, 0),
      }} {}

const PluginParam* CompressorPlugin::parameter(std::uint32_t index) const {
    return &params_[index < kNumParameters ? index : 0];
}

PluginParam* CompressorPlugin::parameter(std::uint32_t index) {
    return &params_[index < kNumParameters ? index : 0];
}

const char* CompressorPlugin::presetName(std::uint32_t index) const {
    return index < kNumPresets ? kPresets[index].name : "";
}

bool CompressorPlugin::loadPreset(std::uint32_t index) {
    // A bad index leaves the parameters untouched. A good one only stores values, which the next
    // processed block picks up and glides to.
    if (index >= kNumPresets) return false;
    for (std::uint32_t i = 0; i < kNumParameters; ++i) params_[i].setClamped(kPresets[index].values[i]);
    return true;
}

const char* CompressorPlugin::meterName(std::uint32_t) const { return "grDb"; }

float CompressorPlugin::meterValue(std::uint32_t) const { return grDb_.get(); }

void CompressorPlugin::resetState() { envelope_ = 0.0f; }

void CompressorPlugin::resetMeters() { grDb_.set(0.0f); }

void CompressorPlugin::updateTargets() {
    const double rate = static_cast<double>(format_.rate);
    const auto coeff = [rate](float ms) { return envelopeCoeff(ms, rate); };
    // The coefficient depends on the rate as well as the time, hence the lambda that captures the
    // current rate.
    attack_.update(loadParamValue(params_[kAttack]), coeff);
    release_.update(loadParamValue(params_[kRelease]), coeff);

    const float t = loadParamValue(params_[kThreshold]);
    const float ratio = loadParamValue(params_[kRatio]);
    const float knee = loadParamValue(params_[kKnee]);
    const float makeup = loadParamValue(params_[kMakeup]);
    const float autoMakeup = loadParamValue(params_[kAutoMakeup]);
    // The powers below run only when one of these five controls has moved. The cached copies hold
    // the raw parameter values, not the limited ones, so that the comparison stays like with like.
    if (movedFrom(t, cachedThreshold_) || movedFrom(ratio, cachedRatio_) || movedFrom(knee, cachedKnee_) ||
        movedFrom(makeup, cachedMakeup_) || movedFrom(autoMakeup, cachedAutoMakeup_)) {
        // Keeps the slope at 0 or below, so the curve can only reduce: ratio 4 gives -0.75, ratio
        // 1 gives 0.
        const float r = std::max(ratio, 1.0f);
        targetThreshold_ = t;
        targetSlope_ = 1.0f / r - 1.0f;
        targetKnee_ = std::max(knee, 0.0f);
        smoothingOn_ = true;
        // Automatic makeup restores half the reduction a 0 dBFS level would receive.
        const double makeupDb = autoMakeup < 0.5f ? static_cast<double>(makeup)
                                                  : 0.5 * static_cast<double>(targetSlope_) * static_cast<double>(t);
        // Automatic makeup with threshold -20 and ratio 4 is 0.5 x -0.75 x -20 = 7.5 dB, a gain of
        // about 2.37; the manual makeup value is then ignored.
        targetMakeup_ = static_cast<float>(std::pow(10.0, 0.05 * makeupDb));
        // The lower edge of the knee as a linear level, to be compared with the envelope directly:
        // threshold -20 and knee 9 give -24.5 dB, about 0.06.
        kneeStart_ = static_cast<float>(
            std::pow(10.0, 0.05 * (static_cast<double>(t) - static_cast<double>(targetKnee_) * 0.5)));
        cachedThreshold_ = t;
        cachedRatio_ = ratio;
        cachedKnee_ = knee;
        cachedMakeup_ = makeup;
        cachedAutoMakeup_ = autoMakeup;
    }
    targetMix_ = std::clamp(loadParamValue(params_[kMix]), 0.0f, 1.0f);
}

bool CompressorPlugin::preparePlugin(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) {
    const DynamicsFormat format = DynamicsFormat::from(maxFrames, channelCount, rate);
    // Preparing again with an equal format keeps the envelope and any glide in progress.
    if (prepared_ && format == format_) return true;
    format_ = format;
    smoothing_ = static_cast<float>(std::exp(-100.0 / static_cast<double>(format_.rate)));  // 10 ms
    envelope_ = 0.0f;
    // Makes both coefficients stale, because a time in ms maps to another value at a new rate.
    attack_.fromMs = release_.fromMs = -1.0f;
    // These values lie outside the parameter ranges, so updateTargets sees a change and computes
    // its targets. Threshold and makeup can be negative, which is why -1 would not do for them.
    cachedRatio_ = cachedKnee_ = cachedAutoMakeup_ = -1.0f;
    cachedThreshold_ = cachedMakeup_ = 1e9f;
    updateTargets();
    // The first block applies the parameters without a glide.
    threshold_ = targetThreshold_;
    slope_ = targetSlope_;
    knee_ = targetKnee_;
    currentMakeup_ = targetMakeup_;
    currentMix_ = targetMix_;
    // updateTargets has just switched smoothing on; with the current values already at their
    // targets there is nothing to glide.
    smoothingOn_ = false;
    prepared_ = true;
    return true;
}

void CompressorPlugin::releasePlugin() {
    envelope_ = 0.0f;
    grDb_.set(0.0f);
    // Makes the next preparePlugin do its full setup even for the same format.
    prepared_ = false;
}

void CompressorPlugin::processPlugin(AudioBlock& out, const AudioBlock& in) {
    const std::uint32_t frames = std::min(out.frames, in.frames);
    out.frames = frames;
    // Both blocks are stepped with the output's channel count, so the input has to be interleaved
    // with the same number of channels.
    const std::uint32_t stride = out.channels;
    const std::uint32_t used = std::min(stride, format_.channels);
    // Leaves before touching envelope, glides or meter, but after `out.frames` has been cut to the
    // shared length.
    if (frames == 0 || used == 0 || out.data == nullptr || in.data == nullptr) return;

    updateTargets();
    const float k = smoothing_;
    float e = envelope_;
    float makeup = currentMakeup_;
    float mix = currentMix_;
    float blockGr = 0.0f;

    for (std::uint32_t f = 0; f < frames; ++f) {
        const float* src = in.data + static_cast<std::size_t>(f) * stride;
        float* dst = out.data + static_cast<std::size_t>(f) * stride;

        // Linked: the loudest channel drives one gain for all.
        float peak = 0.0f;
        for (std::uint32_t c = 0; c < used; ++c) peak = std::max(peak, std::fabs(finiteOrZero(src[c])));
        makeup = glideToward(makeup, targetMakeup_, k);
        mix = glideToward(mix, targetMix_, k);
        // A rising peak uses the attack coefficient and a falling one the release; with a
        // coefficient of 0.5, an envelope of 0.2 and a peak of 1 give 0.6.
        e = peak + (e - peak) * (peak > e ? attack_.value : release_.value);

        float gain = makeup;
        if (smoothingOn_) {
            threshold_ = glideToward(threshold_, targetThreshold_, k);
            slope_ = glideToward(slope_, targetSlope_, k);
            knee_ = glideToward(knee_, targetKnee_, k);
        }
        // Quiet input below the knee skips the logarithm and the power.
        if (smoothingOn_ || e >= kneeStart_) {
            const float change = compressorGainChangeDb(e, threshold_, slope_, knee_);
            blockGr = std::max(blockGr, -change);
            gain = std::pow(10.0f, 0.05f * change) * makeup;
        }

        for (std::uint32_t c = 0; c < used; ++c) {
            const float x = finiteOrZero(src[c]);
            // Makeup is part of `gain` and so reaches only the wet share: mix 0 returns x itself,
            // mix 1 returns x * gain.
            dst[c] = x + (x * gain - x) * mix;
        }
        // Channels beyond the prepared count pass through without gain and don't influence the
        // envelope.
        for (std::uint32_t c = used; c < stride; ++c) dst[c] = finiteOrZero(src[c]);
    }

    currentMakeup_ = makeup;
    currentMix_ = mix;
    // An exponential glide only creeps towards its target, so close values are snapped at the end
    // of the block; that brings back the shortcut for quiet input.
    if (smoothingOn_ && std::fabs(threshold_ - targetThreshold_) <= kSettled &&
        std::fabs(slope_ - targetSlope_) <= kSettled && std::fabs(knee_ - targetKnee_) <= kSettled) {
        threshold_ = targetThreshold_;
        slope_ = targetSlope_;
        knee_ = targetKnee_;
        smoothingOn_ = false;
    }
    // Ends the endless decay in silence at exactly zero, before it reaches slow subnormal numbers.
    envelope_ = e < 1e-20f ? 0.0f : e;

    // The deepest reduction as heard after the dry/wet blend, makeup not counted.
    float reduction = 0.0f;
    if (blockGr != 0.0f) {
        // With 6 dB of reduction and mix 0.5, wet is about 0.501, the blend about 0.751 and the
        // meter shows about 2.5 dB. The blend uses the mix reached at the block's end.
        const float wet = std::pow(10.0f, -0.05f * blockGr);
        reduction = std::max(0.0f, -20.0f * std::log10(std::max(1.0f + (wet - 1.0f) * mix, 0.000001f)));
    }
    grDb_.set(reduction);
    if (reduction > 0.0f) raisePeak(grPeak, reduction);
}

std::unique_ptr<PluginBase> makeCompressorPlugin() { return std::make_unique<CompressorPlugin>(); }

void CompressorPlugin::registerSelf(PluginRegistry& registry) {
    // Makes a repeated call a no-op, so the first entry under this id stays.
    if (registry.contains("compressor")) return;
    registry.registerType("compressor", "KOVA Compressor", "Dynamics", PluginFactory(&makeCompressorPlugin), true);
}

}  // namespace kova
