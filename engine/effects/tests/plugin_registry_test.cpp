/*
 * Checks how PluginRegistry turns a type id into a new effect, what it lists, and how it refuses
 * unknown ids and repeated registrations. StubEffect carries the id its factory gave it, so the id
 * of a created effect shows which factory ran. The registry reports on stdout, so each test
 * captures the output around the calls of interest and counts exact log lines in it.
 */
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
    // Resuming one character after each match also counts overlapping ones: "aa" occurs twice in
    // "aaa".
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

TEST(RegistryCreate, UnknownOrMiscasedTypeIsNullWithALogLine) {
    PluginRegistry registry;
    registry.registerType("eq", "Test EQ", "EQ", [] { return std::make_unique<StubEffect>("eq"); }, true);
    CaptureStdout();
    // "EQ" is the category and differs from the id only in case, so neither may serve as a key.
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

    // An assertion that ends the test, because the next lines index element 0.
    ASSERT_EQ(registry.listedTypes().size(), 1u);
    EXPECT_EQ(registry.listedTypes()[0].typeId, "eq");
    EXPECT_EQ(registry.listedTypes()[0].displayName, "First");
    EXPECT_EQ(registry.listedTypes()[0].category, "EQ");
    // The temporary effect lives until the comparison is done, which keeps the typeId pointer
    // valid.
    EXPECT_STREQ(registry.create("eq")->typeId(), "first");
    EXPECT_STREQ(registry.create("hidden")->typeId(), "hidden");
}

}  // namespace
}  // namespace kova::test
