/*
 * Checks the built-in plugin table and its registration from three sides: the fixed rows, a fresh
 * local registry, and the shared registry returned by PluginRegistry::instance(). The local
 * registry gives exact listing results, while the last two tests register into the shared one, so
 * they rely on repeated registration being harmless. Created effects are compared with their table
 * rows, which keeps the table and the classes' own ids, names and categories in step.
 */
#include "engine/effects/builtin_table/builtin_plugins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/voice/voice_changer_plugin.h"

namespace kova::test {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

TEST(RegistryBuiltins, TableHasTheFixedOrderNamesAndListing) {
    struct Row {
        const char* id;
        const char* name;
        const char* category;
        bool listed;
    };
    const Row expected[] = {
        {"noise_reduction", "KOVA Noise Reduction", "Noise", true},
        {"gate", "KOVA Gate", "Noise", true},
        {"eq", "KOVA EQ-8", "EQ", true},
        {"filter", "KOVA Filter", "EQ", true},
        {"compressor", "KOVA Compressor", "Dynamics", true},
        {"limiter", "KOVA Limiter", "Dynamics", true},
        {"de_esser", "KOVA De-Esser", "Dynamics", true},
        {"voice_changer", "KOVA Voice Changer", "Voice", false},
    };
    const auto& table = builtinPluginTypes();
    // Has to stop the test on a mismatch, because the loop below indexes both arrays by the
    // table's size.
    ASSERT_EQ(table.size(), std::size(expected));
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_STREQ(table[i].typeId, expected[i].id);
        EXPECT_STREQ(table[i].displayName, expected[i].name);
        EXPECT_STREQ(table[i].category, expected[i].category);
        EXPECT_EQ(table[i].listed, expected[i].listed);
    }
}

TEST(RegistryBuiltins, RegistersThePresentTypesInOrderOnceAndEachMakesItsOwnType) {
    PluginRegistry registry;
    registerBuiltinPlugins(registry);

    std::vector<std::string> expectedListed;
    for (const BuiltinPluginType& row : builtinPluginTypes()) {
        // A row may have a null factory; it is then expected neither in the listing nor from
        // create().
        if (row.make == nullptr) continue;
        if (row.listed) expectedListed.push_back(row.typeId);
        auto fx = registry.create(row.typeId);
        ASSERT_NE(fx, nullptr) << row.typeId;
        EXPECT_STREQ(fx->typeId(), row.typeId);
        EXPECT_STREQ(fx->displayName(), row.displayName);
        EXPECT_STREQ(fx->category(), row.category);
        EXPECT_FALSE(fx->prepared.load()) << "factories make unprepared effects";
    }
    std::vector<std::string> listed;
    for (const PluginTypeInfo& info : registry.listedTypes()) listed.push_back(info.typeId);
    EXPECT_EQ(listed, expectedListed);

    // Registering a second time must print nothing and leave the listing at the same length.
    CaptureStdout();
    registerBuiltinPlugins(registry);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(registry.listedTypes().size(), expectedListed.size());
}

TEST(RegistryBuiltins, VoiceChangerCanBeCreatedButIsNotListed) {
    registerBuiltinPlugins();
    PluginRegistry& registry = PluginRegistry::instance();
    EXPECT_EQ(&registry, &PluginRegistry::instance());
    auto voice = registry.create("voice_changer");
    ASSERT_NE(voice, nullptr);
    // These two flags must hold on the effect as seen through the base pointer that create()
    // returns.
    EXPECT_TRUE(voice->mayReportLatency());
    EXPECT_TRUE(voice->leavesGraphWhenDisabled());
    for (const PluginTypeInfo& info : registry.listedTypes()) EXPECT_NE(info.typeId, "voice_changer");
}

TEST(RegistryBuiltins, TheRegisteredVoiceChangerIsTheWholeEffect) {
    registerBuiltinPlugins();
    auto voice = PluginRegistry::instance().create("voice_changer");
    // The cast proves the concrete class, so a substitute that merely answers with the same id
    // would fail here.
    ASSERT_NE(dynamic_cast<VoiceChangerPlugin*>(voice.get()), nullptr);
    EXPECT_EQ(voice->numParameters(), 10u);
    EXPECT_EQ(voice->numPresets(), 16u);
    EXPECT_EQ(voice->numMeters(), 3u);
}

}  // namespace
}  // namespace kova::test
