/*
 * Checks how a plug-in's parameters become the engine's records, and how values are converted
 * between the plug-in's normalised 0 to 1 and a record's own range. Most tests describe parameters
 * as specs, build an effect around a fake plug-in that has them, and read the finished records
 * back through the effect. They cover the choice of control and range, the replacement of unusable
 * ids, names and numbers, the limit on the number of records, and a parameter that faults while
 * being read. The last test calls the conversions directly on hand-made entries, without a
 * plug-in.
 */
#include "engine/hosting/vst3/vst3_parameter_bridge.h"

#include <cmath>
#include <limits>
#include <string>

#include "engine/hosting/vst3/tests/vst3_test_support.h"

namespace kova {
namespace {

using test::FakeParamSpec;

class Vst3ParameterBridgeTest : public test::HostedVst3Test {};

// Gives n distinct labels, "t0" up to "t" followed by n - 1.
std::vector<std::string> texts(int n) {
    std::vector<std::string> t;
    for (int i = 0; i < n; ++i) t.push_back("t" + std::to_string(i));
    return t;
}

TEST_F(Vst3ParameterBridgeTest, RecordsFollowTheEdgeList) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<FakeParamSpec> specs = test::plainFakeParams(8);
    specs[1] = {"two", "Two texts", {"Off", "On"}, 2, false, 0.0f, 1.0f};
    // Five texts make a range of 0 to 4, so the normalised 0.5 becomes 0.5 * 4 = 2.
    specs[2] = {"five", "Five", texts(5), 5, false, 0.0f, 0.5f};
    // An empty id and name are replaced using the position: the id counts from zero ("p3"), the
    // name from one ("Parameter 4"). 0x7fffffff is JUCE's default step count for a continuous
    // parameter, so this one becomes a knob.
    specs[3] = {"", "", {}, 0x7fffffff, false, 0.25f, 0.75f};
    // 300 texts do not fit the 8-bit enumCount. The record gives up the list and becomes a plain
    // knob from 0 to 1.
    specs[4] = {"many", "Many", texts(300), 300, false, 0.2f, 0.4f};
    // Neither NaN nor infinity may reach a record; both become 0.
    specs[5] = {"nan", "NaN default", {}, 0x7fffffff, false, nan, inf};
    // The boolean flag decides here, although the step count says continuous.
    specs[6] = {"bool", "Bool", {}, 0x7fffffff, true, 0.0f, 1.0f};
    // Two steps without texts still make a toggle, but with enumCount 0. The value 0.6 rounds to
    // 1.
    specs[7] = {"steps", "Two steps", {}, 2, false, 0.0f, 0.6f};
    auto effect = makeEffect(specs);
    ASSERT_EQ(effect->numParameters(), 8u);

    struct Expect {
        const char* id;
        const char* name;
        float max;
        ParamCurve curve;
        ParamShownAs shownAs;
        std::uint8_t precision;
        std::uint8_t enumCount;
        float defaultValue;
        float value;
    };
    const Expect expected[] = {
        {"two", "Two texts", 1.0f, ParamCurve::Stepped, ParamShownAs::Toggle, 0, 2, 0.0f, 1.0f},
        {"five", "Five", 4.0f, ParamCurve::Stepped, ParamShownAs::Select, 0, 5, 0.0f, 2.0f},
        {"p3", "Parameter 4", 1.0f, ParamCurve::Linear, ParamShownAs::Knob, 3, 0, 0.25f, 0.75f},
        {"many", "Many", 1.0f, ParamCurve::Linear, ParamShownAs::Knob, 3, 0, 0.2f, 0.4f},
        {"nan", "NaN default", 1.0f, ParamCurve::Linear, ParamShownAs::Knob, 3, 0, 0.0f, 0.0f},
        {"bool", "Bool", 1.0f, ParamCurve::Stepped, ParamShownAs::Toggle, 0, 0, 0.0f, 1.0f},
        {"steps", "Two steps", 1.0f, ParamCurve::Stepped, ParamShownAs::Toggle, 0, 0, 0.0f, 1.0f},
    };
    // Parameter 0 keeps its plain spec and is not checked, so entry i of the table belongs to
    // parameter i + 1.
    for (std::uint32_t i = 0; i < 7; ++i) {
        const PluginParam* p = effect->parameter(i + 1);
        const Expect& e = expected[i];
        SCOPED_TRACE(e.id);
        EXPECT_STREQ(p->id, e.id);
        EXPECT_STREQ(p->name, e.name);
        EXPECT_EQ(p->min, 0.0f);
        EXPECT_EQ(p->max, e.max);
        EXPECT_EQ(p->curve, e.curve);
        EXPECT_EQ(p->shownAs, e.shownAs);
        EXPECT_EQ(p->precision, e.precision);
        EXPECT_EQ(p->enumCount, e.enumCount);
        EXPECT_FLOAT_EQ(p->defaultValue, e.defaultValue);
        EXPECT_FLOAT_EQ(p->value, e.value);
        EXPECT_EQ(p->unit, ParamUnit::None);
        EXPECT_STREQ(p->group, "");
    }
    ASSERT_NE(effect->parameter(1)->enumLabels, nullptr);
    EXPECT_STREQ(effect->parameter(1)->enumLabels[0], "Off");
    EXPECT_STREQ(effect->parameter(1)->enumLabels[1], "On");
    EXPECT_STREQ(effect->parameter(2)->enumLabels[4], "t4");

