/*
 * Sends audio through a low cut, a high cut and a hum remover in series, then an output gain.
 * processPlugin works in runs of up to 16 frames: it reads the parameters, lets updateCutBank and
 * updateHumBank adjust the three FilterBanks, then filters the frames and steps the crossfade
 * counters. A change of slope or hum setting that arrives during a crossfade waits, because each
 * run compares the parameters with the bank's key again. preparePlugin has to come first, as it
 * sets the rate, channel count and fade length.
 */
#include "engine/effects/filter_plugin.h"

#include <algorithm>
#include <cmath>

#include "engine/effects/param_value.h"
#include "engine/effects/plugin_registry.h"

namespace kova {

namespace {

// Positions in params_. The constructor's list and the rows of kPresets follow the same order, so
// a new entry has to go into all three.
enum : std::uint32_t { kLowCut = 0, kLowCutSlope, kHighCut, kHighCutSlope, kHum, kHumHarmonics, kOutputGain };

constexpr std::uint32_t kSubBlock = 16;
constexpr std::uint32_t kFallbackRate = 48000;
constexpr std::uint32_t kFallbackBlock = 4096;

constexpr const char* kSlopeLabels[] = {"Off", "12 dB/oct", "24 dB/oct", "48 dB/oct"};
constexpr const char* kHumLabels[] = {"Off", "50 Hz", "60 Hz"};

// Stages by slope index: off, 12, 24 and 48 dB/oct.
constexpr std::uint32_t kSlopeStages[] = {0, 1, 2, 4};
// Pole-pair Qs of the Butterworth filters of order 2, 4 and 8, lowest first.
constexpr float kSecondOrderQ = 0.70710677f;
// A section's gain at the cutoff equals its Q. Each set multiplies to 0.7071, so every slope is 3
// dB down at the cutoff.
constexpr float kFourthOrderQ[] = {0.5411961f, 1.3065629f};
constexpr float kEighthOrderQ[] = {0.50979561f, 0.60134489f, 0.89997619f, 2.5629156f};

struct FilterPreset {
    const char* name;
    float values[FilterPlugin::kNumParameters];  // in parameter order
};

// Telephone, for example, cuts at 300 and 3400 Hz with slope index 2 (24 dB/oct), leaves hum
// removal off and adds 2 dB.
constexpr FilterPreset kPresets[FilterPlugin::kNumPresets] = {
    {"Cut rumble", {80, 2, 12000, 0, 0, 4, 0}},
    {"Tame pops", {90, 3, 12000, 0, 0, 4, 0}},
    {"Cut hiss", {80, 0, 8000, 2, 0, 4, 0}},
    {"Remove hum (50 Hz)", {80, 0, 12000, 0, 1, 4, 0}},
    {"Remove hum (60 Hz)", {80, 0, 12000, 0, 2, 4, 0}},
    {"Telephone", {300, 2, 3400, 2, 0, 4, 2}},
};

// `stage` has to be below `stagesDesigned`, which is 1, 2 or 4 here because an Off cut still
// designs one section.
float butterworthQ(std::uint32_t stagesDesigned, std::uint32_t stage) {
    if (stagesDesigned == 4) return kEighthOrderQ[stage];
    if (stagesDesigned == 2) return kFourthOrderQ[stage];
    return kSecondOrderQ;
}

// The clamp keeps the result usable as a table index, such as the slope into kSlopeStages.
std::int32_t roundClamped(float v, std::int32_t lo, std::int32_t hi) {
    return std::clamp(static_cast<std::int32_t>(std::lround(v)), lo, hi);
}

float dbToLinear(float db) { return static_cast<float>(std::pow(10.0, static_cast<double>(db) * 0.05)); }

float finiteOrZero(float v) { return std::isfinite(v) ? v : 0.0f; }

}  // namespace

FilterPlugin::FilterPlugin()
    : params_{{
          PluginParam("low_cut", "Low Cut", 20.0f, 2000.0f, 80.0f, ParamUnit::Hz, ParamCurve::Log, ParamShownAs::Knob,
                      false, "", 0.0f, 0, nullptr, 0),
          PluginParam("low_cut_slope", "Low Cut Slope", 0.0f, 3.0f, 2.0f, ParamUnit::None, ParamCurve::Linear,
                      ParamShownAs::Select, false, "", 1.0f, 2, kSlopeLabels, 4),
          PluginParam("high_cut", "High Cut", 1000.0f, 20000.0f, 12000.0f, ParamUnit::Hz, ParamCurve::Log,
                      ParamShownAs::Knob, false, "", 0.0f, 0, nullptr, 0),
          PluginParam("high_cut_slope", "High Cut Slope", 0.0f, 3.0f, 0.0f, ParamUnit::None, ParamCurve::Linear,
                      ParamShownAs::Select, false, "", 1.0f, 2, kSlopeLabels, 4),
          PluginParam("hum", "Hum", 0.0f, 2.0f, 0.0f, ParamUnit::None, ParamCurve::Linear, ParamShownAs::Select, false,
                      "", 1.0f, 2, kHumLabels, 3),
          PluginParam("hum_harmonics", "Hum Notches", 1.0f, 6.0f, 4.0f, ParamUnit::None, ParamCurve::Stepped,
                      ParamShownAs::Knob, false, "", 1.0f, 0, nullptr, 0),
          PluginParam("output_gain", "Output", -12.0f, 12.0f, 0.0f, ParamUnit::Db, ParamCurve::Linear,
                      ParamShownAs::Knob, false, "", 0.0f, 1, nullptr, 0),
      }} {}

// An index past the end answers the first parameter, so the result is never null.
const PluginParam* FilterPlugin::parameter(std::uint32_t index) const {
    return &params_[index < kNumParameters ? index : 0];
}

PluginParam* FilterPlugin::parameter(std::uint32_t index) { return &params_[index < kNumParameters ? index : 0]; }

const char* FilterPlugin::presetName(std::uint32_t index) const {
    return index < kNumPresets ? kPresets[index].name : "";
}

bool FilterPlugin::loadPreset(std::uint32_t index) {
    if (index >= kNumPresets) return false;
    for (std::uint32_t i = 0; i < kNumParameters; ++i) params_[i].setClamped(kPresets[index].values[i]);
    return true;
}

bool FilterPlugin::preparePlugin(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) {
    const std::uint32_t ch = std::min(channelCount != 0 ? channelCount : 2u, kMaxChannels);
    const std::uint32_t r = rate != 0 ? rate : kFallbackRate;
    const std::uint32_t block = maxFrames != 0 ? maxFrames : kFallbackBlock;
    // The same effective format keeps filter state and running crossfades.
    if (prepared_ && ch == preparedChannels_ && r == rate_ && block == preparedBlock_) return true;

    preparedChannels_ = ch;
    rate_ = r;
    preparedBlock_ = block;
    // 10 ms rounded to whole samples: 480 at 48 kHz, 221 at 22050 Hz. It divides in
    // FilterBank::run, hence the minimum of 1.
    const auto fadeLength = static_cast<std::uint32_t>(std::lround(static_cast<float>(r) * 0.010000001f));
    crossfadeSamples_ = fadeLength != 0 ? fadeLength : 1u;
    gainSmoothing_ = static_cast<float>(std::exp(-100.0 / static_cast<double>(r)));
    currentGain_ = dbToLinear(loadParamValue(params_[kOutputGain]));
    lowCut_.reset();
    highCut_.reset();
    hum_.reset();
    prepared_ = true;
    return true;
}

void FilterPlugin::releasePlugin() {
    lowCut_.reset();
    highCut_.reset();
    hum_.reset();
    prepared_ = false;
}

// Brings one cut to the wanted slope and glides its frequency. A slope change starts a crossfade,
// while a frequency change only moves the coefficients. `slope` has to be 0 to 3.
void FilterPlugin::updateCutBank(FilterBank& bank, bool lowPass, std::int32_t slope, float frequency) {
    const float limit = 0.45f * static_cast<float>(rate_);
    // Kept between 10 Hz and 0.45 of the rate, 19845 Hz at 44.1 kHz. The comparison is written so
    // that a NaN frequency ends up at the limit.
    const float f = limit >= frequency ? std::max(frequency, 10.0f) : limit;
    const std::uint32_t n = kSlopeStages[slope];
    bool reconfigured = false;

    if (bank.key < 0) {
        bank.smoothedFreq = f;
        reconfigured = true;
    } else if (slope != bank.key && bank.counter == 0) {
        // Read before the counts change below. From 12 to 48 dB/oct it is 1: stage 0 plays on and
        // stages 1 to 3 start silent. Coming from Off it is also 1, thanks to the primed section.
        const std::uint32_t oldRunning = bank.stageCount + bank.primedCount;
        bank.beginCrossfade(preparedChannels_, crossfadeSamples_);
        // Stages that were running keep their state; the rest start from silence.
        bank.clearStagesFrom(oldRunning, preparedChannels_);
        reconfigured = true;
    }
    if (reconfigured) {
        bank.key = slope;
        bank.stageCount = n;
        // An Off cut keeps one 12 dB/oct section running, ready to be switched in.
        bank.primedCount = n == 0 ? 1u : 0u;
    }

    // Geometric glide (constant in octaves).
    float s = bank.smoothedFreq;
    // From 100 towards 200 Hz the first 16-frame step at 48 kHz reaches about 100.8 Hz. Within
    // 0.01 % it lands on the target, so the redesign below can stop.
    if (s != f) {
        const float l = std::log(f / s);
        s = std::fabs(l) < 0.0001f ? f : s * std::exp(l * paramSmoothing_);
        bank.smoothedFreq = s;
    }
    // A new slope needs a design even at an unchanged frequency, because the Qs depend on the
    // number of stages.
    if (!reconfigured && s == bank.lastDesignedFreq) return;
    bank.lastDesignedFreq = s;

    const std::uint32_t designed = bank.stageCount + bank.primedCount;
    const float rate = static_cast<float>(rate_);
    for (std::uint32_t i = 0; i < designed; ++i) {
        const float q = butterworthQ(designed, i);
        bank.setStage(i, lowPass ? lowPassCoeffs(s, q, rate) : highPassCoeffs(s, q, rate), preparedChannels_);
    }
}

void FilterPlugin::updateHumBank(FilterBank& bank, std::int32_t mode, std::int32_t harmonics) {
    // The harmonics stay below 8, so dividing by 8 gives the mode back: 60 Hz with 4 notches is
    // 20, and 20 / 8 = 2.
    const std::int32_t key = mode == 0 ? 0 : 8 * mode + harmonics;
    if (bank.key >= 0) {
        // Leaving the key untouched during a crossfade keeps the change pending for a later run.
        if (key == bank.key || bank.counter > 0) return;
        const std::int32_t oldMode = bank.key == 0 ? 0 : bank.key / 8;
        // The same mains frequency keeps its notches' state; a new one starts them from silence.
        const std::uint32_t keep = mode != 0 && mode == oldMode ? bank.stageCount + bank.primedCount : 0u;
        bank.beginCrossfade(preparedChannels_, crossfadeSamples_);
        // Going from 4 to 6 notches at the same mains frequency keeps all 6: the two new ones have
        // been running unheard and join already settled.
        bank.clearStagesFrom(keep, preparedChannels_);
    }
    const auto h = static_cast<std::uint32_t>(harmonics);
    bank.key = key;
    bank.stageCount = mode != 0 ? h : 0u;
    // All six notches run; only the first `harmonics` are heard.
    bank.primedCount = mode != 0 ? FilterBank::kStages - h : 0u;

    const float base = mode == 1 ? 50.0f : 60.0f;
    const float rate = static_cast<float>(rate_);
    const float limit = 0.45f * rate;
    for (std::uint32_t i = 0; i < bank.stageCount + bank.primedCount; ++i) {
        const auto k = static_cast<float>(i + 1);
        const float fk = k * base;
        // A -3 dB bandwidth of 6 sqrt(k) Hz.
        const float q = (0.16666667f / std::sqrt(k)) * fk;
        // A harmonic too close to half the sample rate becomes a pass-through, so the stage count
        // stays the same.
        bank.setStage(i, fk >= limit ? BiquadCoeffs::passThrough() : notchCoeffs(fk, q, rate), preparedChannels_);
    }
}

void FilterPlugin::processPlugin(AudioBlock& out, const AudioBlock& in) {
    const std::uint32_t frames = std::min(out.frames, in.frames);
    out.frames = frames;
    const std::uint32_t stride = out.channels;
    const std::uint32_t c = std::min(stride, preparedChannels_);
    if (frames == 0 || c == 0 || out.data == nullptr || in.data == nullptr) return;

    const double rate = static_cast<double>(rate_);
    const float fadeLength = static_cast<float>(crossfadeSamples_);
    float g = currentGain_;
    for (std::uint32_t at = 0; at < frames;) {
        const std::uint32_t n = std::min(kSubBlock, frames - at);
        // Step of a 30 ms time constant for `n` frames, so a shorter last run glides
        // proportionally less.
        paramSmoothing_ = static_cast<float>(1.0 - std::exp(-(100.0 / 3.0) * static_cast<double>(n) / rate));
        updateCutBank(lowCut_, false, roundClamped(loadParamValue(params_[kLowCutSlope]), 0, 3),
                      loadParamValue(params_[kLowCut]));
        updateCutBank(highCut_, true, roundClamped(loadParamValue(params_[kHighCutSlope]), 0, 3),
                      loadParamValue(params_[kHighCut]));
        const std::int32_t harmonics = roundClamped(loadParamValue(params_[kHumHarmonics]), 1, 6);
        updateHumBank(hum_, roundClamped(loadParamValue(params_[kHum]), 0, 2), harmonics);
        const float gTarget = dbToLinear(loadParamValue(params_[kOutputGain]));

        for (std::uint32_t i = 0; i < n; ++i, ++at) {
            g = gTarget + (g - gTarget) * gainSmoothing_;
            const float* src = in.data + static_cast<std::size_t>(at) * stride;
            float* dst = out.data + static_cast<std::size_t>(at) * stride;
            for (std::uint32_t ch = 0; ch < c; ++ch) {
                // Bad input samples become 0 before they reach the recursive filters, whose state
                // would carry them on.
                float y = lowCut_.run(finiteOrZero(src[ch]), ch, fadeLength);
                y = highCut_.run(y, ch, fadeLength);
                y = hum_.run(y, ch, fadeLength);
                dst[ch] = y * g;
            }
            // Channels beyond the prepared ones skip the filters but follow the same gain.
            for (std::uint32_t ch = c; ch < stride; ++ch) dst[ch] = g * finiteOrZero(src[ch]);
            // Stepped once after all channels of the frame, so they share one weight; stepping per
            // channel would end a stereo fade in half the time.
            for (FilterBank* bank : {&lowCut_, &highCut_, &hum_})
                if (bank->counter > 0) --bank->counter;
        }
    }
    currentGain_ = g;

    bool cleared = false;
    for (FilterBank* bank : {&lowCut_, &highCut_, &hum_}) {
        if (!bank->stateFinite(c)) {
            bank->clearAllState();
            cleared = true;
        }
    }
    if (cleared || !std::isfinite(g)) {
        // Each gain step builds on the last, so a non-finite value would never recover; the next
        // block starts from 0 dB.
        if (!std::isfinite(g)) currentGain_ = 1.0f;
        const std::size_t count = static_cast<std::size_t>(frames) * stride;
        for (std::size_t i = 0; i < count; ++i) out.data[i] = finiteOrZero(out.data[i]);
    }
}

std::unique_ptr<PluginBase> makeFilterPlugin() { return std::make_unique<FilterPlugin>(); }

void FilterPlugin::registerSelf(PluginRegistry& registry) {
    if (registry.contains("filter")) return;
    registry.registerType("filter", "KOVA Filter", "EQ", PluginFactory(&makeFilterPlugin), true);
}

}  // namespace kova
