// The parameter record shared by effects and instruments, and the texts the pipe writes
// for its unit, curve and control kind.
#pragma once

#include <cstdint>

namespace kova {

enum class ParamUnit : std::uint8_t {
    None = 0,
    Hz = 1,
    Db = 2,
    Ms = 3,
    Seconds = 4,
    Percent = 5,
    Ratio = 6,
    Semitones = 7,
    Cents = 8,
    Degrees = 9,
    Bpm = 10,
};

enum class ParamCurve : std::uint8_t {
    Linear = 0,
    Log = 1,
    Db = 2,
    Pow2 = 3,
    Pow4 = 4,
    Stepped = 5,
};

enum class ParamShownAs : std::uint8_t {
    Knob = 0,
    Fader = 1,
    Toggle = 2,
    Select = 3,
    XyPadX = 4,
    XyPadY = 5,
};

// Unknown codes fall back to "", "linear" and "knob".
const char* paramUnitText(ParamUnit unit);
const char* paramCurveText(ParamCurve curve);
const char* paramShownAsText(ParamShownAs shownAs);

// One parameter. The owning effect keeps the record and every text it points to alive;
// callers only ever borrow pointers.
struct PluginParam {
    const char* id = "";
    const char* name = "";
    float min = 0.0f;
    float max = 1.0f;
    float defaultValue = 0.0f;
    ParamUnit unit = ParamUnit::None;
    ParamCurve curve = ParamCurve::Linear;
    ParamShownAs shownAs = ParamShownAs::Knob;
    bool advancedOnly = false;
    const char* group = "";
    float stepSize = 0.0f;
    std::uint8_t precision = 2;
    const char* const* enumLabels = nullptr;
    std::uint8_t enumCount = 0;
    float value = 0.0f;

    constexpr PluginParam() = default;
    // A plain continuous knob whose value starts at its default.
    constexpr PluginParam(const char* id_, const char* name_, float min_, float max_, float default_)
        : id(id_), name(name_), min(min_), max(max_), defaultValue(default_), value(default_) {}
    constexpr PluginParam(const char* id_, const char* name_, float min_, float max_, float default_,
                          ParamUnit unit_, ParamCurve curve_, ParamShownAs shownAs_, bool advancedOnly_,
                          const char* group_, float stepSize_, std::uint8_t precision_,
                          const char* const* enumLabels_, std::uint8_t enumCount_)
        : id(id_), name(name_), min(min_), max(max_), defaultValue(default_), unit(unit_), curve(curve_),
          shownAs(shownAs_), advancedOnly(advancedOnly_), group(group_), stepSize(stepSize_),
          precision(precision_), enumLabels(enumLabels_), enumCount(enumCount_), value(default_) {}

    // Non-finite values are ignored; others are clamped into [min, max], never refused.
    void setClamped(float newValue);
};

}  // namespace kova
