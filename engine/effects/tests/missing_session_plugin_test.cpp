/*
 * Checks the placeholder that keeps a saved session entry in a chain when its plugin is
 * unavailable. A manifest entry goes into a MissingSessionPlugin, directly or through
 * makeMissingSessionPlugin, and is read back through the PluginBase interface, as a session save
 * would do it. Identity, format, path and parameters have to survive that trip, while the audio
 * side outputs silence and adds no latency. The parameterised suites cover value clamping and the
 * choice of type id, and the last test covers how a disabled placeholder counts in the chain's
 * graph.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/effects/missing_session_plugin.h"
#include "engine/effects/plugin_chain.h"

namespace kova::test {
namespace {

// Both parameter values are exact in binary floating point, so the tests can compare with
// EXPECT_EQ. The quotes inside the second id show that ids pass through without escaping or
// trimming.
SessionManifestPlugin hostedEntry() {
    SessionManifestPlugin saved;
    saved.cable = 3;
    saved.position = 1;
    saved.instanceId = "pi-0123";
    saved.identity = "vst3:uid:4E4F4E45";
    saved.format = "vst3";
    saved.path = "C:\\Program Files\\Common Files\\VST3\\Gone.vst3";
    saved.params = {{"Mix", 0.25f}, {"Drive \"hot\"", -3.5f}};
    return saved;
}

// What the engine's session snapshot reads back from an effect in a chain.
SessionManifestPlugin snapshotOf(const PluginBase& fx) {
    SessionManifestPlugin entry;
    // A std::string cannot be built from a null pointer, so a null accessor result becomes empty
    // text. Cable, position and instanceId keep their defaults, because they are not read from the
    // effect here.
    entry.identity = fx.typeId() != nullptr ? fx.typeId() : "";
    entry.format = fx.format() != nullptr ? fx.format() : "";
    entry.path = fx.path() != nullptr ? fx.path() : "";
    for (std::uint32_t i = 0; i < fx.numParameters(); ++i) {
        const PluginParam* p = fx.parameter(i);
        // Takes the live value and not defaultValue. A finite saved value beyond one billion would
        // therefore come back clamped; 5e9 would read as 1e9.
        entry.params.push_back({p->id, p->value});
    }
    return entry;
}

TEST(PlaceholderEffect, KeepsTheSavedHostedEntryAndIsFailedAndSilent) {
    const SessionManifestPlugin saved = hostedEntry();
    MissingSessionPlugin fx(saved);
    EXPECT_STREQ(fx.typeId(), "vst3:uid:4E4F4E45");
    EXPECT_STREQ(fx.displayName(), "Unavailable plugin");
    EXPECT_STREQ(fx.name(), "Unavailable plugin");
    EXPECT_STREQ(fx.category(), "Unavailable");
    EXPECT_STREQ(fx.format(), "vst3");
    EXPECT_STREQ(fx.path(), saved.path.c_str());
    EXPECT_TRUE(fx.isFailed());
    EXPECT_FALSE(fx.hasStateBlob());
    EXPECT_EQ(fx.numPresets(), 0u);
    EXPECT_EQ(fx.latencySamples(), 0);
    ASSERT_EQ(fx.numParameters(), 2u);
    EXPECT_STREQ(fx.parameter(1)->id, "Drive \"hot\"");
    EXPECT_STREQ(fx.parameter(1)->name, "Drive \"hot\"");
    EXPECT_EQ(fx.parameter(1)->value, -3.5f);
    EXPECT_EQ(fx.parameter(1)->min, -1e9f);
    EXPECT_EQ(fx.parameter(1)->max, 1e9f);

    // Starts with three bytes so that the empty check proves getState cleared the vector and did
    // not merely leave it alone.
    std::vector<std::uint8_t> blob = {1, 2, 3};
    EXPECT_TRUE(fx.getState(blob));
    EXPECT_TRUE(blob.empty());

    ASSERT_TRUE(fx.prepare(480, 2, 48000));
    std::vector<float> in(960, 0.75f);
    // 480 frames of 2 channels make 960 samples. The 9.0 fill shows that process really writes the
    // zeros, and the 0.75 input shows that nothing is passed through.
    std::vector<float> out(960, 9.0f);
    AudioBlock input{in.data(), 480, 2, 48000};
    AudioBlock output{out.data(), 480, 2, 48000};
    fx.process(output, &input, 1);
    EXPECT_EQ(output.frames, 480u);
    for (float s : out) ASSERT_EQ(s, 0.0f);
}

TEST(PlaceholderEffect, SavesBackExactlyWhatItWasMadeFrom) {
    SessionManifestPlugin saved = hostedEntry();
    // NaN and infinity are exempt from the clamp, so they must come back as they were saved, next
    // to the two ordinary values.
    saved.params.push_back({"odd", std::numeric_limits<float>::quiet_NaN()});
    saved.params.push_back({"big", std::numeric_limits<float>::infinity()});
    PluginChain chain(saved.cable);
    // A slot id of 0 means the append failed, and slots[0] below would then not exist, hence the
    // ASSERT. The chain takes ownership, so the effect is reached through its slot from here on.
    ASSERT_NE(chain.appendPlugin(std::make_unique<MissingSessionPlugin>(saved), saved.instanceId), 0u);
    const SessionManifestPlugin back = snapshotOf(*chain.slots[0]->plugin);
    EXPECT_EQ(back.identity, saved.identity);
    EXPECT_EQ(back.format, saved.format);
    EXPECT_EQ(back.path, saved.path);
    ASSERT_EQ(back.params.size(), saved.params.size());
    for (std::size_t i = 0; i < saved.params.size(); ++i) {
        EXPECT_EQ(back.params[i].id, saved.params[i].id);
        // NaN compares unequal even to itself, so it needs isnan; infinity works with plain
        // equality.
        if (std::isnan(saved.params[i].value)) {
            EXPECT_TRUE(std::isnan(back.params[i].value));
        } else {
            EXPECT_EQ(back.params[i].value, saved.params[i].value);
        }
    }
    // A second placeholder made from the snapshot is the same entry again.
    MissingSessionPlugin again(back);
    EXPECT_EQ(snapshotOf(again).identity, saved.identity);
    // The instance id is held by the slot and not by the effect, which is why appendPlugin takes
    // it separately and snapshotOf cannot return it.
    EXPECT_EQ(chain.slots[0]->instanceId, saved.instanceId);
}

// `saved` goes in through the manifest and `value` is the expected live value. The default is
// expected to stay at `saved`, so Huge gives a value of 1e9 but a default of 5e9.
struct ValueCase {
    const char* name;
    float saved;
    float value;
};

class PlaceholderValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(PlaceholderValues, FiniteValuesAreClampedIntoPlusMinusOneBillion) {
    const ValueCase& tc = GetParam();
    SessionManifestPlugin saved;
    saved.identity = "eq2";
    saved.params = {{"p", tc.saved}};
    MissingSessionPlugin fx(saved);
    const PluginParam* p = fx.parameter(0);
    if (std::isnan(tc.value)) {
        EXPECT_TRUE(std::isnan(p->value));
    } else {
        EXPECT_EQ(p->value, tc.value);
    }
    if (std::isnan(tc.saved)) {
        EXPECT_TRUE(std::isnan(p->defaultValue));
    } else {
        EXPECT_EQ(p->defaultValue, tc.saved);
    }
}

// The last argument turns the case name into part of the test name, so names must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Placeholder, PlaceholderValues,
                         ::testing::Values(ValueCase{"Plain", 3.5f, 3.5f}, ValueCase{"Huge", 5e9f, 1e9f},
                                           ValueCase{"HugeNegative", -5e9f, -1e9f},
                                           ValueCase{"NaNKept", std::numeric_limits<float>::quiet_NaN(),
                                                     std::numeric_limits<float>::quiet_NaN()},
                                           ValueCase{"InfinityKept", std::numeric_limits<float>::infinity(),
                                                     std::numeric_limits<float>::infinity()}),
                         [](const auto& c) { return std::string(c.param.name); });

// `typeId` is the expected result: the identity if there is one, otherwise the path. With neither,
// nothing could name the entry and the factory returns null.
struct MakeCase {
    const char* name;
    const char* identity;
    const char* path;
    const char* typeId;  // null: no placeholder
};

class PlaceholderMake : public ::testing::TestWithParam<MakeCase> {};

TEST_P(PlaceholderMake, IdentityFallsBackToThePath) {
    const MakeCase& tc = GetParam();
    auto fx = makeMissingSessionPlugin("clap", tc.path, tc.identity, {{"a", 1.0f}, {"b", 2.0f}});
    if (tc.typeId == nullptr) {
        EXPECT_EQ(fx, nullptr);
        // Ends the case here, since the checks below dereference the pointer.
        return;
    }
    ASSERT_NE(fx, nullptr);
    EXPECT_STREQ(fx->typeId(), tc.typeId);
    EXPECT_STREQ(fx->format(), "clap");
    EXPECT_STREQ(fx->path(), tc.path);
    ASSERT_EQ(fx->numParameters(), 2u);
    EXPECT_STREQ(fx->parameter(0)->id, "a");
    EXPECT_EQ(fx->parameter(1)->value, 2.0f);
}

INSTANTIATE_TEST_SUITE_P(Placeholder, PlaceholderMake,
                         ::testing::Values(MakeCase{"Identity", "clap:id:com.x.verb", "C:/p/verb.clap", "clap:id:com.x.verb"},
                                           MakeCase{"PathOnly", "", "C:/p/verb.clap", "C:/p/verb.clap"},
                                           MakeCase{"Neither", "", "", nullptr}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(PlaceholderGraph, DisabledPlaceholderLeavesTheGraphOnlyWhenAFormatWasSaved) {
    for (const char* format : {"vst3", ""}) {
        SessionManifestPlugin saved;
        saved.identity = *format != '\0' ? "vst3:uid:1" : "compressor_v0";
        saved.format = format;
        PluginChain chain(0);
        const std::uint32_t id = chain.appendPlugin(std::make_unique<MissingSessionPlugin>(saved), "");
        ASSERT_NE(id, 0u);
        // Disabling comes after the append because the slot is looked up by the id that
        // appendPlugin returned.
        chain.findSlot(id)->enabled = false;
        const bool hosted = *format != '\0';
        // With a saved format the disabled slot contributes no graph node; without one it still
        // contributes its single node.
        EXPECT_EQ(chain.graphNodeIds().size(), hosted ? 0u : 1u) << "format '" << format << "'";
        EXPECT_EQ(chain.totalLatency(), 0);
    }
}

}  // namespace
}  // namespace kova::test
