/*
 * Answers the telemetry calls from a script held in memory and records the last feedback accepted.
 * Accepted choices can swap the scripted policy, which later policy reads then return. Feedback
 * results travel through a posted call, so the caller's callback does not run inside sendFeedback
 * unless the supplied poster runs it at once.
 */
#include "app/services/telemetry.h"

#include <juce_events/juce_events.h>

#include "app/services/os_build.h"

void Telemetry::startSession() { sessionRunning_ = true; }

void Telemetry::endSession() { sessionRunning_ = false; }

juce::var Telemetry::getTelemetryPolicy() const {
    if (!script_.policy.isVoid()) return script_.policy;
    // The returned var takes over the reference-counted object, so nothing needs deleting.
    auto* policy = new juce::DynamicObject();
    policy->setProperty("policyVersion", 1);
    policy->setProperty("transportEnabled", false);
    policy->setProperty("sharingEnabled", false);
    policy->setProperty("identifierKind", "persistent_install_id");
    policy->setProperty("localCrashDumpRetentionDays", 14);
    return juce::var(policy);
}

bool Telemetry::setTelemetryChoices(bool, bool) {
    if (!script_.choicesAccepted) return false;
    // The new policy is stored in the script itself, so it stays in force until the script or the
    // policy is replaced.
    if (!script_.policyAfterChange.isVoid()) script_.policy = script_.policyAfterChange;
    return true;
}

void Telemetry::sendFeedback(juce::String& error, const juce::String& category, const juce::String& message,
                             bool includeOsBuild, std::function<void(juce::var)> callback) {
    error = script_.feedbackError;
    if (error.isNotEmpty() || !callback) return;  // released without being called
    sent_.count += 1;
    sent_.category = category;
    sent_.message = message;
    sent_.includeOsBuild = includeOsBuild;
    // The callback and result are captured by value: the posted call touches no member, so a
    // script changed meanwhile does not alter this answer.
    auto call = [callback = std::move(callback), result = script_.feedbackResult] { callback(result); };
    if (postToMessageThread) {
        postToMessageThread(std::move(call));
    } else {
        juce::MessageManager::callAsync(std::move(call));
    }
}

juce::String getOsBuild() { return getOsBuildString(); }
