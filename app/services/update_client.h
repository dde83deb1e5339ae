// The update client's state and the status the page shows: the page's three requests, the
// once-a-second schedule the telemetry thread drives and the pass that runs once at start.
// The check, the apply, the outcome pass and the hand-off at quit are the client's `Work`,
// which the shell sets from app/services/update_work; without it a check or an apply does
// nothing and the hand-off answers false.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/services/transport/service_clock.h"


enum class UpdateClientState : juce::uint32 { idle = 0, checking = 1, downloading = 2, ready = 3, error = 4, applying = 5 };

// "idle", "checking", "downloading", "ready", "error", "applying".
const char* updateClientStateWord(UpdateClientState state);

struct StagedUpdate {
    juce::String component;    // "app", "engine" or "driver"
    juce::String version;      // the offered version
    juce::String fromVersion;  // installed when the check ran
    juce::String notes;
    juce::String url;
    juce::String sha256;
    juce::int64 size = 0;
    juce::String zipPath;      // empty until the archive is verified
};

// The interval between periodic checks after `consecutiveFailures` failed checks in a row:
// 2, 5, 15 and 60 minutes after 1 to 4 failures, six hours otherwise.
juce::uint32 updateCheckIntervalMs(int consecutiveFailures);

class UpdateClient {
public:
    struct Work {
        std::function<void(UpdateClient&, bool requested)> runCheck;
        std::function<void(UpdateClient&, bool userStarted)> doApply;
        std::function<void(UpdateClient&)> runOutcomePass;
        std::function<bool(UpdateClient&)> handOffStagedDriverAtQuit;
    };

    // `wake` rouses the thread that drives the client after a request; empty in tests that
    // drive the client themselves.
    explicit UpdateClient(std::function<void()> wake, ServiceClock* clock = nullptr);
    ~UpdateClient();
    UpdateClient(const UpdateClient&) = delete;
    UpdateClient& operator=(const UpdateClient&) = delete;

    // Called on the message thread, through a posted call, with the status text.
    std::function<void(const juce::String& statusJson)> onStatus;
    // How statuses reach the message thread (juce::MessageManager::callAsync unless set).
    std::function<bool(std::function<void()>)> postToMessageThread;

    // Message thread: the page's requests.
    juce::var getStatus() const;
    bool requestCheck();
    bool requestApply();

    // Service thread.
    void runStartupPass();
    void tick();
    void setState(UpdateClientState state, const juce::String& error);

    // Message thread, while the application shuts down.
    bool handOffStagedDriverAtQuit();

    // The status record; the caller holds the lock (see `Locked`).
    void writeStatusJson(juce::var& out) const;

    // The members the check, apply and outcome work change, under the client's mutex. An
    // emission after changes is the work's to ask for.
    struct Locked {
        UpdateClientState& state;
        juce::String& error;
        std::vector<StagedUpdate>& staged;
        juce::String& lastResult;
        juce::int64& lastCheckedMs;
        juce::String& lastApply;
        bool& lastApplyUserStarted;
    };
    void withLocked(const std::function<void(Locked&)>& change, bool emit);

    // Members of the service thread alone, for its work.
    void setPeriodicChecksEnabled(bool enabled) { periodicChecksEnabled_ = enabled; }
    void noteCheckStarted() { lastCheckCounterMs_ = clock_.millisecondCounter(); }
    void setConsecutiveFailures(int count) { consecutiveFailures_ = count; }
    int consecutiveFailures() const { return consecutiveFailures_; }
    void setSuppressedFailedVersion(bool suppressed) { suppressedFailedVersion_ = suppressed; }
    // Whether this installation updates itself (a store-managed one does not).
    static bool updaterAllowed();
    // The page's requests as the check consumes them.
    bool takeCheckRequested() { return checkRequested_.exchange(false); }
    bool takeRecheckRequested() { return recheckRequested_.exchange(false); }
    bool suppressedFailedVersion() const { return suppressedFailedVersion_; }
    // Armed by the outcome pass after an app or engine update; the next check consumes it.
    void setContinueDriverStage(bool armed) { continueDriverStage_ = armed; }
    bool continueDriverStage() const { return continueDriverStage_; }

    // Set once the broker task took a start and never ran the helper: the rest of the session
    // goes to the elevated launch without waiting on it again.
    void setBrokerFoundNotRunning() { brokerFoundNotRunning_ = true; }
    bool brokerFoundNotRunning() const { return brokerFoundNotRunning_; }

    // The product's work (app/services/update_work); set before the telemetry thread runs.
    void setWork(Work work) { work_ = std::move(work); }
    // Tests put recording work in its place.
    void setWorkForTesting(Work work) { work_ = std::move(work); }

private:
    void emitStatusLocked();
    void afterCheck();

    std::function<void()> wake_;
    ServiceClock& clock_;
    Work work_;

    mutable std::mutex mutex_;
    UpdateClientState state_ = UpdateClientState::idle;
    juce::String error_;
    std::vector<StagedUpdate> staged_;
    juce::String lastResult_;
    juce::int64 lastCheckedMs_ = 0;
    juce::String lastApply_;
    bool lastApplyUserStarted_ = false;

    std::atomic<bool> applyRequested_{false};
    std::atomic<bool> checkRequested_{false};
    std::atomic<bool> recheckRequested_{false};
    bool periodicChecksEnabled_ = false;
    juce::uint32 lastCheckCounterMs_ = 0;
    int consecutiveFailures_ = 0;
    bool suppressedFailedVersion_ = false;
    bool continueDriverStage_ = false;
    std::atomic<bool> brokerFoundNotRunning_{false};

    // A status posted just before the client goes away is dropped.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};