    // Index 8 is one past the end. Callers get an empty record and not a null pointer, so they can
    // read its fields without a check.
    const PluginParam* fallback = effect->parameter(8);
    EXPECT_STREQ(fallback->id, "");
    EXPECT_STREQ(fallback->name, "");
    EXPECT_EQ(fallback->max, 1.0f);
    EXPECT_EQ(fallback->precision, 2);
}

TEST_F(Vst3ParameterBridgeTest, SixHundredParametersBridgeFiveHundredAndTwelve) {
    auto effect = makeEffect(test::plainFakeParams(600));
    EXPECT_EQ(effect->numParameters(), 512u);
    EXPECT_STREQ(effect->parameter(511)->id, "id511");
}

TEST_F(Vst3ParameterBridgeTest, AFaultingSnapshotIsSkippedAndLaterOnesMoveUp) {
    std::vector<FakeParamSpec> specs = test::plainFakeParams(4);
    specs[1].faultsOnSnapshot = true;
    auto effect = makeEffect(specs);
    ASSERT_EQ(effect->numParameters(), 3u);
    // Records stay contiguous, so after a skipped parameter a record's index is no longer the
    // plug-in's: record 1 is the plug-in's parameter 2.
    EXPECT_STREQ(effect->parameter(0)->id, "id0");
    EXPECT_STREQ(effect->parameter(1)->id, "id2");
    EXPECT_STREQ(effect->parameter(2)->id, "id3");
}

TEST(Vst3ParameterBridgeConversions, BetweenNormalisedAndRecordValues) {
    BridgedParameter stepped;
    stepped.stepCount = 5;
    stepped.record.min = 0.0f;
    stepped.record.max = 4.0f;
    BridgedParameter knob;
    struct Case {
        const BridgedParameter* entry;
        float normalised;
        float value;
    };
    // Stepped values are clamped, scaled by 4 and rounded: 0.125 gives 0.5 and so 1, 0.1 gives 0.4
    // and so 0, 1.5 is clamped to 1 and gives 4. The knob is only clamped.
    const Case toRecord[] = {
        {&stepped, 0.0f, 0.0f}, {&stepped, 0.125f, 1.0f} /* 0.5 rounds away from zero */,
        {&stepped, 0.1f, 0.0f}, {&stepped, 1.5f, 4.0f},   {&stepped, -1.0f, 0.0f},
        {&knob, 0.3f, 0.3f},    {&knob, 2.0f, 1.0f},
    };
    for (const Case& c : toRecord) {
        EXPECT_FLOAT_EQ(Vst3ParameterBridge::quantiseNormalised(*c.entry, c.normalised), c.value) << c.normalised;
    }
    // The way back divides by the range, 2 / 4 = 0.5, and clamps a value above the maximum, so 9
    // gives 1.
    EXPECT_FLOAT_EQ(Vst3ParameterBridge::toNormalised(stepped, 2.0f), 0.5f);
    EXPECT_FLOAT_EQ(Vst3ParameterBridge::toNormalised(stepped, 9.0f), 1.0f);
    EXPECT_FLOAT_EQ(Vst3ParameterBridge::toNormalised(knob, 0.7f), 0.7f);
}

}  // namespace
}  // namespace kova
