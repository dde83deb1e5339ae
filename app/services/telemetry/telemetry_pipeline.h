// Everything the application knows about one installation's telemetry: the user's choices,
// the consent record the service confirmed, the events waiting to be sent and the crash-dump
// claims. It keeps them in "telemetry-v2.json" and runs the cycles that keep them in agreement
// with the service. The telemetry thread runs `step` once a second and hands it each crash
// dump it finds; the page reads the policy and sets the choices from the message thread.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/services/telemetry/consent_policy.h"
#include "app/services/transport/https_request.h"
#include "app/services/telemetry/telemetry_seams.h"
#include "app/services/telemetry/telemetry_state.h"

// What the owner hands the pipeline. Any hook may be empty or throw: `send` then refuses,
// `clock` gives 0, `cancelTransport` is skipped, the text hooks give empty texts.
struct TelemetryPipelineHooks {
    std::function<bool(const HttpsRequest&, const juce::String& operationKey, const std::atomic<bool>& cancel,
                       HttpsResponse&)>
        send;
    std::function<void()> cancelTransport;
    std::function<juce::String()> subjectSource;
    std::function<juce::String(const juce::String& component)> resolveBuildReference;
    std::function<juce::int64()> clock;  // wall-clock ms since 1970
    std::function<juce::String()> makeOperationId;
    std::u16string stateFile;  // drive path of telemetry-v2.json
};

struct TelemetryEvent {
    juce::String name;
    juce::String component;
    juce::String buildSha256;
    juce::int64 occurredAtMs = 0;
};

struct CycleTicket {
    juce::String subject;
    juce::uint64 generation = 0;
};

class TelemetryPipeline final : public TelemetryPipelineSeam {
public:
    explicit TelemetryPipeline(TelemetryPipelineHooks hooks);
    ~TelemetryPipeline() override = default;
    TelemetryPipeline(const TelemetryPipeline&) = delete;
    TelemetryPipeline& operator=(const TelemetryPipeline&) = delete;

    // One consent cycle, then (when it confirmed the consent) one event cycle.
    void step(const std::atomic<bool>& stopFlag) override;
    juce::var policyJson();
    juce::var policy() override;
    bool setChoices(bool events, bool crashes) override;
    void recordEvent(const juce::String& name, const juce::String& component) override;
    void uploadCrashDumps(const std::u16string& dumpFile, const juce::String& component,
                          const std::atomic<bool>& stopFlag) override;
    void shutdown() override;

    // For tests of the pieces of a cycle.
    bool syncConsent(const std::atomic<bool>& stopFlag, CycleTicket& ticket);
    void uploadEvents(const CycleTicket& ticket, const std::atomic<bool>& stopFlag);
    struct Snapshot {
        TelemetryClientState stored;
        juce::String state;
        bool confirmed = false;
        bool storageError = false;
        juce::int64 retryAtMs = 0;
        juce::int64 nextConsentCheckMs = 0;
        juce::uint32 failureCount = 0;
        std::size_t queuedEvents = 0;  // queue and in-flight batch
    };
    Snapshot snapshot();

private:
    // All with stateLock_ held, except where told.
    void load();
    bool save();
    void markStorageError();
    void clearEventQueue();
    bool beginCycle(const std::atomic<bool>& stopFlag, CycleTicket& ticket);
    bool isTicketValid(const CycleTicket& ticket);
    bool adoptSubject(const juce::String& current);
    void recordFailure(const HttpsResponse& response, bool clearConfirmed);
    void enterConflict(juce::int64 revision, bool dropOperation, juce::int64 nextCheckMs);
    void pruneEvents();
    bool pruneDumpRecords();
    bool applyCrashStatus(const juce::var& answer, CrashDumpRecord& record);
    bool applyConsentReceipt(const CycleTicket& ticket, const ConsentReceipt& receipt);  // takes the lock
    bool runConsentCycle(const CycleTicket& ticket, const std::atomic<bool>& stopFlag);  // takes the lock
    // Takes the lock; records nothing when the ticket is no longer valid.
    void recordFailureFor(const CycleTicket& ticket, const HttpsResponse& response, bool clearConfirmed);
    // Without the lock.
    bool performRequest(const CycleTicket& ticket, const juce::String& method, const juce::String& path,
                        const juce::String& body, const juce::String& operationKey, const std::atomic<bool>& stopFlag,
                        HttpsResponse& response, std::shared_ptr<juce::MemoryBlock> octets = nullptr);
    juce::String currentSubject();
    juce::String newOperationId();
    juce::int64 nowMs();
    void cancelTransport();
    juce::String resolve(const juce::String& component);
    juce::int64 nextRegularCheck(juce::int64 now);

    TelemetryPipelineHooks hooks_;
    std::mutex stateLock_;
    std::mutex cycleLock_;  // only ever try-locked

    TelemetryClientState stored_;
    juce::String state_ = "off";
    juce::String appBuildSha256_;
    juce::String engineBuildSha256_;
    bool confirmed_ = false;
    bool storageError_ = false;
    juce::int64 retryAtMs_ = 0;
    juce::int64 nextConsentCheckMs_ = 0;
    juce::uint32 failureCount_ = 0;
    juce::uint32 batchAttempts_ = 0;
    std::deque<TelemetryEvent> eventQueue_;
    std::vector<TelemetryEvent> inFlightBatch_;
    juce::String batchOperationId_;
    juce::String batchBody_;
    juce::int64 batchRevision_ = 0;  // the consent revision written into batchBody_
    std::atomic<bool> invalidated_{true};
    juce::uint64 generation_ = 0;
    juce::Random random_;
};

// Test support: called inside the save between the written temporary and the replacement,
// with the label "telemetry-state-written" (a test ends the process there).
void setTelemetryCrashPointForTesting(void (*point)(const char* label));
