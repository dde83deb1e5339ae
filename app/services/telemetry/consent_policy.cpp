/*
 * Builds the consent request and checks the service's receipt against the policy text compiled in
 * here. The text's digest links the two: it goes out in the consent body and must come back in
 * each receipt. Receipts are read into a local record through a row of checks and copied to the
 * caller only when all have passed.
 */
#include "app/services/telemetry/consent_policy.h"

#include "app/services/transport/body_digest.h"
#include "app/services/transport/strict_json.h"
#include "app/services/telemetry/telemetry_json.h"

namespace {

constexpr int kMaxReceiptBytes = 8192;
constexpr juce::int64 kFutureSlackMs = 300000;

}  // namespace

const juce::String& telemetryPolicyText() {
    // Any edit here, even to one space, changes the digest, so receipts for the earlier wording
    // are then refused.
    static const juce::String text(
        "KOVA telemetry v2: events and diagnostic memory dumps are separate optional choices. Diagnostic memory may "
        "contain user data. Raw dumps are retained for 30 days. Individual events and crash metadata are retained for "
        "31 days; minimized daily crash fingerprints for 180 days. Anonymous daily event and crash totals are retained "
        "for 13 calendar months after each UTC day ends. Encrypted database backup copies expire after 90 days. "
        "Withdrawal stops future collection and finalization; already committed records expire under these retention "
        "periods.");
    return text;
}

juce::String telemetryPolicySha256() {
    const juce::String& text = telemetryPolicyText();
    // Hashes the UTF-8 bytes without the terminating zero; the service's digest has to be taken
    // over the same bytes.
    return sha256LowerHex(text.toRawUTF8(), text.getNumBytesAsUTF8());
}

juce::String makeConsentBody(juce::int64 revision, bool events, bool crashes) {
    auto* body = new juce::DynamicObject();
    body->setProperty("crash_dumps_enabled", crashes);
    body->setProperty("events_enabled", events);
    body->setProperty("expected_revision", revision);
    body->setProperty("policy_sha256", telemetryPolicySha256());
    body->setProperty("schema", "kova.telemetry-consent.v1");
    return writeTelemetryJson(juce::var(body));
}

bool parseConsentReceipt(const juce::String& text, bool isGetAnswer, juce::int64 now, ConsentReceipt& receipt) {
    // Reset at once, so that after a refusal the caller holds a record with both choices off
    // instead of an earlier receipt.
    receipt = {};
    if (text.isEmpty() || text.getNumBytesAsUTF8() > kMaxReceiptBytes) return false;
    juce::var answer;
    if (!parseStrictJson(text, answer)) return false;
    const juce::DynamicObject* object = answer.getDynamicObject();
    if (object == nullptr || answer.isArray()) return false;
    const juce::var schema = object->getProperty("schema");
    const juce::var digest = object->getProperty("policy_sha256");
    const juce::var events = object->getProperty("events_enabled");
    const juce::var crashes = object->getProperty("crash_dumps_enabled");
    if (!schema.isString() || schema.toString() != "kova.telemetry-consent-receipt.v1") return false;
    if (!digest.isString() || digest.toString() != telemetryPolicySha256()) return false;
    if (!events.isBool() || !crashes.isBool()) return false;
    ConsentReceipt read;
    if (!readWholeNumber(object->getProperty("revision"), read.revision, kMaxJsonWhole)) return false;
    // A missing property also reads as void, so presence is checked separately; otherwise an
    // absent time would pass for the void one allowed below.
    if (!object->hasProperty("updated_at_ms")) return false;
    if (isGetAnswer) {
        const juce::var policy = object->getProperty("policy_text");
        if (!policy.isString() || policy.toString() != telemetryPolicyText()) return false;
    }
    const juce::var updated = object->getProperty("updated_at_ms");
    // A void time means that no choice has been recorded yet, which fits revision 0 alone:
    // revision 3 without a time is refused.
    if (updated.isVoid()) {
        if (read.revision != 0) return false;
        read.updatedAtMs = 0;
    } else if (!readWholeNumber(updated, read.updatedAtMs, kMaxJsonWhole) || read.updatedAtMs > now + kFutureSlackMs) {
        return false;
    }
    if (!isGetAnswer && (read.revision == 0 || read.updatedAtMs == 0)) return false;
    read.events = static_cast<bool>(events);
    read.crashes = static_cast<bool>(crashes);
    // A choice that is switched on must come from a recorded consent. A GET answer with revision 0
    // and no time is valid with both choices off, but refused if either is on.
    if ((read.events || read.crashes) && (read.revision < 1 || read.updatedAtMs < 1)) return false;
    receipt = read;
    return true;
}
