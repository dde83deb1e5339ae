#include "app/services/transport/service_url_policy.h"

bool isAllowedServiceUrl(const juce::String& url) {
    if (!url.startsWith("https://") || url.length() >= 254) return false;
    const juce::String authority = url.substring(8);
    if (authority.isEmpty() || authority.containsAnyOf("/\\?#@ \t\r\n") || authority.startsWith(".") ||
        authority.endsWith(".") || authority.contains("..")) {
        return false;
    }
    // "a.example:443" becomes "a.example"; another port keeps its colon and is refused below.
    const juce::String host = authority.endsWith(":443") ? authority.dropLastCharacters(4) : authority;
    // The dot rules hold for the host as well: "localhost.:443" is localhost.
    if (host.isEmpty() || host.startsWith(".") || host.endsWith(".") || host.containsChar(':') || !host.containsChar('.') ||
        !host.containsOnly("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.")) {
        return false;
    }
    // Host names ignore case, so "Staging.a.example" must match too.
    const juce::String lower = host.toLowerCase();
    return lower != "localhost" && !lower.endsWith(".localhost") && !lower.startsWith("127.") && lower != "0.0.0.0" &&
           !lower.contains("staging");
}
