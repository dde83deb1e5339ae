/*
 * Checks how a hotkey text such as "Ctrl+Shift+K" is turned into modifier bits and a virtual key,
 * and which texts are refused. Parsing ignores case and surrounding blanks, and
 * keyNameToVirtualKey handles a single key name, with 0 for one it does not know.
 */
#include "app/shell/hotkeys/hotkey_combination.h"

#include <gtest/gtest.h>

#include "kova/platform/windows/hotkeys.h"

namespace {

namespace p = kova::platform;

TEST(HotkeyCombination, TableOfTexts) {
    struct Row {
        const char* text;
        juce::uint32 registeredModifiers;  // with MOD_NOREPEAT, as registered
        juce::uint32 virtualKey;
    };
    // Modifier bits add up: Ctrl (2) and Shift (4) with 0x4000 give 0x4006, and names for the same
    // modifier collapse into one bit. Empty parts are skipped, and of two keys the last counts, so
    // "Ctrl+K+L" is L. Function keys run from 112, so F24 is 112 + 23 = 135.
    const Row rows[] = {
        {"Ctrl+Shift+K", 0x4006, 0x4B},
        {" ctrl + k ", 0x4002, 0x4B},
        {"Ctrl+K", 0x4002, 0x4B},
        {"control+F5", 0x4002, 116},
        {"K", 0x4000, 0x4B},
        {"Ctrl+K+L", 0x4002, 0x4C},
        {"alt+win+space", 0x4009, p::VK_SPACE},
        {"META+Super+cmd+Shift+F24", 0x400C, 135},
        {"shift++9", 0x4004, 0x39},
        {"f1", 0x4000, 112},
        {"Ctrl+Esc", 0x4002, 27},
        {"Alt+Enter", 0x4001, 13},
        {"Alt+Return", 0x4001, 13},
        {"tab", 0x4000, 9},
        {"Up", 0x4000, 38},
        {"down", 0x4000, 40},
        {"LEFT", 0x4000, 37},
        {"right", 0x4000, 39},
        {"insert", 0x4000, 45},
        {"Del", 0x4000, 46},
        {"delete", 0x4000, 46},
        {"home", 0x4000, 36},
        {"end", 0x4000, 35},
        {"F", 0x4000, 0x46},
    };
    for (const auto& row : rows) {
        const auto combination = parseHotkeyCombination(row.text);
        EXPECT_TRUE(combination.isValid()) << row.text;
        EXPECT_EQ(combination.modifiers | p::MOD_NOREPEAT, row.registeredModifiers) << row.text;
        EXPECT_EQ(combination.virtualKey, row.virtualKey) << row.text;
    }
}

TEST(HotkeyCombination, InvalidTexts) {
    // An unknown part spoils the whole text even after a good key, and modifiers without a key are
    // not enough.
    for (const char* text : {"F25", "F0", "Ctrl+PageUp", "Ctrl+", "Ctrl+Shift", "", " + ", "Ctrl+K+PageUp", "F-1",
                             "F1.5", "ctrl+?", "Shift+AB", "Ctrl+F100"}) {
        EXPECT_FALSE(parseHotkeyCombination(text).isValid()) << text;
    }
}

TEST(HotkeyCombination, KeyNames) {
    EXPECT_EQ(keyNameToVirtualKey(" a "), 0x41u);
    EXPECT_EQ(keyNameToVirtualKey("0"), 0x30u);
    EXPECT_EQ(keyNameToVirtualKey("F24"), 135u);
    EXPECT_EQ(keyNameToVirtualKey("F13"), 124u);
    EXPECT_EQ(keyNameToVirtualKey(""), 0u);
    EXPECT_EQ(keyNameToVirtualKey("-"), 0u);
    EXPECT_EQ(keyNameToVirtualKey("ctrl"), 0u);
}

}  // namespace
