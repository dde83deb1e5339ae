/*
 * Equalises interleaved audio through an input gain, eight biquad bands in series and an output
 * gain. processPlugin splits each call into runs of up to 16 frames; before a run, updateBand
 * turns the parameter values into smoothed settings and redesigns the coefficients if they moved,
 * then the mono or multichannel routine filters frame by frame. EqBand holds what both sides
 * share: the active sections, a fading copy of the former response and the counter that mixes the
 * two. preparePlugin has to run before audio, as it sets the rate, channel count and fade length.
 * Presets write parameters only, and the sound follows at the next run.
 */
#include "engine/effects/eq_plugin.h"

#include <algorithm>
#include <cmath>

#include "engine/effects/param_value.h"
#include "engine/effects/plugin_registry.h"

namespace kova {

namespace {

// Band parameters are read and filters redesigned once per run of this many frames, 0.33 ms at 48
// kHz, so the design cost is not paid per sample.
constexpr std::uint32_t kSubBlock = 16;
constexpr std::uint32_t kFallbackRate = 48000;
constexpr std::uint32_t kFallbackBlock = 4096;

// Indexed by EqBandType, so the order has to follow the enum: value 3 shows High Shelf.
constexpr const char* kTypeLabels[] = {"Off",       "Bell",      "Low Shelf", "High Shelf",
                                       "High Pass", "Low Pass",  "Notch",     "Band Pass"};
constexpr const char* kModeLabels[] = {"Stereo", "Mid", "Side"};
constexpr const char* kGroups[] = {"Band 1", "Band 2", "Band 3", "Band 4", "Band 5", "Band 6", "Band 7", "Band 8"};
// Ids count the bands from 0 while the groups on display count from 1, so bands_[0] owns the band0
// ids and appears under Band 1.
constexpr const char* kTypeIds[] = {"band0.type", "band1.type", "band2.type", "band3.type",
                                    "band4.type", "band5.type", "band6.type", "band7.type"};
constexpr const char* kFreqIds[] = {"band0.freq", "band1.freq", "band2.freq", "band3.freq",
                                    "band4.freq", "band5.freq", "band6.freq", "band7.freq"};
constexpr const char* kGainIds[] = {"band0.gain", "band1.gain", "band2.gain", "band3.gain",
                                    "band4.gain", "band5.gain", "band6.gain", "band7.gain"};
constexpr const char* kQIds[] = {"band0.q", "band1.q", "band2.q", "band3.q",
                                 "band4.q", "band5.q", "band6.q", "band7.q"};
constexpr const char* kModeIds[] = {"band0.mode", "band1.mode", "band2.mode", "band3.mode",
                                    "band4.mode", "band5.mode", "band6.mode", "band7.mode"};

// Starting values for one band's parameters. The channel mode is not part of it; the constructor
// and loadPreset both put the band on Stereo.
struct BandSetting {
    EqBandType type;
    float freq;
    float gainDb;
    float q;
};

using T = EqBandType;

// The same values as the Podcast clarity preset, so a new instance sounds like that preset until a
// parameter changes.
constexpr BandSetting kDefaultBands[EQPlugin::kNumBands] = {
    {T::LowShelf, 110, -3, 0.7f}, {T::Off, 200, 0, 0.707f},  {T::Bell, 400, -2, 1.1f},
    {T::Off, 1000, 0, 0.707f},    {T::Bell, 3000, 2.5f, 0.9f}, {T::Off, 5000, 0, 0.707f},
    {T::HighShelf, 9000, 2, 0.7f}, {T::Off, 16000, 0, 0.707f},
};

struct EqPreset {
    const char* name;
    BandSetting bands[EQPlugin::kNumBands];
};

// Bands set to Off still carry a frequency and Q, because loadPreset writes those too and a band
// switched on afterwards starts from them.
constexpr EqPreset kPresets[EQPlugin::kNumPresets] = {
    {"Brighter",
     {{T::Off, 80, 0, 0.707f}, {T::Off, 200, 0, 0.707f}, {T::Off, 500, 0, 0.707f}, {T::Off, 1000, 0, 0.707f},
      {T::Bell, 2500, 1.5f, 1.0f}, {T::Off, 5000, 0, 0.707f}, {T::HighShelf, 6000, 3.5f, 0.7f},
      {T::Off, 16000, 0, 0.707f}}},
    {"Warmer",
     {{T::Off, 80, 0, 0.707f}, {T::Bell, 200, 2.5f, 0.9f}, {T::Off, 500, 0, 0.707f}, {T::Off, 1000, 0, 0.707f},
      {T::Off, 2000, 0, 0.707f}, {T::Off, 5000, 0, 0.707f}, {T::HighShelf, 7000, -2, 0.7f},
      {T::Off, 16000, 0, 0.707f}}},
    {"Less boomy",
     {{T::LowShelf, 120, -4.5f, 0.7f}, {T::Off, 200, 0, 0.707f}, {T::Bell, 300, -2, 1.2f}, {T::Off, 1000, 0, 0.707f},
      {T::Off, 2000, 0, 0.707f}, {T::Off, 5000, 0, 0.707f}, {T::Off, 10000, 0, 0.707f}, {T::Off, 16000, 0, 0.707f}}},
    {"Podcast clarity",
     {{T::LowShelf, 110, -3, 0.7f}, {T::Off, 200, 0, 0.707f}, {T::Bell, 400, -2, 1.1f}, {T::Off, 1000, 0, 0.707f},
      {T::Bell, 3000, 2.5f, 0.9f}, {T::Off, 5000, 0, 0.707f}, {T::HighShelf, 9000, 2, 0.7f},
      {T::Off, 16000, 0, 0.707f}}},
    {"Less nasal",
     {{T::Off, 80, 0, 0.707f}, {T::Off, 200, 0, 0.707f}, {T::Off, 500, 0, 0.707f}, {T::Bell, 1100, -4, 1.8f},
      {T::Bell, 2200, 1, 1.0f}, {T::Off, 5000, 0, 0.707f}, {T::Off, 10000, 0, 0.707f}, {T::Off, 16000, 0, 0.707f}}},
    {"Radio voice",
     {{T::LowShelf, 100, -2, 0.7f}, {T::Bell, 180, 2.5f, 0.9f}, {T::Off, 500, 0, 0.707f}, {T::Bell, 900, -2.5f, 1.4f},
      {T::Off, 2000, 0, 0.707f}, {T::Bell, 4000, 3, 0.9f}, {T::HighShelf, 10000, 1.5f, 0.7f},
      {T::Off, 16000, 0, 0.707f}}},
};

// Returned for every index past the table; zero throughout, with null texts.
PluginParam gEmptyParam(nullptr, nullptr, 0.0f, 0.0f, 0.0f, ParamUnit::None, ParamCurve::Linear, ParamShownAs::Knob,
                        false, nullptr, 0.0f, 0, nullptr, 0);

constexpr std::int32_t toInt(EqBandType t) { return static_cast<std::int32_t>(t); }
constexpr std::int32_t toInt(EqChannelMode m) { return static_cast<std::int32_t>(m); }

// These types have a gain and are flat at 0 dB, so they can be switched in and out by gliding the
// gain. The remaining filters have no such neutral setting and need a crossfade.
bool isBellOrShelf(std::int32_t t) {
    return t == toInt(T::Bell) || t == toInt(T::LowShelf) || t == toInt(T::HighShelf);
}
bool isShelf(std::int32_t t) { return t == toInt(T::LowShelf) || t == toInt(T::HighShelf); }
// Stereo feeds both halves, so the mid and the side signal get the same filter, which equals
// filtering left and right alike.
bool feedsMid(std::int32_t m) { return m == toInt(EqChannelMode::Stereo) || m == toInt(EqChannelMode::Mid); }
bool feedsSide(std::int32_t m) { return m == toInt(EqChannelMode::Stereo) || m == toInt(EqChannelMode::Side); }

// Halves away from zero.
std::int32_t roundToInt(float v) { return static_cast<std::int32_t>(std::lround(v)); }

// 20 dB per factor of ten: 6 dB gives 10^0.3, about 1.995.
float dbToLinear(float db) { return static_cast<float>(std::pow(10.0, static_cast<double>(db) * 0.05)); }

float finiteOrZero(float v) { return std::isfinite(v) ? v : 0.0f; }

// Moves `s` towards `target` by `k`, landing on it once closer than `snap`.
float smoothTowards(float s, float target, float k, float snap) {
    // With k = 0.01105 (16 frames at 48 kHz) a gain going from 0 to 2.5 dB moves 0.028 dB in the
    // first step and comes within 0.001 dB after 705 steps, about 0.24 s.
    s = s + (target - s) * k;
    // Returning the target itself ends the glide exactly, which stops further redesigns and lets
    // updateBand compare the gain with 0.0f.
    return std::fabs(s - target) < snap ? target : s;
}

// Only the bell and the shelves use the gain `g`, in dB. Off and any value outside the enum give a
// pass-through.
BiquadCoeffs designBand(std::int32_t type, float f, float g, float q, float rate) {
    switch (static_cast<EqBandType>(type)) {
        case T::Bell: return peakingCoeffs(f, g, q, rate);
        case T::LowShelf: return lowShelfCoeffs(f, g, q, rate);
        case T::HighShelf: return highShelfCoeffs(f, g, q, rate);
        case T::HighPass: return highPassCoeffs(f, q, rate);
        case T::LowPass: return lowPassCoeffs(f, q, rate);
        case T::Notch: return notchCoeffs(f, q, rate);
        case T::BandPass: return bandPassCoeffs(f, q, rate);
        case T::Off: break;
    }
    return BiquadCoeffs::passThrough();
}

}  // namespace

void EqBand::clearActiveState() {
    for (BiquadSection& s : active) s.clearState();
}

void EqBand::clearAllState() {
    clearActiveState();
    for (BiquadSection& s : fading) s.clearState();
}

EQPlugin::EQPlugin()
    : inputGain_("input_gain", "Input Gain", -24.0f, 24.0f, 0.0f, ParamUnit::Db, ParamCurve::Linear, ParamShownAs::Knob,
                 false, "Global", 0.0f, 1, nullptr, 0),
      outputGain_("output_gain", "Output Gain", -24.0f, 24.0f, 0.0f, ParamUnit::Db, ParamCurve::Linear,
                  ParamShownAs::Knob, false, "Global", 0.0f, 1, nullptr, 0) {
    // The ranges set here are the limits for the user, not for the design: updateBand narrows the
    // Q of shelves and caps the frequency by sample rate.
    for (std::uint32_t b = 0; b < kNumBands; ++b) {
        const BandSetting& d = kDefaultBands[b];
        EqBand& band = bands_[b];
        band.type = PluginParam(kTypeIds[b], "Type", 0.0f, 7.0f, static_cast<float>(toInt(d.type)), ParamUnit::None,
                                ParamCurve::Linear, ParamShownAs::Select, false, kGroups[b], 1.0f, 2, kTypeLabels, 8);
        band.freq = PluginParam(kFreqIds[b], "Frequency", 20.0f, 20000.0f, d.freq, ParamUnit::Hz, ParamCurve::Log,
                                ParamShownAs::Knob, false, kGroups[b], 0.0f, 0, nullptr, 0);
        band.gain = PluginParam(kGainIds[b], "Gain", -24.0f, 24.0f, d.gainDb, ParamUnit::Db, ParamCurve::Linear,
                                ParamShownAs::Knob, false, kGroups[b], 0.0f, 1, nullptr, 0);
        band.q = PluginParam(kQIds[b], "Q", 0.1f, 10.0f, d.q, ParamUnit::None, ParamCurve::Log, ParamShownAs::Knob,
                             false, kGroups[b], 0.0f, 2, nullptr, 0);
        band.mode = PluginParam(kModeIds[b], "Channel", 0.0f, 2.0f, 0.0f, ParamUnit::None, ParamCurve::Linear,
                                ParamShownAs::Select, true, kGroups[b], 1.0f, 2, kModeLabels, 3);
    }
}

// After the two gains the parameters run band by band in the order type, freq, gain, q, mode.
// Index 19 gives (19 - 2) / 5 = 3 and remainder 2, the gain of bands_[3].
const PluginParam* EQPlugin::parameter(std::uint32_t index) const {
    if (index == 0) return &inputGain_;
    if (index == 1) return &outputGain_;
    if (index >= kNumParameters) return &gEmptyParam;
    const EqBand& band = bands_[(index - 2) / 5];
    switch ((index - 2) % 5) {
        case 0: return &band.type;
        case 1: return &band.freq;
        case 2: return &band.gain;
        case 3: return &band.q;
        default: return &band.mode;
    }
}

PluginParam* EQPlugin::parameter(std::uint32_t index) {
    // The cast is legal because this object and gEmptyParam are both non-const; the lookup then
    // exists only once.
    return const_cast<PluginParam*>(static_cast<const EQPlugin*>(this)->parameter(index));
}

const char* EQPlugin::presetName(std::uint32_t index) const { return index < kNumPresets ? kPresets[index].name : ""; }

// Writes parameters and leaves the filters alone, so a preset chosen during playback arrives
// through the same glides and crossfades as a manual change. Modes return to Stereo and both gains
// to 0 dB, since the table holds neither. An index past the table changes nothing.
bool EQPlugin::loadPreset(std::uint32_t index) {
    if (index >= kNumPresets) return false;
    for (std::uint32_t b = 0; b < kNumBands; ++b) {
        const BandSetting& s = kPresets[index].bands[b];
        EqBand& band = bands_[b];
        band.type.setClamped(static_cast<float>(toInt(s.type)));
        band.freq.setClamped(s.freq);
        band.gain.setClamped(s.gainDb);
        band.q.setClamped(s.q);
        band.mode.setClamped(0.0f);
    }
    inputGain_.setClamped(0.0f);
    outputGain_.setClamped(0.0f);
    return true;
}

bool EQPlugin::preparePlugin(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) {
    const std::uint32_t ch = std::min(channelCount, kMaxChannels);
    const std::uint32_t r = rate != 0 ? rate : kFallbackRate;
    const std::uint32_t block = maxFrames != 0 ? maxFrames : kFallbackBlock;
    // Preparing again with the same effective format keeps filter state, glides and running
    // crossfades, as keepsStateWhenPreparedAlike promises. The fallbacks are applied first, so a
    // rate of 0 matches an earlier 48000.
    if (prepared_ && ch == preparedChannels_ && r == rate_ && block == preparedBlock_) return true;

    preparedChannels_ = ch;
    rate_ = r;
    // Per-sample factor of a 10 ms time constant: exp(-100 / 48000) is about 0.99792 at 48 kHz.
    gainSmoothing_ = static_cast<float>(std::exp(-100.0 / static_cast<double>(r)));
    // Starts at the gains already set, so the first block does not ramp up from older values.
    currentInputGain_ = dbToLinear(loadParamValue(inputGain_));
    currentOutputGain_ = dbToLinear(loadParamValue(outputGain_));
    preparedBlock_ = block;
    const float fadeLength = static_cast<float>(r) * 0.010000001f;
    // 10 ms in samples, rounded down: 480 at 48 kHz, 441 at 44.1 kHz. At least 1, because the
    // frame routines divide by it.
    crossfadeSamples_ = std::max<std::uint32_t>(1u, static_cast<std::uint32_t>(fadeLength));

    for (EqBand& band : bands_) {
        band.clearAllState();
        band.fadeCounter = 0;
        // Marks the band as undesigned, which makes the next updateBand take its settings at once,
        // without a glide or a crossfade.
        band.computedType = EqBand::kNoneDesigned;
        band.computedMode = EqBand::kNoneDesigned;
        band.lastFreq = -1.0f;
        band.lastGain = 0.0f;
        band.lastQ = -1.0f;
    }
    prepared_ = true;
    return true;
}

// Dropping prepared_ makes the next preparePlugin do its full reset even when the format is
// unchanged.
void EQPlugin::releasePlugin() {
    for (EqBand& band : bands_) {
        band.clearAllState();
        band.fadeCounter = 0;
    }
    prepared_ = false;
}

// Advances one band by one run. It first picks the type `e` to run now, which can lag behind the
// requested type `t`, then glides frequency, gain and Q, and last redesigns the sections if
// something moved. It relies on bandSmoothing_ having been set for the length of this run.
void EQPlugin::updateBand(EqBand& band) {
    const float rate = static_cast<float>(rate_);
    const std::int32_t t = roundToInt(loadParamValue(band.type));
    const std::int32_t m = roundToInt(loadParamValue(band.mode));
    // Stays below half the sample rate: at 44.1 kHz the cap is 19845 Hz, so a setting of 20000 is
    // lowered. With the cap as first argument, std::min also returns it when the parameter is NaN.
    const float f = std::min(0.45f * rate, loadParamValue(band.freq));
    float g = loadParamValue(band.gain);
    float q = loadParamValue(band.q);
    bool snap = false;

    std::int32_t e = t;
    if (band.computedType < 0 || band.smoothedFreq < 0.0f) {
        snap = true;
    } else if (t == band.computedType) {
        // steady
    } else if (band.fadeCounter > 0) {
        e = band.computedType;  // the new type waits for the running crossfade
    } else if (band.computedType == toInt(T::Off) && isBellOrShelf(t)) {
        // Fades in from 0 dB through the gain smoothing instead of crossfading.
        band.clearActiveState();
        // At 0 dB the filter is flat, so frequency and Q can jump to their targets unheard; only
        // the gain has to glide.
        band.smoothedFreq = f;
        band.smoothedQ = q;
        band.smoothedGain = 0.0f;
        // Set here so that the comparison further down sees no type change; the state has just
        // been cleared.
        band.computedType = t;
    } else if (isBellOrShelf(band.computedType) && t == toInt(T::Off)) {
        // Keeps its shape while its gain falls to 0 dB.
        e = band.computedType;
        g = 0.0f;
        // Q is held while the gain falls, so a Q change made together with Off is not heard.
        q = band.smoothedQ;
    } else {
        // The copy takes coefficients and state, so the old response plays on without a break. It
        // has to be made before the state is cleared and the new coefficients are written below.
        band.fading = band.active;
        band.fadingType = band.computedType;
        band.fadingMode = band.computedMode;
        band.fadeCounter = crossfadeSamples_;
        snap = true;
    }

    // Tested on `e`, the type really running. A Q of 4 set for a bell becomes 1.4 once the band is
    // a shelf. std::clamp would pass a NaN through, hence the separate case.
    if (isShelf(e)) q = std::isnan(q) ? 0.4f : std::clamp(q, 0.4f, 1.4f);

    if (snap) {
        band.smoothedFreq = f;
        band.smoothedGain = g;
        band.smoothedQ = q;
    } else {
        band.smoothedFreq = smoothTowards(band.smoothedFreq, f, bandSmoothing_, 0.01f);
        band.smoothedGain = smoothTowards(band.smoothedGain, g, bandSmoothing_, 0.001f);
        band.smoothedQ = smoothTowards(band.smoothedQ, q, bandSmoothing_, 0.0001f);
    }
    const float sf = band.smoothedFreq;
    const float sg = band.smoothedGain;
    const float sq = band.smoothedQ;

    // The gain has landed on 0 dB, so the filter is flat and can leave the path without a click.
    // The exact comparison works because smoothTowards returns the target itself at the end.
    if (t == toInt(T::Off) && isBellOrShelf(e) && band.fadeCounter == 0 && sg == 0.0f) e = toInt(T::Off);

    band.effectiveType = e;
    band.effectiveMode = m;

    constexpr float kDesignEpsilon = 0.000001f;
    // Compares with the values of the last design rather than the last run, so many tiny steps
    // still add up to a redesign.
    if (e == band.computedType && m == band.computedMode && std::fabs(sf - band.lastFreq) < kDesignEpsilon &&
        std::fabs(sg - band.lastGain) < kDesignEpsilon && std::fabs(sq - band.lastQ) < kDesignEpsilon) {
        return;
    }

    const BiquadCoeffs coeffs = designBand(e, sf, sg, sq, rate);

    // A new type starts from silence, since state left by a different filter would ring through
    // the new one. A mode change alone keeps the sections that stay in use; in mono the mode has
    // no effect and nothing is cleared.
    if (e != band.computedType) {
        band.clearActiveState();
    } else if (m != band.computedMode && preparedChannels_ >= 2) {
        // A section that joins the signal path starts from silence.
        if (feedsMid(m) && !feedsMid(band.computedMode)) {
            // Going from Side to Mid, section 0 and the channels past the pair have been idle and
            // hold old state.
            band.active[0].clearState();
            for (std::uint32_t c = 2; c < kMaxChannels; ++c) band.active[c].clearState();
        }
        if (feedsSide(m) && !feedsSide(band.computedMode)) band.active[1].clearState();
    }

    // All ten sections get the coefficients, in use or not, and keep their state, so a moving
    // frequency does not interrupt the sound.
    for (BiquadSection& s : band.active) s.coeffs = coeffs;
    band.lastFreq = sf;
    band.lastGain = sg;
    band.lastQ = sq;
    band.computedType = e;
    band.computedMode = m;
}

// Filters one channel with section 0 of each band and ignores the mode. While a band crossfades,
// both its old and its new response run on the same input and are mixed by the counter.
void EQPlugin::processMonoFrame(const float* in, float* out, float gIn, float gOut) {
    const float fadeLength = static_cast<float>(crossfadeSamples_);
    // Checked after the multiplication, so a bad sample and a bad gain both become silence before
    // they can enter the recursive filters.
    float x = finiteOrZero(gIn * in[0]);
    for (EqBand& band : bands_) {
        float y = band.effectiveType != toInt(T::Off) ? band.active[0].process(x) : x;
        if (band.fadeCounter > 0) {
            // The counter is read before it is stepped, so with 480 samples the weight of the new
            // response runs from 0 to 479/480, and from the next sample the new response plays
            // alone.
            const std::uint32_t r = band.fadeCounter--;
            const float old = band.fadingType != toInt(T::Off) ? band.fading[0].process(x) : x;
            const float w = 1.0f - static_cast<float>(r) / fadeLength;
            y = old + w * (y - old);
        }
        x = y;
    }
    out[0] = x * gOut;
}

// Filters the first two channels as mid and side and any others one by one. The others have to
// come first: they read each fadeCounter without stepping it, and the pair then steps it once for
// the whole frame.
void EQPlugin::processMultiFrame(const float* in, float* out, std::uint32_t channelCount, float gIn, float gOut) {
    const float fadeLength = static_cast<float>(crossfadeSamples_);
    const std::int32_t off = toInt(T::Off);
    const std::int32_t side = toInt(EqChannelMode::Side);
    // Channels past the pair follow the mid rule: filtered unless the band is Side only.
    for (std::uint32_t c = 2; c < channelCount; ++c) {
        float x = finiteOrZero(gIn * in[c]);
        for (EqBand& band : bands_) {
            float y = band.effectiveType != off && band.effectiveMode != side ? band.active[c].process(x) : x;
            if (band.fadeCounter > 0) {
                const float old =
                    band.fadingType != off && band.fadingMode != side ? band.fading[c].process(x) : x;
                // Uses the value the pair will use for this frame, so all channels fade in step.
                const float w = 1.0f - static_cast<float>(band.fadeCounter) / fadeLength;
                y = old + w * (y - old);
            }
            x = y;
        }
        out[c] = x * gOut;
    }
    const float left = finiteOrZero(gIn * in[0]);
    const float right = finiteOrZero(gIn * in[1]);
    // Left 0.8 and right 0.2 give mid 0.5 and side 0.3; the sum and difference at the end restore
    // 0.8 and 0.2. The halving here is why the way back needs no scaling.
    float mid = (left + right) * 0.5f;
    float sideSignal = (left - right) * 0.5f;
    for (EqBand& band : bands_) {
        // The old response has to start from the band's input, and the active sections overwrite
        // mid and sideSignal below.
        const float midIn = mid;
        const float sideIn = sideSignal;
        if (band.effectiveType != off) {
            if (feedsMid(band.effectiveMode)) mid = band.active[0].process(mid);
            if (feedsSide(band.effectiveMode)) sideSignal = band.active[1].process(sideSignal);
        }
        if (band.fadeCounter > 0) {
            float midOld = midIn;
            float sideOld = sideIn;
            if (band.fadingType != off) {
                // Uses the mode in force when the fade began, so a mode change in the meantime
                // affects only the new response.
                if (feedsMid(band.fadingMode)) midOld = band.fading[0].process(midOld);
                if (feedsSide(band.fadingMode)) sideOld = band.fading[1].process(sideOld);
            }
            const std::uint32_t r = band.fadeCounter--;
            const float w = 1.0f - static_cast<float>(r) / fadeLength;
            mid = midOld + w * (mid - midOld);
            sideSignal = sideOld + w * (sideSignal - sideOld);
        }
    }
    out[0] = (mid + sideSignal) * gOut;
    out[1] = (mid - sideSignal) * gOut;
}

// Processes the smaller of the two frame counts and reports it in out.frames. Both blocks are
// indexed with out's channel count as the stride, so they need the same interleaving.
void EQPlugin::processPlugin(AudioBlock& out, const AudioBlock& in) {
    const std::uint32_t frames = std::min(out.frames, in.frames);
    out.frames = frames;
    const std::uint32_t stride = out.channels;
    // Channels from `c` up to the stride are not filtered and get the two gains only.
    const std::uint32_t c = std::min(preparedChannels_, stride);
    if (frames == 0 || c == 0 || out.data == nullptr || in.data == nullptr) return;

    const float gInTarget = dbToLinear(loadParamValue(inputGain_));
    const float gOutTarget = dbToLinear(loadParamValue(outputGain_));
    const double rate = static_cast<double>(rate_);
    float gIn = currentInputGain_;
    float gOut = currentOutputGain_;

    for (std::uint32_t at = 0; at < frames;) {
        const std::uint32_t n = std::min(kSubBlock, frames - at);
        // Step size for a 30 ms time constant over this run: 16 frames at 48 kHz give 0.01105.
        // Since it depends on `n`, a short last run moves less and the speed of a glide does not
        // depend on the block size.
        bandSmoothing_ = static_cast<float>(1.0 - std::exp(-(100.0 / 3.0) * static_cast<double>(n) / rate));
        for (EqBand& band : bands_) updateBand(band);
        for (std::uint32_t i = 0; i < n; ++i, ++at) {
            // The gains move on every sample, unlike the bands, so a change of level has no steps.
            // Their targets are read once per call.
            gIn = gInTarget + (gIn - gInTarget) * gainSmoothing_;
            gOut = gOutTarget + (gOut - gOutTarget) * gainSmoothing_;
            const float* src = in.data + static_cast<std::size_t>(at) * stride;
            float* dst = out.data + static_cast<std::size_t>(at) * stride;
            if (c == 1) {
                processMonoFrame(src, dst, gIn, gOut);
            } else {
                processMultiFrame(src, dst, c, gIn, gOut);
            }
            for (std::uint32_t ch = c; ch < stride; ++ch) dst[ch] = gOut * finiteOrZero(gIn * src[ch]);
        }
    }
    currentInputGain_ = gIn;
    currentOutputGain_ = gOut;

    bool cleared = false;
    for (EqBand& band : bands_) {
        // Checking the state once per block is cheaper than testing every sample. Sections 0 and 1
        // are tested even in mono, the others only up to `c`.
        bool finite = band.active[0].stateFinite() && band.active[1].stateFinite() && band.fading[0].stateFinite() &&
                      band.fading[1].stateFinite();
        for (std::uint32_t ch = 2; ch < c && finite; ++ch)
            finite = band.active[ch].stateFinite() && band.fading[ch].stateFinite();
        if (!finite) {
            // Silences both sets of this band but keeps its coefficients and counter, so it
            // filters on in the next block.
            band.clearAllState();
            cleared = true;
        }
    }
    if (cleared || !std::isfinite(gIn) || !std::isfinite(gOut)) {
        // The check does not tell at which frame things went wrong, so the whole block is scanned,
        // unfiltered channels included.
        const std::size_t count = static_cast<std::size_t>(frames) * stride;
        for (std::size_t i = 0; i < count; ++i) out.data[i] = finiteOrZero(out.data[i]);
    }
}

std::unique_ptr<PluginBase> makeEqPlugin() { return std::make_unique<EQPlugin>(); }

void EQPlugin::registerSelf(PluginRegistry& registry) {
    // Makes a repeated call harmless, as the type is registered only once.
    if (registry.contains("eq")) return;
    registry.registerType("eq", "KOVA EQ-8", "EQ", PluginFactory(&makeEqPlugin), true);
}

}  // namespace kova
