// The service's telemetry records, kept per installation subject: consent records (revision,
// choices, time of the last change), idempotent POSTs (the same key and bytes get the stored
// answer, the same key with other bytes 422), accepted event batches, build references of the
// cohort, and crash claims with their uploaded bodies. Used by the fake service process and,
// in-process, by tests that stand for the service directly.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kova::sim {

struct ServiceAnswer {
    int status = 404;
    std::string body;
};

// Scenario faults. Counters count down once per matching request.
struct TelemetryFaults {
    int loseConsentAnswers = 0;    // the POST is applied, then answered 503 as if the answer were lost
    long long eventsCountDelta = 0;  // added to every events answer's count
    bool eventsBadHash = false;      // a 44-character operation_hash
    bool claimExpiresAtOnce = false;  // expires_at_ms in the past
    long long committedBytesDelta = 0;  // added to a committed status's bytes
    int failRequests = 0;            // the next requests (any path) answer 503
};

struct ConsentRecord {
    long long revision = 0;
    bool events = false;
    bool crashes = false;
    long long updatedAtMs = 0;  // 0: never changed (null)
};

struct CrashClaim {
    std::string subject;
    std::string sha256;
    long long bytes = 0;
    std::string component;
    std::string state = "prepared";
    long long expiresAtMs = 0;
    long long completedAtMs = 0;
    std::string body;  // the uploaded bytes
    long long createdAtMs = 0;
};

struct LoggedRequest {
    std::string method;
    std::string path;
    std::string subject;
    std::string key;
    std::string body;  // text body, or the octet body
};

class TelemetryRecords {
public:
    TelemetryRecords();

    ServiceAnswer handle(const std::string& method, const std::string& path, const std::string& subject,
                         const std::string& idempotencyKey, const std::string& body, long long nowMs);

    // Forgets every record, answer and fault.
    void reset();

    // What a change made elsewhere (another device, the service's own tools) leaves.
    void changeElsewhere(const std::string& subject, bool events, bool crashes, long long nowMs);

    std::mutex& mutex() { return mutex_; }
    TelemetryFaults faults;
    std::string cohortDigest = "5f1d2c8e9a7b6d4c3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d";
    std::string channel = "stable";
    std::string appVersion = "0.1.9";
    std::string engineVersion = "0.1.9";
    std::string appSha256;
    std::string engineSha256;
    std::string policySha256;  // of the policy text the service serves
    std::string policyText;

    std::map<std::string, ConsentRecord> consent;
    std::vector<LoggedRequest> log;
    std::vector<std::string> acceptedEventBatches;
    std::map<std::string, CrashClaim> claims;  // by claim id

private:
    ServiceAnswer route(const std::string& method, const std::string& path, const std::string& subject,
                        const std::string& body, long long nowMs);
    std::string receipt(const ConsentRecord& record, bool withPolicy) const;
    std::string status(const std::string& id, const CrashClaim& claim) const;

    std::mutex mutex_;
    struct Stored {
        std::string bodySha256;
        ServiceAnswer answer;
    };
    std::map<std::string, Stored> idempotent_;  // subject + key
    unsigned long long nextId_ = 1;
};

std::string sha256Hex(const std::string& bytes);

}  // namespace kova::sim
