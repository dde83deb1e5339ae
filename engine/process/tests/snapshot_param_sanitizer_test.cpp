/*
 * Feeds hand-built parameter lists to the sanitizer and checks what stays in the plugin, what is
 * counted as dropped or clamped, and that the manifest still validates afterwards. Both tests
 * start from the same one-plugin manifest. The table test makes a fresh sanitizer per case, while
 * the logging test keeps one across two calls, since what it remembers between calls is under
 * test.
 */
#include "engine/process/manifest/snapshot_param_sanitizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/process/manifest/session_manifest.h"

namespace kova {
namespace {

// Only the parameters vary between cases, so a failed validation points at them. Cable and
// position keep their defaults, which the logging test expects to read as "cable 0 pos 0".
SessionManifest withReportedParams(std::vector<SessionManifestParam> params) {
    SessionManifest manifest;
    SessionManifestPlugin plugin;
    plugin.instanceId = "fx-1";
    plugin.identity = "vst3:uid:ABC";
    plugin.format = "vst3";
    plugin.path = "C:/Plugins/Eq.vst3";
    plugin.params = std::move(params);
    manifest.plugins.push_back(std::move(plugin));
    return manifest;
}

TEST(SnapshotParamSanitizer, EveryRefusedReportStillLeavesASaveableSession) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<SessionManifestParam> many;
    // Four more than the 4096 that are kept, so that row expects exactly 4 dropped and the first
    // 4096 in their order.
    for (int i = 0; i < 4100; ++i) many.push_back({"p" + std::to_string(i), 0.5f});
    struct Case {
        const char* label;
        std::vector<SessionManifestParam> params;
        std::vector<SessionManifestParam> expected;
        ParamSanitizeResult result;
    } cases[] = {
        {"NaN dropped", {{"a", nan}, {"b", 1.0f}}, {{"b", 1.0f}}, {1, 0}},
        {"infinity dropped", {{"a", -inf}}, {}, {1, 0}},
        {"beyond range clamped", {{"a", 3e9f}, {"b", -2e10f}}, {{"a", 1e9f}, {"b", -1e9f}}, {0, 2}},
        {"repeated id keeps the first", {{"a", 1.0f}, {"a", 2.0f}}, {{"a", 1.0f}}, {1, 0}},
        {"empty id", {{"", 1.0f}}, {}, {1, 0}},
        {"over-long id", {{std::string(1025, 'x'), 1.0f}, {std::string(1024, 'y'), 2.0f}},
         {{std::string(1024, 'y'), 2.0f}}, {1, 0}},
        {"past 4096 parameters", many, std::vector<SessionManifestParam>(many.begin(), many.begin() + 4096), {4, 0}},
        {"clean report untouched", {{"a", 1e9f}, {"b", -1e9f}}, {{"a", 1e9f}, {"b", -1e9f}}, {0, 0}},
    };
    for (const Case& c : cases) {
        SessionManifest manifest = withReportedParams(c.params);
        std::string error;
        SnapshotParamSanitizer sanitizer;
        const ParamSanitizeResult result = sanitizer.sanitize(manifest.plugins[0]);
        EXPECT_EQ(result.dropped, c.result.dropped) << c.label;
        EXPECT_EQ(result.clamped, c.result.clamped) << c.label;
        // Stops the test on a wrong count, because the loop below indexes both lists by the
        // expected size.
        ASSERT_EQ(manifest.plugins[0].params.size(), c.expected.size()) << c.label;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(manifest.plugins[0].params[i].id, c.expected[i].id) << c.label;
            EXPECT_EQ(manifest.plugins[0].params[i].value, c.expected[i].value) << c.label;
        }
        EXPECT_TRUE(validateSessionManifest(manifest, &error)) << c.label << ": " << error;
    }
}

TEST(SnapshotParamSanitizer, LogsOncePerEffectForTheRun) {
    SnapshotParamSanitizer sanitizer;
    SessionManifest manifest = withReportedParams({{"a", std::nanf("")}});
    testing::internal::CaptureStdout();
    sanitizer.sanitize(manifest.plugins[0]);
    // The first call removed the only parameter, so a bad one is put back to give the second call
    // something to drop.
    manifest.plugins[0].params = {{"a", std::nanf("")}};
    sanitizer.sanitize(manifest.plugins[0]);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line = "[Engine] Effect parameters that cannot be saved (cable 0 pos 0): 1 dropped, 0 clamped";
    const std::size_t first = out.find(line);
    ASSERT_NE(first, std::string::npos) << out;
    // Searching from one past the first match finds a second copy of the line, if there is one.
    EXPECT_EQ(out.find(line, first + 1), std::string::npos) << out;
}

}  // namespace
}  // namespace kova
