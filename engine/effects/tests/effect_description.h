// Checks of what every built-in effect describes about itself: its factory presets and its
// self-registration.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/effects/plugin_base.h"
#include "engine/effects/plugin_registry.h"

namespace kova::test {

struct PresetRow {
    const char* name;
    std::vector<float> values;  // every parameter, in parameter order
};

// Each preset, loaded over parameters all at their maximum, sets every value of its row; an
// index past the table has the empty name and loads nothing.
inline void expectPresets(PluginBase& effect, const std::vector<PresetRow>& presets) {
    ASSERT_EQ(effect.numPresets(), presets.size());
    const std::uint32_t count = effect.numParameters();
    for (std::uint32_t i = 0; i < presets.size(); ++i) {
        SCOPED_TRACE(presets[i].name);
        ASSERT_EQ(presets[i].values.size(), count);
        for (std::uint32_t p = 0; p < count; ++p) effect.parameter(p)->setClamped(effect.parameter(p)->max);
        EXPECT_STREQ(effect.presetName(i), presets[i].name);
        ASSERT_TRUE(effect.loadPreset(i));
        for (std::uint32_t p = 0; p < count; ++p) EXPECT_EQ(effect.parameter(p)->value, presets[i].values[p]) << p;
    }
    const auto past = static_cast<std::uint32_t>(presets.size());
    EXPECT_STREQ(effect.presetName(past), "");
    EXPECT_FALSE(effect.loadPreset(past));
}

// The row's values are the parameters' defaults.
inline void expectDefaults(PluginBase& effect, const PresetRow& row) {
    for (std::uint32_t p = 0; p < effect.numParameters(); ++p)
        EXPECT_EQ(effect.parameter(p)->defaultValue, row.values[p]) << row.name << " " << p;
}

// Registering twice lists the type once, silently, and its factory makes one.
template <class Effect>
void expectRegistersOnce(const char* typeId, const char* displayName, const char* category) {
    PluginRegistry registry;
    ::testing::internal::CaptureStdout();
    Effect::registerSelf(registry);
    Effect::registerSelf(registry);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.find("Duplicate"), std::string::npos) << log;
    ASSERT_EQ(registry.listedTypes().size(), 1u);
    EXPECT_EQ(registry.listedTypes()[0].typeId, typeId);
    EXPECT_EQ(registry.listedTypes()[0].displayName, displayName);
    EXPECT_EQ(registry.listedTypes()[0].category, category);
    const auto made = registry.create(typeId);
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->typeId(), typeId);
}

}  // namespace kova::test
