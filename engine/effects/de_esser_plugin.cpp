/*
 * Turns down harsh highs when the high-passed band is loud relative to the full signal. Each
 * processed block refreshes its targets in updateTargets; each frame then feeds the detector
 * bands, updates two envelopes shared by the processed channels, gets one gain from frameGain and
 * applies it through the shelves or to the whole signal. applyFrequency keeps detector and shelf
 * at the same corner frequency. preparePlugin has to come before processing, as it sets the
 * rate-dependent coefficients and arms the first block to jump to the chosen frequency. Filter
 * states, envelopes and glides carry over from block to block.
 */
#include "engine/effects/de_esser_plugin.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/effects/param_value.h"
#include "engine/effects/plugin_registry.h"

namespace kova {

namespace {

// Indexes `params_`, so the order must match the constructor. `kListen` has to stay last, because
// a preset row fills the first six parameters by position.
enum : std::uint32_t { kFrequency = 0, kThreshold, kRange, kAttack, kRelease, kMode, kListen };

constexpr const char* kModeLabels[] = {"Split Band", "Wideband"};

struct DeEsserPreset {
    const char* name;
    float values[6];  // frequency, rel_threshold, range, attack, release, mode
};

constexpr DeEsserPreset kPresets[DeEsserPlugin::kNumPresets] = {
    {"Harsh when loud", {4000.0f, -8.0f, 6.0f, 1.0f, 120.0f, 1.0f}},
    {"Piercing highs", {4500.0f, -11.0f, 10.0f, 0.3f, 80.0f, 0.0f}},
    {"Bright mic", {5500.0f, -12.5f, 9.0f, 0.5f, 90.0f, 0.0f}},
    {"Harsh S sounds", {6500.0f, -12.5f, 8.0f, 0.4f, 70.0f, 0.0f}},
    {"Gentle polish", {7000.0f, -9.5f, 4.0f, 1.5f, 150.0f, 0.0f}},
    {"Sharp T sounds", {8500.0f, -20.0f, 6.0f, 0.2f, 60.0f, 0.0f}},
};

constexpr float kBandQ = 0.70710677f;
constexpr std::uint32_t kFrequencyStep = 16;  // frames between frequency glide steps
constexpr float kQuietFloor = 0.0005011873f;  // -66 dB: never reduced below
constexpr float kFadeInTop = 0.001f;          // -60 dB: reduced in full above
constexpr float kSettled = 1e-4f;

// The upper limit stays below half the rate, where the tangent used for the shelf would blow up:
// 16 kHz at a 32 kHz rate becomes 14.4 kHz. It is applied last, so it wins over the 20 Hz floor.
float clampedFrequency(float f, float rate) { return std::min(std::max(f, 20.0f), 0.45f * rate); }

// The default attack of 0.4 ms at 48 kHz is 19.2 frames, giving exp(-1/19.2), about 0.949.
float envelopeCoeff(float ms, float rate) { return ms > 0.0f ? std::exp(-1.0f / (0.001f * ms * rate)) : 0.0f; }

}  // namespace

void SibilanceBand::clearState() {
    for (BiquadSection& s : sections) s.clearState();
}

void designSibilanceBand(SibilanceBand& band, float frequency) {
    const BiquadCoeffs coeffs = highPassCoeffs(clampedFrequency(frequency, band.rate), kBandQ, band.rate);
    for (BiquadSection& s : band.sections) s.coeffs = coeffs;
    // Stores the frequency asked for, not the clamped one, so a later design at a higher rate can
    // use the full value.
    band.frequency = frequency;
}

DeEsserPlugin::DeEsserPlugin()
    : params_{{
          PluginParam("frequency", "Frequency", 2000.0f, 16000.0f, 6500.0f, ParamUnit::Hz, ParamCurve::Log,
                      ParamShownAs::Knob, false, "", 0.0f, 0, nullptr, 0),
          PluginParam("rel_threshold", "Threshold", -30.0f, 0.0f, -12.5f, ParamUnit::Db, ParamCurve::Linear,
                      ParamShownAs::Knob, false, "", 0.0f, 1, nullptr, 0),
          PluginParam("range", "Max Reduction", 0.0f, 24.0f, 8.0f, ParamUnit::Db, ParamCurve::Linear,
                      ParamShownAs::Knob, false, "", 0.0f, 0, nullptr, 0),
          PluginParam("attack", "Attack", 0.1f, 20.0f, 0.4f, ParamUnit::Ms, ParamCurve::Log, ParamShownAs::Knob, true,
                      "", 0.0f, 1, nullptr, 0),
          PluginParam("release", "Release", 10.0f, 500.0f, 70.0f, ParamUnit::Ms, ParamCurve::Log, ParamShownAs::Knob,
                      true, "", 0.0f, 0, nullptr, 0),
          PluginParam("mode", "Mode", 0.0f, 1.0f, 0.0f, ParamUnit::None, ParamCurve::Linear, ParamShownAs::Select,
                      false, "", 1.0f, 2, kModeLabels, 2),
          PluginParam("listen", "Listen", 0.0f, 1.0f, 0.0f, ParamUnit::None, ParamCurve::Linear, ParamShownAs::Toggle,
                      false, "", 1.0f, 2, nullptr, 0),
      }} {}

const PluginParam* DeEsserPlugin::parameter(std::uint32_t index) const {
    return &params_[index < kNumParameters ? index : 0];
}

PluginParam* DeEsserPlugin::parameter(std::uint32_t index) { return &params_[index < kNumParameters ? index : 0]; }

const char* DeEsserPlugin::presetName(std::uint32_t index) const {
    return index < kNumPresets ? kPresets[index].name : "";
}

bool DeEsserPlugin::loadPreset(std::uint32_t index) {
    if (index >= kNumPresets) return false;
    for (std::uint32_t i = 0; i < 6; ++i) params_[i].setClamped(kPresets[index].values[i]);
    params_[kListen].setClamped(0.0f);
    return true;
}

const char* DeEsserPlugin::meterName(std::uint32_t index) const {
    if (index == 0) return "grDb";
    if (index == 1) return "bandDb";
    return "";
}

float DeEsserPlugin::meterValue(std::uint32_t index) const { return index == 0 ? grDb_.get() : bandDb_.get(); }

void DeEsserPlugin::resetMeters() {
    grDb_.set(0.0f);
    // The band meter rests at -96 dB, since 0 would read as a band as loud as the whole signal.
    bandDb_.set(-96.0f);
}

void DeEsserPlugin::clearFilters(std::uint32_t channelCount) {
    for (std::uint32_t c = 0; c < channelCount; ++c) {
        bands_[c].clearState();
        shelves_[c] = {};
    }
    // The envelopes are shared by the channels, so they are cleared whatever channel count is
    // passed.
    bandEnv_ = 0.0f;
    fullEnv_ = 0.0f;
}

void DeEsserPlugin::resetState() { clearFilters(format_.channels); }

void DeEsserPlugin::releasePlugin() {
    // Covers the full arrays, whereas resetState clears just the channels of the current format.
    clearFilters(kMaxChannels);
    resetMeters();
    prepared_ = false;
}

bool DeEsserPlugin::preparePlugin(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) {
    const DynamicsFormat format = DynamicsFormat::from(maxFrames, channelCount, rate);
    // An equal format keeps filter states, envelopes and running glides.
    if (prepared_ && format == format_) return true;
    format_ = format;
    const float r = static_cast<float>(format_.rate);
    for (SibilanceBand& band : bands_) {
        band.rate = r;
        designSibilanceBand(band, band.frequency);
    }
    clearFilters(kMaxChannels);
    attack_.fromMs = release_.fromMs = -1.0f;
    // Lies far outside the threshold's range, which forces updateTargets to compute the linear
    // threshold on the first block.
    linearThresholdFrom_ = 1e9f;
    const double rd = static_cast<double>(format_.rate);
    fullReleaseCoeff_ = static_cast<float>(std::exp(-3.9999998 / rd));   // about 250 ms
    glideCoeff_ = static_cast<float>(std::exp(-100.0 / rd));              // 10 ms
    // This is the fraction of the distance to move per step, hence the 1 minus, unlike
    // `glideCoeff_`, which is the fraction kept. At 48 kHz it is about 0.011.
    freqStepCoeff_ = static_cast<float>(1.0 - std::exp(-533.3334 / rd));  // 30 ms in steps of 16 frames
    firstBlock_ = true;
    stepCounter_ = 0;
    // Target and smoothed value start equal, so the first block has no threshold or range glide.
    thresholdTarget_ = thresholdSmoothed_ = loadParamValue(params_[kThreshold]);
    rangeTarget_ = rangeSmoothed_ = loadParamValue(params_[kRange]);
    thresholdGliding_ = false;
    wideband_ = std::lround(loadParamValue(params_[kMode])) == 1;
    listen_ = loadParamValue(params_[kListen]) >= 0.5f;
    // Listen takes precedence over the mode. One weight is 1 and the others 0, so the output
    // starts fully on one path.
    mix_ = listen_ ? MixWeights{0, 0, 1} : wideband_ ? MixWeights{0, 1, 0} : MixWeights{1, 0, 0};
    prepared_ = true;
    return true;
}

void DeEsserPlugin::applyFrequency() {
    const float f = std::exp2(freqSmoothed_);
    designSibilanceBand(bands_[0], f);
    // The other channels take over channel 0's design, which saves repeating the trigonometry;
    // their filter states stay, so a frequency change doesn't cut the sound.
    for (std::uint32_t c = 1; c < format_.channels; ++c) {
        bands_[c].frequency = bands_[0].frequency;
        bands_[c].rate = bands_[0].rate;
        for (std::size_t s = 0; s < 2; ++s) bands_[c].sections[s].coeffs = bands_[0].sections[s].coeffs;
    }
    const double rate = static_cast<double>(format_.rate);
    const double fc = static_cast<double>(clampedFrequency(f, static_cast<float>(format_.rate)));
    // Coefficients of a state-variable filter whose sqrt(2) damping gives a Butterworth corner. At
    // a quarter of the rate t is 1, and all three come out at about 0.293.
    const double t = std::tan(std::numbers::pi * fc / rate);
    const double a1 = 1.0 / (1.0 + t * (t + std::numbers::sqrt2));
    const double a2 = t * a1;
    shelfA1_ = static_cast<float>(a1);
    shelfA2_ = static_cast<float>(a2);
    shelfA3_ = static_cast<float>(t * a2);
}

void DeEsserPlugin::updateTargets() {
    // Gliding in log2 makes equal musical distances take equal steps, whether low or high in the
    // range.
    freqTarget_ = std::log2(std::max(loadParamValue(params_[kFrequency]), 20.0f));
    if (firstBlock_) {
        firstBlock_ = false;
        freqSmoothed_ = freqTarget_;
        applyFrequency();
    }
    // The exact comparison works because the glide assigns the target itself once it is close
    // enough.
    freqGliding_ = freqSmoothed_ != freqTarget_;

    const float rate = static_cast<float>(format_.rate);
    const auto coeff = [rate](float ms) { return envelopeCoeff(ms, rate); };
    attack_.update(loadParamValue(params_[kAttack]), coeff);
    release_.update(loadParamValue(params_[kRelease]), coeff);

    const float threshold = loadParamValue(params_[kThreshold]);
    const float range = loadParamValue(params_[kRange]);
    // Threshold and range share one glide flag, so moving either one starts both; the one that
    // hasn't moved simply stays put.
    if (movedFrom(threshold, thresholdTarget_) || movedFrom(range, rangeTarget_)) {
        thresholdTarget_ = threshold;
        rangeTarget_ = range;
        thresholdGliding_ = true;
    }
    if (movedFrom(thresholdTarget_, linearThresholdFrom_)) {
        // Cached so that frameGain can compare envelopes without a logarithm: -20 dB becomes 0.1.
        linearThreshold_ = std::pow(10.0f, thresholdTarget_ / 20.0f);
        linearThresholdFrom_ = thresholdTarget_;
    }
    wideband_ = std::lround(loadParamValue(params_[kMode])) == 1;
    listen_ = loadParamValue(params_[kListen]) >= 0.5f;
}

float DeEsserPlugin::frameGain(float& largestRatio, bool& ratioMeasured, float& largestReduction) const {
    // Near silence the ratio means little, so nothing is reduced or measured. The negated form
    // also sends a NaN envelope this way.
    if (!(fullEnv_ > kQuietFloor)) return 1.0f;
    const float r = bandEnv_ / fullEnv_;
    // The first measured frame replaces the starting value; from then on the block's maximum is
    // kept.
    largestRatio = ratioMeasured ? std::max(largestRatio, r) : r;
    ratioMeasured = true;
    // Skips the logarithm when the band is below the threshold. `linearThreshold_` belongs to the
    // target, so during a glide the full calculation with the smoothed threshold has to run.
    if (!thresholdGliding_ && !(bandEnv_ >= fullEnv_ * linearThreshold_)) return 1.0f;
    const float over = 20.0f * std::log10(std::max(r, 1e-6f)) - thresholdSmoothed_;
    // Cuts 0.75 dB per dB over, a 4:1 ratio. With the band at half the full level (-6.02 dB) and a
    // threshold of -12.5, over is 6.48 and d is -4.86 dB, a gain of about 0.57.
    float d = over > 0.0f ? -0.75f * over : 0.0f;
    // Both numbers are negative, so the larger one is the smaller cut; this caps the reduction at
    // the range.
    d = std::max(d, -rangeSmoothed_);
    // Fades in between -66 and -60 dB of full-band level.
    if (fullEnv_ < kFadeInTop) d *= 3.3333335f * std::log10(fullEnv_) + 11.0f;
    largestReduction = std::max(largestReduction, -d);
    return std::pow(10.0f, d / 20.0f);
}

void DeEsserPlugin::processPlugin(AudioBlock& out, const AudioBlock& in) {
    const std::uint32_t frames = std::min(out.frames, in.frames);
    out.frames = frames;
    const std::uint32_t stride = out.channels;
    const std::uint32_t used = std::min(stride, format_.channels);
    if (frames == 0 || used == 0 || out.data == nullptr || in.data == nullptr) return;

    updateTargets();
    const MixWeights mixTarget = listen_ ? MixWeights{0, 0, 1} : wideband_ ? MixWeights{0, 1, 0} : MixWeights{1, 0, 0};
    // Decided once for the block; all three paths are blended for its whole length, even if the
    // weights arrive earlier.
    const bool mixGliding = std::fabs(mix_.shelf - mixTarget.shelf) > 1e-6f ||
                            std::fabs(mix_.wideband - mixTarget.wideband) > 1e-6f ||
                            std::fabs(mix_.listen - mixTarget.listen) > 1e-6f;
    MixWeights mix = mix_;
    float largestRatio = 0.0f;
    bool ratioMeasured = false;
    float largestReduction = 0.0f;
    std::array<float, kMaxChannels> x{};
    std::array<float, kMaxChannels> h{};

    for (std::uint32_t f = 0; f < frames; ++f) {
        const float* src = in.data + static_cast<std::size_t>(f) * stride;
        float* dst = out.data + static_cast<std::size_t>(f) * stride;

        // The counter lives across blocks, so the frequency moves every 16 frames regardless of
        // block size, and the costly redesign runs only on those steps.
        if (stepCounter_ == 0) {
            stepCounter_ = kFrequencyStep;
            if (freqGliding_) {
                freqSmoothed_ += (freqTarget_ - freqSmoothed_) * freqStepCoeff_;
                if (std::fabs(freqTarget_ - freqSmoothed_) < kSettled) {
                    // Landing exactly on the target, within 0.0001 octave, ends the redesigns;
                    // applyFrequency still runs once more for the final value.
                    freqSmoothed_ = freqTarget_;
                    freqGliding_ = false;
                }
                applyFrequency();
            }
        }
        --stepCounter_;

        // Linked detection: the loudest channel of each path.
        float full = 0.0f;
        float bandPeak = 0.0f;
        for (std::uint32_t c = 0; c < used; ++c) {
            x[c] = finiteOrZero(src[c]);
            h[c] = bands_[c].process(x[c]);
            full = std::max(full, std::fabs(x[c]));
            bandPeak = std::max(bandPeak, std::fabs(h[c]));
        }
        bandEnv_ = (bandEnv_ - bandPeak) * (bandPeak > bandEnv_ ? attack_.value : release_.value) + bandPeak;
        // Shares the attack with the band but has its own slow release, so the reference level
        // holds on after loud passages while the band envelope follows its release control.
        fullEnv_ = (fullEnv_ - full) * (full > fullEnv_ ? attack_.value : fullReleaseCoeff_) + full;

        if (thresholdGliding_) {
            thresholdSmoothed_ = glideToward(thresholdSmoothed_, thresholdTarget_, glideCoeff_);
            rangeSmoothed_ = glideToward(rangeSmoothed_, rangeTarget_, glideCoeff_);
        }
        if (mixGliding) {
            mix.shelf = glideToward(mix.shelf, mixTarget.shelf, glideCoeff_);
            mix.wideband = glideToward(mix.wideband, mixTarget.wideband, glideCoeff_);
            mix.listen = glideToward(mix.listen, mixTarget.listen, glideCoeff_);
        }

        const float g = frameGain(largestRatio, ratioMeasured, largestReduction);
        const bool reducing = g < 1.0f;
        // Two shelves in series, each turning the highs by sqrt(g).
        float wx = 1.0f, wl = 0.0f, wb = 0.0f;
        if (reducing) {
            // Per shelf, lows get wx + wl = 1 and highs get wx, so the pair gives wx squared = g.
            // For g = 0.25, wx and wl are 0.5 and wb is about 0.293; wb shapes the region around
            // the corner.
            wx = std::sqrt(g);
            wl = 1.0f - wx;
            wb = 1.4142135f * (std::sqrt(wx) - wx);
        }
        for (std::uint32_t c = 0; c < used; ++c) {
            float y = x[c];
            // The shelves run in wideband and listen modes and at unity gain too, so their states
            // follow the signal and are ready when reduction or a crossfade begins.
            for (ShelfState& s : shelves_[c]) {
                const float e = y - s.s2;
                const float band = shelfA1_ * s.s1 + shelfA2_ * e;
                const float low = s.s2 + shelfA2_ * s.s1 + shelfA3_ * e;
                // The states advance from the unshaped band and low outputs, so changes of gain
                // don't disturb them.
                s.s1 = 2.0f * band - s.s1;
                s.s2 = 2.0f * low - s.s2;
                if (reducing) y = wb * band + wx * y + wl * low;
            }
            if (mixGliding) {
                // The weights start with a sum of 1 and glide at one rate towards another set with
                // that sum, so the crossfade keeps the overall level steady.
                dst[c] = mix.shelf * y + mix.wideband * g * x[c] + mix.listen * h[c];
            } else if (listen_) {
                dst[c] = h[c];
            } else if (wideband_) {
                dst[c] = g * x[c];
            } else {
                dst[c] = y;
            }
        }
        for (std::uint32_t c = used; c < stride; ++c) dst[c] = finiteOrZero(src[c]);
    }

    // Checked only at the block's end; snapping both values lets frameGain use its shortcut again.
    if (thresholdGliding_ && std::fabs(thresholdSmoothed_ - thresholdTarget_) < kSettled &&
        std::fabs(rangeSmoothed_ - rangeTarget_) < kSettled) {
        thresholdSmoothed_ = thresholdTarget_;
        rangeSmoothed_ = rangeTarget_;
        thresholdGliding_ = false;
    }
    mix_ = mixGliding ? mix : mixTarget;
    if (bandEnv_ < 1e-20f) bandEnv_ = 0.0f;
    if (fullEnv_ < 1e-20f) fullEnv_ = 0.0f;
    for (std::uint32_t c = 0; c < used; ++c) {
        for (ShelfState& s : shelves_[c]) {
            // Keeps a non-finite state from feeding back into later blocks, and ends tiny decaying
            // values before they become subnormal.
            if (!std::isfinite(s.s1) || std::fabs(s.s1) < 1e-20f) s.s1 = 0.0f;
            if (!std::isfinite(s.s2) || std::fabs(s.s2) < 1e-20f) s.s2 = 0.0f;
        }
        for (BiquadSection& s : bands_[c].sections)
            if (!s.stateFinite()) s.clearState();
    }

    grDb_.set(largestReduction);
    // A silent band (a ratio of 0) is floored as in the gain computer, never minus infinity.
    bandDb_.set(ratioMeasured ? std::min(0.0f, 20.0f * std::log10(std::max(largestRatio, 1e-6f))) : -96.0f);
    if (largestReduction > 0.0f) raisePeak(grPeak, largestReduction);
}

std::unique_ptr<PluginBase> makeDeEsserPlugin() { return std::make_unique<DeEsserPlugin>(); }

void DeEsserPlugin::registerSelf(PluginRegistry& registry) {
    if (registry.contains("de_esser")) return;
    registry.registerType("de_esser", "KOVA De-Esser", "Dynamics", PluginFactory(&makeDeEsserPlugin), true);
}

}  // namespace kova
