// The update client as the shell and the natives see it. Until the update service is built it
// stays idle: it checks nothing, applies nothing and hands nothing over at quit. Tests script
// the status it reports.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <mutex>

class UpdateClient {
public:
    UpdateClient();

    // Called on the message thread, through a posted call, whenever the status changes.
    std::function<void(const juce::String& statusJson)> onStatus;

    juce::var getStatus() const;
    bool requestApply();
    bool requestCheck();
    bool handOffStagedDriverAtQuit();

    // Test script: the status reported from now on; the listener hears it.
    void setStatusForTests(const juce::var& status);
    // Test script: whether check and apply requests are taken (neither is until the service is built).
    void setRequestResultsForTests(bool checkTaken, bool applyTaken);
    // Test script: what the hand-off at quit answers; and how often it was asked.
    void setHandOffResultForTests(bool handedOver);
    int handOffCountForTests() const;

private:
    mutable std::mutex mutex_;
    juce::var status_;
    bool checkTaken_ = false;
    bool applyTaken_ = false;
    bool handOffResult_ = false;
    int handOffCount_ = 0;
    // A status posted just before the client goes away is dropped.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};
