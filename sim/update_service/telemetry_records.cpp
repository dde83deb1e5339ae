#include "sim/update_service/telemetry_records.h"

#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

#include "common/json/compact_json.h"

namespace kova::sim {
namespace {

// The consent route compares the client's hash with the hash of this text, so changing a single
// character makes it refuse clients that still send the old hash.
constexpr const char* kPolicyText =
    "KOVA telemetry v2: events and diagnostic memory dumps are separate optional choices. Diagnostic memory may "
    "contain user data. Raw dumps are retained for 30 days. Individual events and crash metadata are retained for 31 "
    "days; minimized daily crash fingerprints for 180 days. Anonymous daily event and crash totals are retained for 13 "
    "calendar months after each UTC day ends. Encrypted database backup copies expire after 90 days. Withdrawal stops "
    "future collection and finalization; already committed records expire under these retention periods.";
// Ten minutes: a claim made at 1000 expires at 601000.
constexpr long long kClaimLifeMs = 600000;

// An absent key and an empty value look the same to the callers, and both count as missing.
std::string member(const std::string& body, const char* key) {
    std::string value;
    return findJsonMember(body, key, &value) ? value : std::string();
}

// Strict on purpose of consent: a missing or odd value is an error and is never read as false. The
// output is untouched on failure.
bool boolMember(const std::string& body, const char* key, bool& out) {
    const std::string value = member(body, key);
    if (value != "true" && value != "false") return false;
    out = value == "true";
    return true;
}

// The whole value must be a number: "12" passes, while "12x" and "1.5" fail. The output may
// already be changed on failure, so callers must not use it then.
bool numberMember(const std::string& body, const char* key, long long& out) {
    const std::string value = member(body, key);
    if (value.empty()) return false;
    char* end = nullptr;
    out = std::strtoll(value.c_str(), &end, 10);
    return end != nullptr && *end == 0;
}

// Base64 with the URL alphabet and no padding: one or two bytes left over give two or three
// characters. The single byte 0xFF gives 63 and 48, so "_w"; a 32-byte digest gives 43 characters.
std::string base64Url(const unsigned char* bytes, std::size_t size) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < size; i += 3) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (size - i == 2) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    } else if (size - i == 1) {
        const unsigned v = bytes[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    }
    return out;
}

std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// Ends an object by hand and marks a value as written, so that a key following a nested object is
// set off by a comma.
void close(JsonWriter& out) {
    out.out += "}";
    out.needComma = true;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// Two lowercase digits per byte, high half first, so a digest is 64 characters and the byte 0x0A
// becomes "0a".
std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
        hex.push_back(kHex[byte >> 4]);
        hex.push_back(kHex[byte & 15]);
    }
    return hex;
}

// The component hashes come from fixed strings and not from real binaries, so they are the same in
// every run.
TelemetryRecords::TelemetryRecords() : policyText(kPolicyText) {
    policySha256 = sha256Hex(policyText);
    appSha256 = sha256Hex("kova app component");
    engineSha256 = sha256Hex("kova engine component");
}

std::string TelemetryRecords::receipt(const ConsentRecord& record, bool withPolicy) const {
    JsonWriter out;
    out.beginObject();
    out.key("crash_dumps_enabled");
    out.boolean(record.crashes);
    out.key("events_enabled");
    out.boolean(record.events);
    out.key("policy_sha256");
    out.string(policySha256);
    // The full text goes out only when a client reads its consent; the answers to changes carry
    // just the hash.
    if (withPolicy) {
        out.key("policy_text");
        out.string(policyText);
    }
    out.key("revision");
    out.int64(record.revision);
    out.key("schema");
    out.string("kova.telemetry-consent-receipt.v1");
    out.key("updated_at_ms");
    // A time of 0 is written as null, so a client does not take it for a real date.
    if (record.updatedAtMs == 0) {
        out.out += "null";
        out.needComma = true;
    } else {
        out.int64(record.updatedAtMs);
    }
    close(out);
    return out.out;
}

std::string TelemetryRecords::status(const std::string& id, const CrashClaim& claim) const {
    JsonWriter out;
    out.beginObject();
    out.key("claim_id");
    out.string(id);
    out.key("schema");
    out.string("kova.telemetry-crash-status.v1");
    out.key("state");
    out.string(claim.state);
    if (claim.state == "committed") {
        out.key("bytes");
        // The delta lets a test report a size that differs from the one claimed; the claim itself
        // stays unchanged.
        out.int64(claim.bytes + faults.committedBytesDelta);
        out.key("completed_at_ms");
        out.int64(claim.completedAtMs);
        out.key("fingerprint_sha256");
        // Derived from the dump's own hash, so equal dumps get equal fingerprints.
        out.string(sha256Hex("fingerprint " + claim.sha256));
        out.key("sha256");
        out.string(claim.sha256);
    } else {
        out.key("expires_at_ms");
        out.int64(claim.expiresAtMs);
    }
    close(out);
    return out.out;
}

