/*
 * Matches a method and path against a fixed list and names the content type of the body, with an
 * empty result for whatever is not on it. Fixed paths are compared whole, crash paths by their
 * parts.
 */
#include "app/services/telemetry/telemetry_paths.h"

#include "app/services/transport/uuid_text.h"

namespace {

constexpr const char* kCrashes = "/v2/telemetry/crashes/";

// The id of "/v2/telemetry/crashes/<id><suffix>", checked; empty when the path is not one.
bool isCrashPath(const juce::String& path, const juce::String& suffix) {
    const int prefix = juce::String(kCrashes).length();
    // The exact length leaves 36 characters for the id, so an added segment or query fails: a
    // "/status" path has 22 + 36 + 7 = 65.
    if (!path.startsWith(kCrashes) || path.length() != prefix + 36 + suffix.length() || !path.endsWith(suffix)) {
        return false;
    }
    const juce::String id = path.substring(prefix, prefix + 36);
    return isRfcUuidText(id) && id[14] == '4';
}

}  // namespace

juce::String telemetryContentTypeForPath(const juce::String& method, const juce::String& path) {
    if (method == "GET") {
        if (path == "/v2/telemetry/consent" || isCrashPath(path, "/status")) return "-";
        return {};
    }
    if (method != "POST") return {};
    if (path == "/v2/telemetry/consent" || path == "/v2/telemetry/consent/revoke" || path == "/v2/telemetry/events" ||
        path == "/v2/telemetry/crash-claims" || path == "/v2/telemetry/feedback") {
        return "application/json";
    }
    if (isCrashPath(path, "/body")) return "application/octet-stream";
    return {};
}
