/*
 * Decides whether a request is well formed enough to be sent. isValidHttpsRequest tests the cheap
 * bounds first, then the headers through validHeaders, and hashes a binary body last, since that
 * can mean reading 25 MiB. validHeaders has to run before headerValue, which returns the first
 * match and so relies on names being unique.
 */
#include "app/services/transport/https_request.h"

#include "app/services/transport/body_digest.h"
#include "app/services/telemetry/telemetry_paths.h"

namespace {

constexpr const char* kHeaderNameCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-";

bool isPrintableAscii(const juce::String& text) {
    for (const juce::juce_wchar c : text) {
        if (c < 32 || c > 126) return false;
    }
    return true;
}

bool validHeaders(const HttpsRequest& request) {
    if (request.headers.size() > 16) return false;
    for (std::size_t i = 0; i < request.headers.size(); ++i) {
        const auto& [name, value] = request.headers[i];
        if (name.isEmpty() || name.length() > 64 || !name.containsOnly(kHeaderNameCharacters)) return false;
        if (value.length() > 1024 || !isPrintableAscii(value)) return false;  // CR and LF are not printable
        // Names are compared without case, so "Accept" and "accept" collide. The transport adds
        // headers with a replace flag, so of two equal names the value checked here might not be
        // the one sent.
        for (std::size_t j = 0; j < i; ++j) {
            if (request.headers[j].first.equalsIgnoreCase(name)) return false;
        }
    }
    return true;
}

const juce::String* headerValue(const HttpsRequest& request, const char* name) {
    for (const auto& header : request.headers) {
        if (header.first.equalsIgnoreCase(name)) return &header.second;
    }
    return nullptr;
}

}  // namespace

bool isValidHttpsRequest(const HttpsRequest& request) {
    if (request.method != "GET" && request.method != "POST") return false;
    const juce::String& path = request.path;
    // A space or line break would split the request line that carries the path, and "#" would
    // start a fragment.
    if (path.isEmpty() || path.length() > 512 || !path.startsWith("/") || path.containsAnyOf(" \\#\r\n")) return false;
    if (request.body.getNumBytesAsUTF8() > 65536) return false;
    if (request.phaseTimeoutMs < 100 || request.phaseTimeoutMs > 60000) return false;
    // The cast keeps the comparison signed: a total of -1 would otherwise turn into 4294967295
    // here and pass.
    if (request.totalTimeoutMs < static_cast<juce::int64>(request.phaseTimeoutMs) || request.totalTimeoutMs > 120000) {
        return false;
    }
    if (request.responseLimit > 98304) return false;
    if (!validHeaders(request)) return false;
    if (request.binaryBody != nullptr) {
        const juce::MemoryBlock& bytes = *request.binaryBody;
        if (telemetryContentTypeForPath(request.method, path) != "application/octet-stream" || request.body.isNotEmpty() ||
            bytes.getSize() < 1 || bytes.getSize() > 26214400) {
            return false;
        }
        const juce::String* type = headerValue(request, "Content-Type");
        const juce::String* digest = headerValue(request, "X-KOVA-Body-SHA256");
        if (type == nullptr || *type != "application/octet-stream" || digest == nullptr) return false;
        const juce::String expected = sha256LowerHex(bytes.getData(), bytes.getSize());
        // An empty `expected` means that hashing failed; without this test an empty digest header
        // would match it.
        if (expected.isEmpty() || *digest != expected) return false;
    }
    return true;
}
