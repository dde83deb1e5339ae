/*
 * Decides by text comparison alone which page URLs belong to the application.
 */
#include "app/shell/web_view/page_origin.h"

namespace kova::shell {

juce::String appOriginFromRoot(const juce::String& root) {
    return root.endsWithChar('/') ? root : root + "/";
}

bool isInertPageUrl(const juce::String& url) {
    return url.startsWith("about:") || url.startsWith("data:text/plain");
}

bool isAllowedPageUrl(const juce::String& url, const juce::String& origin) {
    if (url.isEmpty() || isInertPageUrl(url))
        return true;
    if (url.startsWithIgnoreCase(origin))
        return true;
    return url.equalsIgnoreCase(origin.dropLastCharacters(1));
}

}  // namespace kova::shell