// The stored answers must go together with the consent, or an old key would replay a receipt for a
// record that is gone. The id counter runs on, so earlier claim ids do not come back.
void TelemetryRecords::reset() {
    faults = {};
    consent.clear();
    log.clear();
    acceptedEventBatches.clear();
    claims.clear();
    idempotent_.clear();
}

// Plays a change made from another place. With the revision going from 3 to 4, a client that still
// holds 3 gets 409 for a consent change and 403 for events or a new claim.
void TelemetryRecords::changeElsewhere(const std::string& subject, bool events, bool crashes, long long nowMs) {
    ConsentRecord& record = consent[subject];
    record.revision += 1;
    record.events = events;
    record.crashes = crashes;
    record.updatedAtMs = nowMs;
}

ServiceAnswer TelemetryRecords::handle(const std::string& method, const std::string& path, const std::string& subject,
                                       const std::string& idempotencyKey, const std::string& body, long long nowMs) {
    // Logged before any fault or replay, so a test sees failed and repeated requests too.
    log.push_back({method, path, subject, idempotencyKey, body});
    // Fails before the key is looked up and before anything changes, so a retry with the same key
    // is handled as a first attempt.
    if (faults.failRequests > 0) {
        --faults.failRequests;
        return {503, "{\"error\":\"unavailable\"}"};
    }
    // A key of "-" counts as no key.
    const bool keyed = method == "POST" && !idempotencyKey.empty() && idempotencyKey != "-";
    const std::string slot = subject + " " + idempotencyKey;
    if (keyed) {
        const auto found = idempotent_.find(slot);
        if (found != idempotent_.end()) {
            // A key stands for one body; using it again with another is refused and not replayed.
            if (found->second.bodySha256 != sha256Hex(body)) return {422, "{\"error\":\"idempotency_mismatch\"}"};
            return found->second.answer;
        }
    }
    ServiceAnswer answer = route(method, path, subject, body, nowMs);
    // Only successes are kept, so a request refused with 409 or 403 can be sent again under the
    // same key and is judged anew.
    if (keyed && answer.status == 200) idempotent_[slot] = {sha256Hex(body), answer};
    // The change is made and its answer stored before the 503. A retry with the same key and body
    // gets the stored receipt, and the revision does not rise twice. The prefix covers revoke as
    // well.
    if (keyed && answer.status == 200 && path.rfind("/v2/telemetry/consent", 0) == 0 &&
        faults.loseConsentAnswers > 0) {
        --faults.loseConsentAnswers;
        return {503, "{\"error\":\"lost\"}"};
    }
    return answer;
}

