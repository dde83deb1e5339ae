// The test build's settings have the shapes the client relies on; a cache value that breaks
// one would silently disable telemetry or the update check.
#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include "app/services/transport/uuid_text.h"
#include "kova/build_settings.h"

namespace {

bool isThreePartVersion(const juce::String& text) {
    juce::StringArray parts;
    parts.addTokens(text, ".", "");
    if (parts.size() != 3) return false;
    for (const juce::String& part : parts) {
        if (part.isEmpty() || part.length() > 10 || !part.containsOnly("0123456789")) return false;
    }
    return true;
}

TEST(BuildSettings, TheTestBuildsValuesHaveTheirForms) {
    EXPECT_STREQ(kova::build::serviceBaseUrl, "https://updates.kova-test.example");
    EXPECT_STREQ(kova::build::releaseAuthorityHost, "release.kova-test.example");
    EXPECT_TRUE(isNonZeroHex64(kova::build::cohortDigest));
    EXPECT_STREQ(kova::build::buildChannel, "stable");
    EXPECT_TRUE(isThreePartVersion(kova::build::applicationVersion));
    EXPECT_TRUE(isThreePartVersion(kova::build::engineVersion));
    EXPECT_STREQ(kova::build::applicationVersion, "0.1.9");
}

}  // namespace
