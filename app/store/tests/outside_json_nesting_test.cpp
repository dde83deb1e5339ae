// The store edition's readers of outside JSON against documents nested past the bound: each
// is refused as text that is not a document, and one at the bound is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/store/cloud/cloud_settings.h"
#include "app/store/driver_setup/driver_status.h"
#include "tests/support/deep_json.h"

namespace kova::steam {
namespace {

juce::String bytesAsText(const std::string& bytes) { return juce::String::fromUTF8(bytes.data(), static_cast<int>(bytes.size())); }

TEST(OutsideJsonNesting, SettingsDocument) {
    const std::string valid = R"({"schema":"com.kova.settings","version":2})";
    for (const auto& row : kova::test::pastTheBound(valid))
        EXPECT_FALSE(isValidSettingsDocument(bytesAsText(row.text))) << row.what;
    EXPECT_TRUE(isValidSettingsDocument(bytesAsText(kova::test::atDepth(valid, kova::test::kBound, true))));
}

TEST(OutsideJsonNesting, DriverReleaseFile) {
    const std::string valid = R"({"schema":"com.kova.driver.release","inf":{"version":"3.2.1.0"}})";
    for (const auto& row : kova::test::pastTheBound(valid))
        EXPECT_EQ(driverBuildOfReleaseText(bytesAsText(row.text)), 0u) << row.what;
    EXPECT_EQ(driverBuildOfReleaseText(bytesAsText(kova::test::atDepth(valid, kova::test::kBound, false))), 3020100u);
}

}  // namespace
}  // namespace kova::steam
