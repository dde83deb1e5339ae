/*
 * Checks the two rules that tie the web view to its own page: how an origin is formed from a root
 * URL, and which URLs may load at top level for that origin. Both are called directly, with no web
 * view or window.
 */
#include "app/shell/web_view/page_origin.h"

#include <gtest/gtest.h>

namespace kova::shell {
namespace {

TEST(PageOrigin, TheOriginEndsWithOneSlash) {
    EXPECT_EQ(appOriginFromRoot("juce://juce.backend/"), "juce://juce.backend/");
    EXPECT_EQ(appOriginFromRoot("https://juce.backend"), "https://juce.backend/");
}

TEST(PageOrigin, AllowedTopLevelUrls) {
    const juce::String origin = "juce://juce.backend/";
    // Scheme and host match in any case but the host must match whole, so
    // juce.backend.example.invalid fails although it starts with juce.backend. The about: and
    // data: forms are matched with case.
    const std::pair<const char*, bool> rows[] = {
        {"", true},
        {"about:blank", true},
        {"data:text/plain,x", true},
        {"data:text/plain;charset=utf-8,Error", true},
        {"JUCE://JUCE.BACKEND/index.html", true},
        {"juce://juce.backend", true},
        {"JUCE://juce.Backend", true},
        {"juce://juce.backend/mixer?tab=2", true},
        {"blob:juce://juce.backend/1234", false},
        {"https://example.invalid/", false},
        {"juce://juce.backend.example.invalid/", false},
        {"data:text/html,<p>x</p>", false},
        {"DATA:text/plain,x", false},
        {"About:blank", false},
    };
    for (const auto& [url, allowed] : rows)
        EXPECT_EQ(isAllowedPageUrl(url, origin), allowed) << url;
}

}  // namespace
}  // namespace kova::shell
