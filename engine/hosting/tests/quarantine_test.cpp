/*
 * Checks that a quarantined plug-in path is recognised again whatever its letter case or slash
 * direction, while another file name, another drive or an empty path is not. The list outlives a
 * single call, so the test empties it before and after use.
 */
#include "engine/hosting/quarantine.h"

#include <gtest/gtest.h>

namespace kova {
namespace {

TEST(Quarantine, MatchesPathsWithoutRegardToCaseOrSeparators) {
    clearPluginQuarantineForTesting();
    quarantinePluginForTesting("C:\\Program Files\\Common Files\\VST3\\x.vst3");
    struct Case {
        const char* path;
        bool quarantined;
    };
    const Case cases[] = {
        {"C:\\Program Files\\Common Files\\VST3\\x.vst3", true},
        {"C:/PROGRAM FILES/COMMON FILES/VST3/X.VST3", true},
        {"c:\\program files\\common files\\vst3/x.vst3", true},
        {"C:\\Program Files\\Common Files\\VST3\\y.vst3", false},
        {"D:\\Program Files\\Common Files\\VST3\\x.vst3", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isPluginQuarantined(c.path), c.quarantined) << c.path;
    clearPluginQuarantineForTesting();
    EXPECT_FALSE(isPluginQuarantined("C:\\Program Files\\Common Files\\VST3\\x.vst3"));
}

}  // namespace
}  // namespace kova
