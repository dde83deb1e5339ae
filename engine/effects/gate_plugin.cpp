/*
 * Turns quiet passages down. In each frame the loudest filtered channel feeds an envelope, the
 * envelope drives state_, the state picks a target of 1 or floorGain_, and stepGain moves one
 * shared gain towards it. processPlugin calls updateCoefficients before the first frame, so
 * parameter changes take effect at block borders. preparePlugin has to come first, because the
 * coefficients depend on the rate in format_; it also invalidates the cached parameter values so
 * that the next block recomputes everything.
 */
#include "engine/effects/gate_plugin.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/effects/param_value.h"
#include "engine/effects/plugin_registry.h"

namespace kova {

namespace {

// Indexes both params_ and each preset's values, so this order must match the constructor's list.
enum : std::uint32_t { kThreshold = 0, kRange, kAttack, kHold, kRelease, kHysteresis, kSidechain };

struct GatePreset {
    const char* name;
    float values[GatePlugin::kNumParameters];  // in parameter order
};

// The second row holds the same values as the constructor's defaults.
constexpr GatePreset kPresets[GatePlugin::kNumPresets] = {
    {"Room tone only", {-55.0f, 16.0f, 3.0f, 200.0f, 600.0f, 4.0f, 80.0f}},
    {"Breaths & clicks", {-46.0f, 20.0f, 2.5f, 140.0f, 450.0f, 4.0f, 100.0f}},
    {"Keyboard & desk", {-42.0f, 24.0f, 2.2f, 90.0f, 350.0f, 4.0f, 120.0f}},
    {"People nearby", {-38.0f, 26.0f, 2.4f, 100.0f, 380.0f, 4.0f, 110.0f}},
    {"Loud room", {-34.0f, 28.0f, 2.2f, 80.0f, 300.0f, 4.0f, 150.0f}},
    {"Never cut me off", {-60.0f, 10.0f, 4.0f, 300.0f, 900.0f, 4.0f, 60.0f}},
};

// 1/sqrt(2) gives a second-order high-pass a flat passband with no peak at the cut frequency.
constexpr float kSidechainQ = 0.7071068f;

// Amplitude ratio, 20 dB per factor of ten: -20 dB gives 0.1 and 0 dB gives 1.
float dbToGain(double db) { return static_cast<float>(std::pow(10.0, db * 0.05)); }

}  // namespace

GatePlugin::GatePlugin()
    : params_{{
          PluginParam("threshold", "Threshold", -80.0f, 0.0f, -46.0f, ParamUnit::Db, ParamCurve::Linear,
                      ParamShownAs::Knob, false, "", 0.0f, 1, nullptr, 0),
          PluginParam("range", "Range", 0.0f, 80.0f, 20.0f, ParamUnit::Db, ParamCurve::Linear, ParamShownAs::Knob,
                      false, "", 0.0f, 0, nullptr, 0),
          PluginParam("attack", "Attack", 0.5f, 10.0f, 2.5f, ParamUnit::Ms, ParamCurve::Log, ParamShownAs::Knob, false,
                      "", 0.0f, 2, nullptr, 0),
          PluginParam("hold", "Hold", 0.0f, 500.0f, 140.0f, ParamUnit::Ms, ParamCurve::Linear, ParamShownAs::Knob,
                      false, "", 0.0f, 0, nullptr, 0),
          PluginParam("release", "Release", 5.0f, 2000.0f, 450.0f, ParamUnit::Ms, ParamCurve::Log, ParamShownAs::Knob,
                      false, "", 0.0f, 0, nullptr, 0),
          PluginParam("hysteresis", "Hysteresis", 3.0f, 6.0f, 4.0f, ParamUnit::Db, ParamCurve::Linear,
                      ParamShownAs::Knob, true, "", 0.0f, 1, nullptr, 0),
          PluginParam("sc_hpf", "Sidechain HPF", 20.0f, 2000.0f, 100.0f, ParamUnit::Hz, ParamCurve::Log,
                      ParamShownAs::Knob, true, "Sidechain", 0.0f, 0, nullptr, 0),
      }} {}

const PluginParam* GatePlugin::parameter(std::uint32_t index) const {
    return &params_[index < kNumParameters ? index : 0];
}

PluginParam* GatePlugin::parameter(std::uint32_t index) { return &params_[index < kNumParameters ? index : 0]; }

const char* GatePlugin::presetName(std::uint32_t index) const {
    return index < kNumPresets ? kPresets[index].name : "";
}

// An index out of range returns false and leaves the parameters untouched.
bool GatePlugin::loadPreset(std::uint32_t index) {
    if (index >= kNumPresets) return false;
    for (std::uint32_t i = 0; i < kNumParameters; ++i) params_[i].setClamped(kPresets[index].values[i]);
    return true;
}

const char* GatePlugin::meterName(std::uint32_t index) const {
    if (index == 0) return "grDb";
    if (index == 1) return "detDb";
    return "";
}

float GatePlugin::meterValue(std::uint32_t index) const { return index == 0 ? grDb_.get() : detDb_.get(); }

void GatePlugin::resetMeters() {
    grDb_.set(0.0f);
    detDb_.set(-96.0f);
}

// Clears what the signal left behind but keeps coefficients and cached parameters, which still fit
// the format. With gain_ negative the next block starts at the floor instead of fading down from
// an open gate.
void GatePlugin::resetState() {
    for (BiquadSection& s : sidechain_) s.clearState();
    envelope_ = 0.0f;
    state_ = GateState::Closed;
    holdCounter_ = 0;
    gain_ = -1.0f;
    rampTarget_ = -1.0f;
}

bool GatePlugin::preparePlugin(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) {
    const DynamicsFormat format = DynamicsFormat::from(maxFrames, channelCount, rate);
    // An identical format keeps the envelope, state and gain, so preparing again does not close an
    // open gate.
    if (prepared_ && format == format_) return true;
    format_ = format;
    const double r = static_cast<double>(format_.rate);
    // Share of the old distance kept per sample: at 48000 Hz about 0.812 while rising and 0.9993
    // while falling.
    envAttack_ = static_cast<float>(std::exp(-9999.999 / r));   // 0.1 ms
    envRelease_ = static_cast<float>(std::exp(-33.333332 / r));  // 30 ms
    resetState();
    // These values lie outside the parameter ranges, which forces a full recompute at the new
    // rate. Threshold needs its own marker because -1 dB is a valid setting.
    cachedThreshold_ = 1e9f;
    cachedRange_ = cachedAttack_ = cachedHold_ = cachedRelease_ = cachedHysteresis_ = cachedSidechain_ = -1.0f;
    prepared_ = true;
    return true;
}

void GatePlugin::releasePlugin() {
    resetState();
    resetMeters();
    // Makes the next preparePlugin rebuild even when the format is unchanged.
    prepared_ = false;
}

// Runs once per block and redoes the pow, exp and filter design work only for groups whose inputs
// moved.
void GatePlugin::updateCoefficients() {
    const float t = loadParamValue(params_[kThreshold]);
    const float range = loadParamValue(params_[kRange]);
    const float attack = loadParamValue(params_[kAttack]);
    const float hold = loadParamValue(params_[kHold]);
    const float release = loadParamValue(params_[kRelease]);
    const float hysteresis = loadParamValue(params_[kHysteresis]);
    const float sidechain = loadParamValue(params_[kSidechain]);
    const double rate = static_cast<double>(format_.rate);

    // Both thresholds depend on both inputs. At -46 dB with 4 dB of hysteresis the gate opens
    // above 0.0050 and starts to close at -50 dB, 0.0032.
    if (movedFrom(t, cachedThreshold_) || movedFrom(hysteresis, cachedHysteresis_)) {
        openThreshold_ = dbToGain(t);
        closeThreshold_ = dbToGain(static_cast<double>(t) - static_cast<double>(hysteresis));
        cachedThreshold_ = t;
        cachedHysteresis_ = hysteresis;
    }
    if (movedFrom(range, cachedRange_) || movedFrom(attack, cachedAttack_) || movedFrom(release, cachedRelease_)) {
        floorGain_ = dbToGain(-static_cast<double>(range));
        // The ramps travel at least 1 dB, so a tiny range still opens and closes in time.
        const double rm = std::max(static_cast<double>(range), 1.0);
        depth_ = static_cast<float>(1.0 - std::pow(10.0, -0.05 * rm));
        // At least one sample, so the step never exceeds 1. An attack of 2.5 ms at 48000 Hz is 120
        // samples, a step of 1/120.
        attackStepBase_ = static_cast<float>(1.0 / std::max(static_cast<double>(attack) * 0.001 * rate, 1.0));
        // Per-sample factor: 20 dB over 450 ms at 48000 Hz is 21600 samples, after which the
        // product of the factors is 0.1.
        releaseMultiplier_ = static_cast<float>(std::pow(10.0, -0.05 * rm / std::max(static_cast<double>(release) * 0.001 * rate, 1.0)));
        rampTarget_ = -1.0f;  // a running ramp restarts from the current gain
        cachedRange_ = range;
        cachedAttack_ = attack;
        cachedRelease_ = release;
    }
    if (movedFrom(hold, cachedHold_)) {
        holdLength_ = static_cast<std::int32_t>(std::llround(static_cast<double>(hold) * 0.001 * rate));
        cachedHold_ = hold;
    }
    if (movedFrom(sidechain, cachedSidechain_)) {
        const BiquadCoeffs coeffs = highPassCoeffs(sidechain, kSidechainQ, static_cast<float>(format_.rate));
        // Only the coefficients are replaced; the filter memory carries on, so moving the cut does
        // not restart the detector.
        for (BiquadSection& s : sidechain_) s.coeffs = coeffs;
        cachedSidechain_ = sidechain;
    }
}

// Falling and rising differ: the fall needs no memory beyond g, while the rise follows a curve
// kept in the ramp fields between calls.
float GatePlugin::stepGain(float g, float t) {
    if (g >= t) {
        rampTarget_ = -1.0f;
        // Falls by the full range per release time, never below the target.
        return g > t ? std::max(g * releaseMultiplier_, t) : g;
    }
    if (t != rampTarget_) {
        // The ramp's length scales with the share of the depth still to travel.
        rampStart_ = g;
        rampTarget_ = t;
        rampPhase_ = 0.0f;
        // With depth_ 0.9, opening from 0.1 takes the full attack, and from 0.55 half of it. The
        // lower bound of 0.05 limits the speed-up to 20 times.
        rampStep_ = attackStepBase_ / std::max((t - g) / depth_, 0.05f);
    }
    rampPhase_ = std::min(rampPhase_ + rampStep_, 1.0f);
    // Returning t exactly lets the next call take the first branch and end the ramp.
    if (rampPhase_ >= 1.0f) return t;
    return rampStart_ + (t - rampStart_) * (0.5f - 0.5f * std::cos(std::numbers::pi_v<float> * rampPhase_));
}

void GatePlugin::processPlugin(AudioBlock& out, const AudioBlock& in) {
    const std::uint32_t frames = std::min(out.frames, in.frames);
    out.frames = frames;
    const std::uint32_t stride = out.channels;
    // Channels beyond the prepared count have no detector and are copied through without gain.
    const std::uint32_t used = std::min(stride, format_.channels);
    if (frames == 0 || used == 0 || out.data == nullptr || in.data == nullptr) return;

    updateCoefficients();
    // Must follow updateCoefficients, which sets floorGain_.
    float g = gain_ >= 0.0f ? gain_ : floorGain_;
    float env = envelope_;
    float blockPeak = 0.0f;

    for (std::uint32_t f = 0; f < frames; ++f) {
        const float* src = in.data + static_cast<std::size_t>(f) * stride;
        float* dst = out.data + static_cast<std::size_t>(f) * stride;

        // One detector for all channels, so a loud channel opens the gate for every one.
        float det = 0.0f;
        for (std::uint32_t c = 0; c < used; ++c) det = std::max(det, std::fabs(sidechain_[c].process(finiteOrZero(src[c]))));
        // One-pole smoothing towards det, fast up and slow down, so the envelope does not dip
        // between the peaks of a voice.
        env = det + (env - det) * (det > env ? envAttack_ : envRelease_);
        blockPeak = std::max(blockPeak, env);

        float target = 1.0f;
        switch (state_) {
            case GateState::Closed:
                if (env > openThreshold_) {
                    state_ = GateState::Open;
                } else {
                    target = floorGain_;
                }
                break;
            case GateState::Open:
                // Also true when env equals the threshold, so digital silence always leaves Open.
                if (!(env > closeThreshold_)) {
                    holdCounter_ = static_cast<std::uint32_t>(std::max(holdLength_, 0));
                    state_ = GateState::Hold;
                }
                break;
            case GateState::Hold:
                // Reopening takes the higher threshold. A level between the two lets the hold run
                // out, while in Open the same level keeps the gate open.
                if (env > openThreshold_) {
                    state_ = GateState::Open;
                } else if (holdCounter_ == 0) {
                    state_ = GateState::Closed;
                    target = floorGain_;
                } else {
                    // A hold of 140 ms at 48000 Hz counts 6720 samples down with the target still
                    // at 1.
                    --holdCounter_;
                }
                break;
        }
        g = stepGain(g, target);

        for (std::uint32_t c = 0; c < used; ++c) dst[c] = g * finiteOrZero(src[c]);
        for (std::uint32_t c = used; c < stride; ++c) dst[c] = finiteOrZero(src[c]);
    }

    // Drops a vanishing tail to zero so that it does not decay into slow denormal numbers across
    // blocks.
    envelope_ = env < 1e-20f ? 0.0f : env;
    gain_ = g;

    // Reports the gain of the block's last frame, so 0.1 reads 20 dB. The lower bound keeps log10
    // off zero and limits the reading to 120 dB.
    const float reduction = g >= 1.0f ? 0.0f : -20.0f * std::log10(std::max(g, 0.000001f));
    grDb_.set(reduction);
    detDb_.set(blockPeak > 0.00001f ? 20.0f * std::log10(blockPeak) : -96.0f);
    if (reduction > 0.0f) raisePeak(grPeak, reduction);
}

std::unique_ptr<PluginBase> makeGatePlugin() { return std::make_unique<GatePlugin>(); }

void GatePlugin::registerSelf(PluginRegistry& registry) {
    if (registry.contains("gate")) return;
    // The three strings repeat typeId, displayName and category and have to stay equal to them.
    registry.registerType("gate", "KOVA Gate", "Noise", PluginFactory(&makeGatePlugin), true);
}

}  // namespace kova
