// The desktop application's one background thread for everything that talks to the update
// and telemetry service: the update client's work, the telemetry cycles, user feedback and the
// scan of the crash-dump folder, in one loop woken at least once a second. The web view makes
// it, starts the session when it is built and ends it when it goes; the page's functions reach
// it through the bridge.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "app/services/telemetry/build_reference.h"
#include "app/services/transport/https_transport.h"
#include "app/services/telemetry/telemetry_seams.h"
#include "app/services/update_client.h"

class Telemetry : public juce::Thread {
public:
    Telemetry();
    explicit Telemetry(TelemetrySeams seams);
    ~Telemetry() override;
    Telemetry(const Telemetry&) = delete;
    Telemetry& operator=(const Telemetry&) = delete;

    // How feedback completions reach the message thread (juce::MessageManager::callAsync
    // unless set).
    std::function<bool(std::function<void()>)> postToMessageThread;

    // Message thread. Records "session_start" and starts the thread (nothing when it runs).
    void startSession();
    // Records "session_end" and stops the thread: 2000 ms to end by itself, then its requests
    // are aborted and it is given 30000 ms more.
    void endSession();
    bool isSessionRunning() const { return isThreadRunning(); }

    void recordEvent(const juce::String& name, const juce::var& properties);
    juce::var getTelemetryPolicy() const;
    bool setTelemetryChoices(bool eventsEnabled, bool crashDumpsEnabled);
    // Queues one submission: `error` empty when queued (the completion is posted later with
    // {"ok": ...}), else "unavailable" and the completion is dropped uncalled.
    void sendFeedback(juce::String& error, const juce::String& category, const juce::String& message,
                      bool includeDiagnostics, std::function<void(juce::var)> completion);

    UpdateClient& getUpdateClient() { return *updateClient_; }
    const juce::String& installId() const { return installId_; }
    bool eventsSharingEnabled() const;
    // Ends the loop's current wait early.
    void wake() { wakeEvent_.signal(); }

    // Run by the loop; tests run them without the thread.
    void serviceFeedback();
    void collectCrashDumps();

    // The stop flag: set when the thread did not end within its grace time.
    bool stopFlagSet() const { return stopFlag_.load(); }

private:
    struct PendingFeedback {
        juce::String body;
        std::function<void(juce::var)> completion;
    };

    void run() override;
    void buildProductParts();
    void stop();
    bool waitForExit(int limitMs);
    static bool updaterAllowed();

    ServiceClock& clock_;
    std::unique_ptr<UpdateClient> updateClient_;
    std::unique_ptr<WinHttpTransport> transport_;
    std::unique_ptr<kova::app::telemetry::BuildReferenceResolver> buildReferences_;
    std::shared_ptr<TelemetryPipelineSeam> pipeline_;
    std::atomic<bool> stopFlag_{false};
    juce::String installId_;
    std::mutex feedbackLock_;
    std::unique_ptr<PendingFeedback> pendingFeedback_;
    bool feedbackBusy_ = false;
    juce::WaitableEvent wakeEvent_;
};

// The page's getOsBuild: "major.minor.build", or empty when it cannot be told.
juce::String getOsBuild();
