/*
 * Turns the state file's bytes into a `TelemetryClientState` and back. Reading works from the
 * outside in: raw bytes, text, JSON, plain fields, then the pending operation and the dump
 * records, with each stage relying on the one before. Results gather in a local state that reaches
 * the caller only at the end, so a refused file yields the defaults. The writer tests none of the
 * reader's rules, so callers must keep them before saving or the file will be refused when next
 * read.
 */
#include "app/services/telemetry/telemetry_state.h"

#include <cstring>

#include "app/services/telemetry/consent_policy.h"
#include "app/services/transport/strict_json.h"
#include "app/services/telemetry/telemetry_json.h"

namespace {

// A missing key reads as a void value, which is no string, so absence and a wrong type fail alike.
// `out` is then left as it was.
bool readText(const juce::DynamicObject& object, const char* key, juce::String& out) {
    const juce::var value = object.getProperty(key);
    if (!value.isString()) return false;
    out = value.toString();
    return true;
}

bool readBool(const juce::DynamicObject& object, const char* key, bool& out) {
    const juce::var value = object.getProperty(key);
    if (!value.isBool()) return false;
    out = static_cast<bool>(value);
    return true;
}

bool readWhole(const juce::DynamicObject& object, const char* key, juce::int64& out, juce::int64 max = kMaxJsonWhole) {
    return readWholeNumber(object.getProperty(key), out, max);
}

// These spellings are part of the file format: renaming one would refuse every file that still
// holds it.
bool isPhase(const juce::String& phase) {
    return phase == "claim" || phase == "prepared" || phase == "unknown" || phase == "committed" || phase == "failed";
}

// May leave `record` half filled when it returns false, so the caller has to drop it.
bool readDump(const juce::var& entry, CrashDumpRecord& record) {
    const juce::DynamicObject* object = entry.getDynamicObject();
    if (object == nullptr || entry.isArray()) return false;
    // All nine texts must be present, though the claim id and the fingerprint may be empty in the
    // early phases.
    if (!readText(*object, "sha256", record.sha256) || !readText(*object, "file_identity", record.fileIdentity) ||
        !readText(*object, "build_sha256", record.buildSha256) || !readText(*object, "component", record.component) ||
        !readText(*object, "claim_operation", record.claimOperation) ||
        !readText(*object, "upload_operation", record.uploadOperation) ||
        !readText(*object, "claim_id", record.claimId) || !readText(*object, "phase", record.phase) ||
        !readText(*object, "fingerprint_sha256", record.fingerprintSha256)) {
        return false;
    }
    if (!isLowerHex64(record.sha256) || !isLowerHex64(record.fileIdentity) || !isLowerHex64(record.buildSha256)) {
        return false;
    }
    if (record.component != "app" && record.component != "engine") return false;
    // Claim and upload are separate operations, so one id standing for both is refused even when
    // it is well formed.
    if (!isCanonicalUuid(record.claimOperation, true) || !isCanonicalUuid(record.uploadOperation, true) ||
        record.claimOperation == record.uploadOperation) {
        return false;
    }
    if (!readWhole(*object, "bytes", record.bytes, kMaxDumpBytes) || record.bytes < 1) return false;
    if (!readWhole(*object, "mtime_ms", record.mtimeMs) || !readWhole(*object, "created_at_ms", record.createdAtMs) ||
        !readWhole(*object, "consent_revision", record.consentRevision) ||
        !readWhole(*object, "expires_at_ms", record.expiresAtMs) ||
        !readWhole(*object, "completed_at_ms", record.completedAtMs)) {
        return false;
    }
    if (!isPhase(record.phase)) return false;
    // Only "claim" may lack a claim id. A record that fails before it has one therefore cannot be
    // stored as "failed", since that would refuse the whole file.
    if (record.phase != "claim" && !isCanonicalUuid(record.claimId, true)) return false;
    if (record.phase == "committed" && (!isLowerHex64(record.fingerprintSha256) || record.completedAtMs == 0)) {
        return false;
    }
    // The file does not carry this flag, so a record read from it starts unset even when its phase
    // is "committed".
    record.committedThisRun = false;
    return true;
}

// Ties the pending operation to the choices stored beside it. No kind means no id and no body
// either; a pending one also needs a subject.
bool operationIsValid(const TelemetryClientState& state) {
    const ConsentOperation& op = state.operation;
    if (op.kind.isEmpty()) return op.id.isEmpty() && op.body.isEmpty();
    if (!isCanonicalUuid(op.id, true) || state.subject.isEmpty()) return false;
    // Compared as exact text. A body built for revision 4 but saved beside revision 5 fails, so
    // whoever changes the revision or a choice must rebuild or clear the operation before saving.
    // Changing what `makeConsentBody` writes would likewise refuse files with a consent still
    // pending.
    if (op.kind == "consent") return op.body == makeConsentBody(state.revision, state.events, state.crashes);
    if (op.kind == "revoke") return op.body == kConsentRevokeBody && !state.events && !state.crashes;
    return false;
}

// The keys must stay the ones `readDump` asks for.
juce::var dumpObject(const CrashDumpRecord& record) {
    auto* object = new juce::DynamicObject();
    object->setProperty("build_sha256", record.buildSha256);
    object->setProperty("bytes", record.bytes);
    object->setProperty("claim_id", record.claimId);
    object->setProperty("claim_operation", record.claimOperation);
    object->setProperty("completed_at_ms", record.completedAtMs);
    object->setProperty("component", record.component);
    object->setProperty("consent_revision", record.consentRevision);
    object->setProperty("created_at_ms", record.createdAtMs);
    object->setProperty("expires_at_ms", record.expiresAtMs);
    object->setProperty("file_identity", record.fileIdentity);
    object->setProperty("fingerprint_sha256", record.fingerprintSha256);
    object->setProperty("mtime_ms", record.mtimeMs);
    object->setProperty("phase", record.phase);
    object->setProperty("sha256", record.sha256);
    object->setProperty("upload_operation", record.uploadOperation);
    return juce::var(object);
}

}  // namespace

