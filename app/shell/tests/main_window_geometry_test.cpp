/*
 * Checks how the main window's starting, smallest and largest sizes follow from the screen area
 * left for applications.
 */
#include <gtest/gtest.h>

#include "app/shell/window/main_window.h"

namespace {

TEST(MainWindowGeometry, FromThePrimaryUserArea) {
    struct Row {
        int areaWidth, areaHeight;
        MainWindowGeometry expected;
    };
    // The start size is the area less 48 each way, at most 1460 by 980: 1366 - 48 = 1318. The
    // minimum shrinks along with it (900 - 48 = 852, below 960), and an area under 48 gives 0, not
    // a negative size.
    const Row rows[] = {
        {1366, 728, {1318, 680, 960, 600, 3840, 2160}},
        {900, 500, {852, 452, 852, 452, 3840, 2160}},
        {3840, 2160, {1460, 980, 960, 600, 3840, 2160}},
        {30, 20, {0, 0, 0, 0, 3840, 2160}},
    };
    for (const auto& row : rows) {
        const juce::Rectangle<int> area(0, 40, row.areaWidth, row.areaHeight);
        const auto g = mainWindowGeometry(&area);
        EXPECT_EQ(std::tie(g.width, g.height, g.minWidth, g.minHeight, g.maxWidth, g.maxHeight),
                  std::tie(row.expected.width, row.expected.height, row.expected.minWidth, row.expected.minHeight,
                           row.expected.maxWidth, row.expected.maxHeight))
            << row.areaWidth << "x" << row.areaHeight;
    }
    const auto none = mainWindowGeometry(nullptr);
    EXPECT_EQ(std::tie(none.width, none.height, none.minWidth, none.minHeight), std::make_tuple(1460, 980, 960, 600));
}

}  // namespace
