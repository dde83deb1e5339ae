// The telemetry service as the shell and the natives see it. Until the service is built there
// is no consent store: the default policy, refused choices, feedback "unavailable", no
// service thread. Tests script its answers.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>

#include "app/services/update_client.h"

class Telemetry {
public:
    struct Script {
        juce::var policy;                   // void: the default policy without a consent store
        bool choicesAccepted = false;
        juce::String feedbackError = "unavailable";  // empty: queued, answered with `feedbackResult`
        juce::var feedbackResult;
        juce::var policyAfterChange;        // void: accepted choices leave the policy as it was
    };

    // The last feedback handed to the service.
    struct SentFeedback {
        int count = 0;
        juce::String category, message;
        bool includeOsBuild = false;
    };

    // How the service reaches the message thread (juce::MessageManager::callAsync unless set).
    std::function<bool(std::function<void()>)> postToMessageThread;

    Telemetry() = default;
    Telemetry(const Telemetry&) = delete;
    Telemetry& operator=(const Telemetry&) = delete;

    void startSession();
    void endSession();
    bool isSessionRunning() const { return sessionRunning_; }

    juce::var getTelemetryPolicy() const;
    bool setTelemetryChoices(bool eventsEnabled, bool crashDumpsEnabled);
    // `error` empty: queued, and the callback is posted to the message thread with the result.
    void sendFeedback(juce::String& error, const juce::String& category, const juce::String& message,
                      bool includeOsBuild, std::function<void(juce::var)> callback);

    UpdateClient& getUpdateClient() { return updateClient_; }
    // Ends the service loop's current wait early.
    void wake() { wakeEvent_.signal(); }

    void setScriptForTests(Script script) { script_ = std::move(script); }
    const SentFeedback& sentFeedbackForTests() const { return sent_; }

private:
    juce::WaitableEvent wakeEvent_;
    UpdateClient updateClient_{this};
    Script script_;
    SentFeedback sent_;
    bool sessionRunning_ = false;
};

// The page's getOsBuild: "major.minor.build", or empty when it cannot be told.
juce::String getOsBuild();