bool parseTelemetryState(const void* data, std::size_t size, TelemetryClientState& out) {
    out = {};
    // The size cap also keeps the casts to int below in range.
    if (data == nullptr || size == 0 || size > kMaxStateFileBytes) return false;
    const auto* bytes = static_cast<const char*>(data);
    // A JUCE string ends at its first zero byte, so anything after one would go unseen by the
    // parser.
    if (std::memchr(bytes, 0, size) != nullptr) return false;
    if (!juce::CharPointer_UTF8::isValidString(bytes, static_cast<int>(size))) return false;
    const juce::String text = juce::String::fromUTF8(bytes, static_cast<int>(size));
    // The text must give back the very bytes that were read, which shows the conversion neither
    // dropped nor altered any.
    if (text.getNumBytesAsUTF8() != size || std::memcmp(text.toRawUTF8(), bytes, size) != 0) return false;
    juce::var parsed;
    if (!parseStrictJson(text, parsed)) return false;
    const juce::DynamicObject* object = parsed.getDynamicObject();
    if (object == nullptr || parsed.isArray()) return false;

    TelemetryClientState state;
    juce::String schema;
    // Another schema is refused outright; nothing here converts it.
    if (!readText(*object, "schema", schema) || schema != kTelemetryStateSchema) return false;
    if (!readText(*object, "subject", state.subject)) return false;
    if (!readBool(*object, "explicit_choice", state.explicitChoice) || !readBool(*object, "events", state.events) ||
        !readBool(*object, "crashes", state.crashes) || !readBool(*object, "off_acknowledged", state.offAcknowledged) ||
        !readBool(*object, "paused", state.paused) || !readBool(*object, "intent_pending", state.intentPending)) {
        return false;
    }
    if (!readWhole(*object, "choice_at_ms", state.choiceAtMs) || !readWhole(*object, "revision", state.revision) ||
        !readWhole(*object, "consent_at_ms", state.consentAtMs)) {
        return false;
    }
    if (state.subject.isNotEmpty() && !isCanonicalUuid(state.subject, false)) return false;
    // A choice that is on needs proof that the user made it: events on with a choice time of 0 is
    // refused, while both off passes with no choice recorded.
    if ((state.events || state.crashes) && (!state.explicitChoice || state.choiceAtMs == 0)) return false;

    // The object is required even when nothing is pending; it then holds three empty texts.
    const juce::var operation = object->getProperty("operation");
    const juce::DynamicObject* op = operation.getDynamicObject();
    if (op == nullptr || operation.isArray()) return false;
    if (!readText(*op, "kind", state.operation.kind) || !readText(*op, "id", state.operation.id) ||
        !readText(*op, "body", state.operation.body)) {
        return false;
    }
    // Has to follow the reads of subject, choices and revision, because the body is rebuilt from
    // them.
    if (!operationIsValid(state)) return false;

    const juce::var dumps = object->getProperty("dumps");
    const juce::Array<juce::var>* entries = dumps.getArray();
    // 64 records pass; a 65th refuses the file instead of being trimmed, so the list has to be
    // pruned before it is saved.
    if (entries == nullptr || static_cast<std::size_t>(entries->size()) > kMaxDumpRecords) return false;
    for (const juce::var& entry : *entries) {
        CrashDumpRecord record;
        if (!readDump(entry, record)) return false;
        // Digest and component together identify a record, so the same bytes may appear once for
        // "app" and once for "engine". With 64 records this takes at most 2016 comparisons.
        for (const auto& earlier : state.dumps) {
            if (earlier.sha256 == record.sha256 && earlier.component == record.component) return false;
        }
        state.dumps.push_back(record);
    }
    out = state;
    return true;
}

// A field added here needs its read in `parseTelemetryState`. If that read is required, as the
// present ones are, files written before the change are refused.
juce::String writeTelemetryState(const TelemetryClientState& state) {
    auto* object = new juce::DynamicObject();
    // Owns the object from the start, so it is freed even if a later step throws.
    juce::var root(object);
    object->setProperty("choice_at_ms", state.choiceAtMs);
    object->setProperty("consent_at_ms", state.consentAtMs);
    object->setProperty("crashes", state.crashes);
    juce::Array<juce::var> dumps;
    for (const auto& record : state.dumps) dumps.add(dumpObject(record));
    object->setProperty("dumps", dumps);
    object->setProperty("events", state.events);
    object->setProperty("explicit_choice", state.explicitChoice);
    object->setProperty("intent_pending", state.intentPending);
    object->setProperty("off_acknowledged", state.offAcknowledged);
    auto* operation = new juce::DynamicObject();
    operation->setProperty("body", state.operation.body);
    operation->setProperty("id", state.operation.id);
    operation->setProperty("kind", state.operation.kind);
    object->setProperty("operation", juce::var(operation));
    object->setProperty("paused", state.paused);
    object->setProperty("revision", state.revision);
    object->setProperty("schema", kTelemetryStateSchema);
    object->setProperty("subject", state.subject);
    return writeTelemetryJson(root);
}
