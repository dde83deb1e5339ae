/*
 * Obtains the digests of this build's two components from the service and keeps them for the
 * resolver's lifetime. The resolver checks its own inputs, then its stored digests, then the retry
 * time, and only then sends a request. The answer is accepted as a whole or not at all: its shape,
 * the echoed cohort digest and channel, and both component records must match what this build
 * expects.
 */
#include "app/services/telemetry/build_reference.h"

#include <limits>

#include "app/services/transport/strict_json.h"
#include "app/services/telemetry/telemetry_json.h"
#include "app/services/transport/uuid_text.h"

namespace {

constexpr juce::int64 kRetryMs = 60000;

bool channelKnown(const juce::String& channel) { return channel == "stable" || channel == "beta"; }

// Accepts a component only if it names the exact version this build runs, so a digest of another
// release cannot be taken for this one. An empty expected version is refused even if the answer's
// is empty too.
bool isComponentRecord(const juce::var& record, const juce::String& version) {
    if (record.getDynamicObject() == nullptr || record.isArray()) return false;
    if (!hasExactKeys(record, {"version", "sha256", "bytes"})) return false;
    const juce::var named = record["version"];
    if (!named.isString() || version.isEmpty() || named.toString() != version) return false;
    const juce::var digest = record["sha256"];
    if (!digest.isString()) return false;
    const juce::var bytes = record["bytes"];
    // Checked by type before the cast, because a var holding a string, bool or double would also
    // convert to a number.
    if (!bytes.isInt() && !bytes.isInt64()) return false;
    const auto size = static_cast<juce::int64>(bytes);
    if (size < 1 || size > kMaxJsonWhole) return false;
    return isNonZeroHex64(digest.toString());
}

}  // namespace

bool hasExactKeys(const juce::var& object, std::initializer_list<const char*> names) {
    juce::DynamicObject* dynamic = object.getDynamicObject();
    if (dynamic == nullptr) return false;
    int properties = 0;
    for (const auto& property : dynamic->getProperties()) {
        if (!property.value.isMethod()) ++properties;
    }
    // Equal counts plus the presence of each name leave no room for extra keys, provided the names
    // passed are distinct. For the three names of a component record, a fourth property fails
    // here, while three properties with one misnamed fail in the loop below.
    if (properties != static_cast<int>(names.size())) return false;
    for (const char* name : names) {
        if (!dynamic->hasProperty(name) || dynamic->getProperty(name).isMethod()) return false;
    }
    return true;
}

bool parseBuildReferenceAnswer(const juce::String& body, const juce::String& cohortDigest, const juce::String& channel,
                               const juce::String& appVersion, const juce::String& engineVersion,
                               juce::String& appReference, juce::String& engineReference) {
    // Both outputs are cleared first and filled only after the last check, so a refused answer
    // leaves them empty and no half-filled pair can come out.
    appReference.clear();
    engineReference.clear();
    if (!isNonZeroHex64(cohortDigest) || !channelKnown(channel)) return false;
    // The same 8192-byte limit as the request's responseLimit, applied again here because this
    // function can be called on its own; it must hold before the body is parsed.
    if (body.isEmpty() || body.getNumBytesAsUTF8() > 8192) return false;
    juce::var answer;
    if (!parseStrictJson(body, answer) || answer.getDynamicObject() == nullptr || answer.isArray()) return false;
    if (!hasExactKeys(answer, {"schema", "request_nonce", "channel", "app", "engine"})) return false;
    const juce::var schema = answer["schema"];
    const juce::var nonce = answer["request_nonce"];
    const juce::var named = answer["channel"];
    if (!schema.isString() || !nonce.isString() || !named.isString()) return false;
    // The service must echo the cohort digest as the nonce, which ties the answer to this
    // request's path.
    if (schema.toString() != "kova.telemetry-build-reference.v1" || nonce.toString() != cohortDigest ||
        named.toString() != channel) {
        return false;
    }
    if (!isComponentRecord(answer["app"], appVersion) || !isComponentRecord(answer["engine"], engineVersion)) {
        return false;
    }
    appReference = answer["app"]["sha256"].toString();
    engineReference = answer["engine"]["sha256"].toString();
    return true;
}

namespace kova::app::telemetry {

BuildReferenceResolver::BuildReferenceResolver(juce::String cohortDigest, juce::String channel, juce::String appVersion,
                                               juce::String engineVersion,
                                               std::function<bool(const HttpsRequest&, HttpsResponse&)> send,
                                               std::function<juce::int64()> clock)
    : cohortDigest_(std::move(cohortDigest)),
      channel_(std::move(channel)),
      appVersion_(std::move(appVersion)),
      engineVersion_(std::move(engineVersion)),
      send_(std::move(send)),
      clock_(std::move(clock)) {
    // The default clock is JUCE's millisecond counter, not the time of day, so changing the system
    // date does not shift the retry time.
    if (!clock_) clock_ = [] { return static_cast<juce::int64>(juce::Time::getMillisecondCounterHiRes()); };
}

juce::String BuildReferenceResolver::resolve(const juce::String& component) {
    if ((component != "app" && component != "engine") || !isNonZeroHex64(cohortDigest_) || !channelKnown(channel_) ||
        !send_) {
        return {};
    }
    // The application's digest stands for both: the two are stored together, and only after each
    // has passed the digest check. One successful request therefore serves both components.
    if (appReference_.isNotEmpty()) return component == "app" ? appReference_ : engineReference_;
    const juce::int64 now = clock_();
    if (now < nextAttemptMs_) return {};
    // Set before sending, so a failed request and a refused answer also wait. An attempt at 5000
    // sets 65000: a call at 64999 returns empty without a request, one at 65000 may send again.
    // Near the top of the range the sum is capped, since signed overflow is undefined.
    nextAttemptMs_ = now > std::numeric_limits<juce::int64>::max() - kRetryMs ? std::numeric_limits<juce::int64>::max()
                                                                              : now + kRetryMs;
    HttpsRequest request;
    request.method = "GET";
    request.path = "/v1/update/cohort/" + cohortDigest_ + "/telemetry-builds";
    request.phaseTimeoutMs = 10000;
    request.totalTimeoutMs = 20000;
    request.responseLimit = 8192;
    HttpsResponse response;
    juce::String app;
    juce::String engine;
    // The answer is parsed into locals and copied to the members only on success.
    if (send_(request, response) && response.status == 200 && response.error.isEmpty() &&
        parseBuildReferenceAnswer(response.body, cohortDigest_, channel_, appVersion_, engineVersion_, app, engine)) {
        appReference_ = app;
        engineReference_ = engine;
        return component == "app" ? appReference_ : engineReference_;
    }
    return {};
}

}  // namespace kova::app::telemetry
