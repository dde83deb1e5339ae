// The application's page origin and which top-level URLs the web view may show.
#pragma once

#include <juce_core/juce_core.h>

namespace kova::shell {

// The resource provider's root with a trailing "/".
juce::String appOriginFromRoot(const juce::String& root);
// A blank page or the browser's plain-text error page.
bool isInertPageUrl(const juce::String& url);
bool isAllowedPageUrl(const juce::String& url, const juce::String& origin);

}  // namespace kova::shell
