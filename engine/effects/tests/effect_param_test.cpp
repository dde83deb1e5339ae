/*
 * Checks a single plugin parameter without a real effect around it: how setting a value clamps,
 * what the short constructor leaves in the other fields, how enum codes turn into text, and how a
 * parameter is found by id. The clamp cases come from one table, in which each row starts from the
 * same stored value. The lookup test fills a stub effect's own parameter list, so it can compare
 * the returned pointers with that list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/effects/plugin_param.h"
#include "engine/effects/tests/test_effects.h"

namespace kova::test {
namespace {

struct ClampCase {
    const char* name;
    float input;
    float expected;
};

class EffectParamSetClamped : public ::testing::TestWithParam<ClampCase> {};

TEST_P(EffectParamSetClamped, ClampsFiniteValuesAndIgnoresOthers) {
    const ClampCase& tc = GetParam();
    PluginParam p("threshold", "Threshold", -60.0f, 0.0f, -20.0f);
    // The start value is neither a bound nor the default, so an ignored input, which leaves -30,
    // differs from a clamp to -60 or 0 and from a reset to -20.
    p.value = -30.0f;
    p.setClamped(tc.input);
    EXPECT_EQ(p.value, tc.expected);
    EXPECT_EQ(p.min, -60.0f);
    EXPECT_EQ(p.max, 0.0f);
    EXPECT_EQ(p.defaultValue, -20.0f);
}

constexpr float kInf = std::numeric_limits<float>::infinity();

// Infinities are ignored like NaN and not clamped to the nearest bound: PlusInf expects the
// earlier -30, where the finite 3 expects 0.
INSTANTIATE_TEST_SUITE_P(EffectParam, EffectParamSetClamped,
                         ::testing::Values(ClampCase{"InRange", -12.5f, -12.5f}, ClampCase{"AboveMax", 3.0f, 0.0f},
                                           ClampCase{"BelowMin", -100.0f, -60.0f}, ClampCase{"AtMin", -60.0f, -60.0f},
                                           ClampCase{"NaN", std::numeric_limits<float>::quiet_NaN(), -30.0f},
                                           ClampCase{"PlusInf", kInf, -30.0f}, ClampCase{"MinusInf", -kInf, -30.0f}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(EffectParamRecord, PlainRecordHasTheDefaultsOfAKnob) {
    const PluginParam p("freq", "Frequency", 20.0f, 20000.0f, 1000.0f);
    EXPECT_EQ(p.unit, ParamUnit::None);
    EXPECT_EQ(p.curve, ParamCurve::Linear);
    EXPECT_EQ(p.shownAs, ParamShownAs::Knob);
    EXPECT_FALSE(p.advancedOnly);
    EXPECT_STREQ(p.group, "");
    EXPECT_EQ(p.stepSize, 0.0f);
    EXPECT_EQ(p.precision, 2);
    EXPECT_EQ(p.enumLabels, nullptr);
    EXPECT_EQ(p.enumCount, 0);
    EXPECT_EQ(p.value, 1000.0f);
}

TEST(EffectParamText, CodesMapToTheirTextsAndUnknownCodesFallBack) {
    const char* units[] = {"", "Hz", "dB", "ms", "s", "%", ":1", "st", "ct", "deg", "BPM"};
    for (int i = 0; i <= 10; ++i) EXPECT_STREQ(paramUnitText(static_cast<ParamUnit>(i)), units[i]) << i;
    EXPECT_STREQ(paramUnitText(static_cast<ParamUnit>(11)), "");
    const char* curves[] = {"linear", "log", "db", "pow2", "pow4", "stepped"};
    for (int i = 0; i <= 5; ++i) EXPECT_STREQ(paramCurveText(static_cast<ParamCurve>(i)), curves[i]) << i;
    EXPECT_STREQ(paramCurveText(static_cast<ParamCurve>(200)), "linear");
    const char* kinds[] = {"knob", "fader", "toggle", "select", "xypad-x", "xypad-y"};
    for (int i = 0; i <= 5; ++i) EXPECT_STREQ(paramShownAsText(static_cast<ParamShownAs>(i)), kinds[i]) << i;
    EXPECT_STREQ(paramShownAsText(static_cast<ParamShownAs>(6)), "knob");
}

TEST(EffectParamFind, MatchesIdsByteForByte) {
    StubEffect fx;
    fx.params = {PluginParam("gain", "Gain", 0, 1, 0), PluginParam("mix", "Mix", 0, 1, 0),
                 PluginParam("mix", "Second mix", 0, 1, 0)};
    // Two entries share the id, and the first one wins. The pointer leads into the effect's own
    // list, not to a copy.
    EXPECT_EQ(findPluginParam(fx, "mix"), &fx.params[1]);
    EXPECT_EQ(findPluginParam(fx, "Mix"), nullptr);
    EXPECT_EQ(findPluginParam(fx, "mi"), nullptr);
    EXPECT_EQ(findPluginParam(fx, nullptr), nullptr);
    fx.params.clear();
    EXPECT_EQ(findPluginParam(fx, "gain"), nullptr);
}

}  // namespace
}  // namespace kova::test
