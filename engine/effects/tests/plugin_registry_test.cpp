#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/effects/plugin_registry.h"
#include "engine/effects/tests/test_effects.h"

namespace kova::test {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

std::size_t countOf(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

TEST(RegistryCreate, UnknownOrMiscasedTypeIsNullWithALogLine) {
    PluginRegistry registry;
    registry.registerType("eq", "Test EQ", "EQ", [] { return std::make_unique<StubEffect>("eq"); }, true);
    CaptureStdout();
    EXPECT_EQ(registry.create("EQ"), nullptr);
    EXPECT_EQ(registry.create(nullptr), nullptr);
    const std::string log = GetCapturedStdout();
    EXPECT_EQ(countOf(log, "[PluginRegistry] Unknown plugin type: EQ\n"), 1u) << log;

    auto a = registry.create("eq");
    auto b = registry.create("eq");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a.get(), b.get());
    EXPECT_STREQ(a->typeId(), "eq");
}

TEST(RegistryRegister, DuplicateIsLoggedAndTheFirstRegistrationStays) {
    PluginRegistry registry;
    CaptureStdout();
    registry.registerType("eq", "First", "EQ", [] { return std::make_unique<StubEffect>("first"); }, true);
    registry.registerType("eq", "Second", "Other", [] { return std::make_unique<StubEffect>("second"); }, true);
    registry.registerType("hidden", "Hidden", "X", [] { return std::make_unique<StubEffect>("hidden"); }, false);
    const std::string log = GetCapturedStdout();
    EXPECT_EQ(countOf(log, "[PluginRegistry] Registered: eq (EQ)\n"), 1u) << log;
    EXPECT_EQ(countOf(log, "[PluginRegistry] Duplicate registration ignored: eq\n"), 1u) << log;
    EXPECT_EQ(countOf(log, "[PluginRegistry] Registered: hidden (X)\n"), 1u) << log;

    ASSERT_EQ(registry.listedTypes().size(), 1u);
    EXPECT_EQ(registry.listedTypes()[0].typeId, "eq");
    EXPECT_EQ(registry.listedTypes()[0].displayName, "First");
    EXPECT_EQ(registry.listedTypes()[0].category, "EQ");
    EXPECT_STREQ(registry.create("eq")->typeId(), "first");
    EXPECT_STREQ(registry.create("hidden")->typeId(), "hidden");
}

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
    EXPECT_TRUE(voice->mayReportLatency());
    EXPECT_TRUE(voice->leavesGraphWhenDisabled());
    for (const PluginTypeInfo& info : registry.listedTypes()) EXPECT_NE(info.typeId, "voice_changer");
}

}  // namespace
}  // namespace kova::test
