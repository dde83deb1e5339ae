/*
 * Turns the unit, curve and control codes of a parameter into fixed texts, and stores new
 * parameter values. The three text functions return string literals, so a caller has nothing to
 * free. Values written by setClamped go in as one atomic store, after a range check against the
 * same record.
 */
#include "engine/effects/plugin_param.h"

#include <atomic>
#include <cmath>

namespace kova {

const char* paramUnitText(ParamUnit unit) {
    switch (unit) {
        case ParamUnit::None: return "";
        case ParamUnit::Hz: return "Hz";
        case ParamUnit::Db: return "dB";
        case ParamUnit::Ms: return "ms";
        case ParamUnit::Seconds: return "s";
        case ParamUnit::Percent: return "%";
        case ParamUnit::Ratio: return ":1";
        case ParamUnit::Semitones: return "st";
        case ParamUnit::Cents: return "ct";
        case ParamUnit::Degrees: return "deg";
        case ParamUnit::Bpm: return "BPM";
    }
    return "";
}

const char* paramCurveText(ParamCurve curve) {
    switch (curve) {
        case ParamCurve::Linear: return "linear";
        case ParamCurve::Log: return "log";
        case ParamCurve::Db: return "db";
        case ParamCurve::Pow2: return "pow2";
        case ParamCurve::Pow4: return "pow4";
        case ParamCurve::Stepped: return "stepped";
    }
    return "linear";
}

const char* paramShownAsText(ParamShownAs shownAs) {
    switch (shownAs) {
        case ParamShownAs::Knob: return "knob";
        case ParamShownAs::Fader: return "fader";
        case ParamShownAs::Toggle: return "toggle";
        case ParamShownAs::Select: return "select";
        case ParamShownAs::XyPadX: return "xypad-x";
        case ParamShownAs::XyPadY: return "xypad-y";
    }
    return "knob";
}

void PluginParam::setClamped(float newValue) {
    // This must come before the clamp: both comparisons are false for NaN, so a NaN would be
    // stored unchanged.
    if (!std::isfinite(newValue)) return;
    // With min -60 and max 0, 5 becomes 0 and -70 becomes -60. stepSize is not applied, so values
    // between steps are kept.
    const float clamped = newValue > max ? max : (newValue < min ? min : newValue);
    // The render thread reads the value whole while request threads write it.
    std::atomic_ref<float>(value).store(clamped, std::memory_order_relaxed);
}

}  // namespace kova
