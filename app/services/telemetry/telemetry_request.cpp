/*
 * Refuses a telemetry request step by step and, if it passes, sends a copy of it with the
 * service's headers added. The first failed check ends the call with false and an empty response.
 * Headers go only onto the copy, so the caller's request stays unchanged. The cancel flag is read
 * on entry and again just before the headers are built, then travels with the copy into the
 * transport.
 */
#include "app/services/telemetry/telemetry_request.h"

#include "app/services/transport/body_digest.h"
#include "app/services/transport/canonical_json.h"
#include "app/services/transport/strict_json.h"
#include "app/services/telemetry/telemetry_paths.h"
#include "app/services/transport/uuid_text.h"
#include "kova/build_settings.h"

namespace {

constexpr const char* kKeyCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._:-";
constexpr std::size_t kLargestJsonBody = 32768;
constexpr std::size_t kLargestBinaryBody = 26214400;

bool set(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(); }

// The limit counts UTF-8 bytes, not characters: 20000 two-byte characters make 40000 bytes and are
// refused. The body must equal its own canonical rewrite exactly, so valid JSON in another
// spelling fails too.
bool isCanonicalJsonObject(const juce::String& body) {
    if (body.isEmpty() || body.getNumBytesAsUTF8() > kLargestJsonBody) return false;
    juce::var value;
    // JUCE counts an array as an object too.
    if (!parseStrictJson(body, value) || value.isArray() || value.getDynamicObject() == nullptr) return false;
    juce::String canonical;
    int counter = 0;
    return writeCanonicalJson(value, canonical, 0, counter) && canonical == body;
}

}  // namespace

bool sendTelemetryRequest(WinHttpTransport& transport, const HttpsRequest& request, const juce::String& idempotencyKey,
                          const std::atomic<bool>* cancelFlag, HttpsResponse& response) {
    // Cleared before the first check, so a refusal cannot leave an earlier answer in the caller's
    // hands.
    response = HttpsResponse{};
    if (set(cancelFlag)) return false;
    if (transport.baseUrl() != kova::build::serviceBaseUrl || !isRfcUuidText(request.subject) || !request.headers.empty()) {
        return false;
    }
    const juce::String type = telemetryContentTypeForPath(request.method, request.path);
    if (type.isEmpty()) return false;
    const bool binary = request.binaryBody != nullptr;
    if (request.method == "GET") {
        // A GET carries no key, and the caller has to say so with "-"; an empty key is refused.
        if (idempotencyKey != "-" || request.body.isNotEmpty() || binary) return false;
    } else {
        if (idempotencyKey.length() < 16 || idempotencyKey.length() > 200 || !idempotencyKey.containsOnly(kKeyCharacters)) {
            return false;
        }
        if (type == "application/octet-stream") {
            if (!binary || request.binaryBody->getSize() < 1 || request.binaryBody->getSize() > kLargestBinaryBody ||
                request.body.isNotEmpty()) {
                return false;
            }
        } else if (binary || !isCanonicalJsonObject(request.body)) {
            return false;
        }
    }

    // The general check sees the copy without its octets and without the headers below, which are
    // added once it has passed.
    HttpsRequest outgoing = request;
    outgoing.cancelFlag = cancelFlag;
    outgoing.binaryBody = nullptr;
    if (!isValidHttpsRequest(outgoing)) return false;
    // A private copy: the caller's block may change while the exchange runs.
    if (binary) outgoing.binaryBody = std::make_shared<juce::MemoryBlock>(*request.binaryBody);
    if (set(cancelFlag)) return false;
    if (request.method == "POST") {
        outgoing.headers.emplace_back("Content-Type", type);
        outgoing.headers.emplace_back("Idempotency-Key", idempotencyKey);
        if (binary) {
            // Hashed from the private copy, so the digest matches the bytes sent even if the
            // caller's block changes meanwhile.
            const juce::String digest = sha256LowerHex(outgoing.binaryBody->getData(), outgoing.binaryBody->getSize());
            if (digest.isEmpty()) return false;
            outgoing.headers.emplace_back("X-KOVA-Body-SHA256", digest);
        }
    }
    // How the service learns the installation the request is made for.
    outgoing.headers.emplace_back("X-KOVA-Installation", request.subject);
    return transport.execute(outgoing, response);
}