ServiceAnswer TelemetryRecords::route(const std::string& method, const std::string& path, const std::string& subject,
                                      const std::string& body, long long nowMs) {
    // The one route that needs no subject, so it must stay ahead of the 401 check.
    if (method == "GET" && path == "/v1/update/cohort/" + cohortDigest + "/telemetry-builds") {
        JsonWriter out;
        out.beginObject();
        out.key("app");
        out.beginObject();
        out.key("bytes");
        out.int64(4096);
        out.key("sha256");
        out.string(appSha256);
        out.key("version");
        out.string(appVersion);
        close(out);
        out.key("channel");
        out.string(channel);
        out.key("engine");
        out.beginObject();
        out.key("bytes");
        out.int64(8192);
        out.key("sha256");
        out.string(engineSha256);
        out.key("version");
        out.string(engineVersion);
        close(out);
        out.key("request_nonce");
        out.string(cohortDigest);
        out.key("schema");
        out.string("kova.telemetry-build-reference.v1");
        close(out);
        return {200, out.out};
    }
    if (subject.empty()) return {401, "{\"error\":\"no_installation\"}"};
    // Looking up an unknown subject creates its record with the default values, so a first read
    // gets a receipt and no error.
    if (method == "GET" && path == "/v2/telemetry/consent") return {200, receipt(consent[subject], true)};
    if (method == "POST" && path == "/v2/telemetry/consent") {
        long long expected = 0;
        bool events = false;
        bool crashes = false;
        // Everything is checked before the record is touched, and the hash ties the choice to the
        // policy text now in force.
        if (!numberMember(body, "expected_revision", expected) || !boolMember(body, "events_enabled", events) ||
            !boolMember(body, "crash_dumps_enabled", crashes) ||
            getJsonString(body, "policy_sha256") != policySha256) {
            return {422, "{\"error\":\"invalid\"}"};
        }
        ConsentRecord& record = consent[subject];
        // Two changes that both expect revision 2 cannot both win: the first makes it 3, the
        // second gets 409 and has to read again.
        if (expected != record.revision) return {409, "{\"error\":\"stale_revision\"}"};
        record = {record.revision + 1, events, crashes, nowMs};
        return {200, receipt(record, false)};
    }
    if (method == "POST" && path == "/v2/telemetry/consent/revoke") {
        // Revoking names no expected revision, so a client with a stale one can still withdraw.
        // The revision rises even when both choices were already off.
        ConsentRecord& record = consent[subject];
        record = {record.revision + 1, false, false, nowMs};
        return {200, receipt(record, false)};
    }
    if (method == "POST" && path == "/v2/telemetry/events") {
        const ConsentRecord& record = consent[subject];
        long long revision = 0;
        if (!record.events || !numberMember(body, "consent_revision", revision) || revision != record.revision) {
            return {403, "{\"error\":\"no_consent\"}"};
        }
        acceptedEventBatches.push_back(body);
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
        std::string hash = base64Url(digest, sizeof(digest));
        // One character too many makes the hash wrong for a client that compares it.
        if (faults.eventsBadHash) hash += "A";
        JsonWriter out;
        out.beginObject();
        out.key("consent_revision");
        out.int64(revision);
        out.key("count");
        // Events are counted by searching the raw text, so the body must be compact JSON without a
        // space before the colon.
        out.int64(static_cast<long long>(countOf(body, "\"occurred_at_ms\":")) + faults.eventsCountDelta);
        out.key("operation_hash");
        out.string(hash);
        out.key("schema");
        out.string("kova.telemetry-events-accepted.v1");
        close(out);
        return {200, out.out};
    }
    if (method == "POST" && path == "/v2/telemetry/crash-claims") {
        const ConsentRecord& record = consent[subject];
        CrashClaim claim;
        claim.subject = subject;
        claim.sha256 = getJsonString(body, "sha256");
        claim.component = getJsonString(body, "component");
        long long revision = 0;
        // Revision and consent are both checked, so a claim prepared under an older choice is
        // refused.
        if (!record.crashes || !numberMember(body, "bytes", claim.bytes) ||
            !numberMember(body, "consent_revision", revision) || revision != record.revision) {
            return {403, "{\"error\":\"no_consent\"}"};
        }
        claim.createdAtMs = nowMs;
        // The fault puts the end before the present, so the next request for this claim already
        // finds it expired.
        claim.expiresAtMs = faults.claimExpiresAtOnce ? nowMs - 1 : nowMs + kClaimLifeMs;
        char id[64];
        // The fixed part has 24 characters and the counter is padded to 12, which makes the 36
        // that the crash routes below cut out of the path.
        std::snprintf(id, sizeof(id), "00000000-0000-4000-8000-%012llx", nextId_++);
        claims[id] = claim;
        JsonWriter out;
        out.beginObject();
        out.key("claim_id");
        out.string(id);
        out.key("expires_at_ms");
        out.int64(claim.expiresAtMs);
        out.key("schema");
        out.string("kova.telemetry-crash-claim-receipt.v1");
        close(out);
        return {200, out.out};
    }
    const std::string crashes = "/v2/telemetry/crashes/";
    // Asking for more than 36 characters after the prefix leaves room for the action behind the
    // id, such as "/status".
    if (startsWith(path, crashes) && path.size() > crashes.size() + 36) {
        const std::string id = path.substr(crashes.size(), 36);
        const std::string rest = path.substr(crashes.size() + 36);
        const auto found = claims.find(id);
        // Another subject's claim gets the same answer as an unknown id.
        if (found == claims.end() || found->second.subject != subject) return {404, "{\"error\":\"no_claim\"}"};
        CrashClaim& claim = found->second;
        // Expiry is noticed only when a claim is asked for, and the end itself is already too
        // late: with an end of 601000, a request at 600999 still finds it prepared, one at 601000
        // finds it failed.
        if (claim.state == "prepared" && nowMs >= claim.expiresAtMs) claim.state = "failed";
        if (method == "GET" && rest == "/status") return {200, status(id, claim)};
        if (method == "POST" && rest == "/body") {
            if (claim.state == "prepared") {
                // A mismatch leaves the claim prepared, so the right body can still follow until
                // it expires.
                if (static_cast<long long>(body.size()) != claim.bytes || sha256Hex(body) != claim.sha256) {
                    return {422, "{\"error\":\"body_mismatch\"}"};
                }
                claim.body = body;
                claim.state = "committed";
                claim.completedAtMs = nowMs;
            }
            // A body sent again after the commit, or after the claim failed, changes nothing and
            // just gets the current status.
            return {200, status(id, claim)};
        }
    }
    return {404, "{\"error\":\"not_found\"}"};
}

}  // namespace kova::sim
