/*
 * Checks the service's JSON answers before the caller acts on them. Each parser first has
 * parseObject bound the size and demand an object, then compares the schema name, then the fields
 * that tie the answer to its request. A mismatch in any checked field rejects the whole answer.
 */
#include "app/services/telemetry/telemetry_answers.h"

#include "app/services/transport/strict_json.h"
#include "app/services/telemetry/telemetry_json.h"

namespace {

constexpr int kMaxAnswerBytes = 8192;
constexpr juce::int64 kClaimHorizonMs = 1200000;

// The limit counts UTF-8 bytes, not characters. On failure `out` is void again, so no half-judged
// value reaches a caller.
bool parseObject(const juce::String& text, juce::var& out) {
    out = juce::var();
    if (text.isEmpty() || text.getNumBytesAsUTF8() > kMaxAnswerBytes) return false;
    if (!parseStrictJson(text, out) || out.getDynamicObject() == nullptr || out.isArray()) {
        out = juce::var();
        return false;
    }
    return true;
}

// The type is tested too, because toString() would also turn a number into text.
bool hasText(const juce::var& object, const char* key, const juce::String& expected) {
    const juce::var value = object[key];
    return value.isString() && value.toString() == expected;
}

bool isOperationHash(const juce::var& value) {
    if (!value.isString()) return false;
    const juce::String text = value.toString();
    if (text.length() != 43) return false;
    for (int i = 0; i < 43; ++i) {
        const juce::juce_wchar c = text[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool parseEventsAnswer(const juce::String& text, juce::int64 count, juce::int64 revision) {
    juce::var answer;
    if (!parseObject(text, answer) || !hasText(answer, "schema", "kova.telemetry-events-accepted.v1")) return false;
    if (!isOperationHash(answer["operation_hash"])) return false;
    // Both numbers must equal what was sent: an answer for 4 events does not confirm a batch of 5.
    juce::int64 answeredCount = 0;
    juce::int64 answeredRevision = 0;
    return readWholeNumber(answer["count"], answeredCount, kMaxJsonWhole) && answeredCount == count &&
           readWholeNumber(answer["consent_revision"], answeredRevision, kMaxJsonWhole) &&
           answeredRevision == revision;
}

// The outputs are cleared first and set only after every check, so a false result leaves an empty
// id and 0.
bool parseClaimAnswer(const juce::String& text, juce::int64 now, juce::String& claimId, juce::int64& expiresAtMs) {
    claimId.clear();
    expiresAtMs = 0;
    juce::var answer;
    if (!parseObject(text, answer) || !hasText(answer, "schema", "kova.telemetry-crash-claim-receipt.v1")) return false;
    const juce::var id = answer["claim_id"];
    juce::int64 expires = 0;
    if (!id.isString() || !isCanonicalUuid(id.toString(), true)) return false;
    // With `now` at 5000000, an expiry of 6200000 passes and 6200001 fails.
    if (!readWholeNumber(answer["expires_at_ms"], expires, kMaxJsonWhole) || expires > now + kClaimHorizonMs) {
        return false;
    }
    claimId = id.toString();
    expiresAtMs = expires;
    return true;
}

// Only the type of "state" is judged here; the caller must interpret its word.
bool parseCrashStatusAnswer(const juce::String& text, const juce::String& claimId, juce::var& answer) {
    if (!parseObject(text, answer)) return false;
    if (!hasText(answer, "schema", "kova.telemetry-crash-status.v1") || !hasText(answer, "claim_id", claimId) ||
        !answer["state"].isString()) {
        answer = juce::var();
        return false;
    }
    return true;
}
