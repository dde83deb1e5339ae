#include "app/services/telemetry.h"

#include <juce_events/juce_events.h>

#include "kova/platform/modules.h"
#include "kova/platform/system_modules.h"

namespace p = kova::platform;

void Telemetry::startSession() { sessionRunning_ = true; }

void Telemetry::endSession() { sessionRunning_ = false; }

juce::var Telemetry::getTelemetryPolicy() const {
    if (!script_.policy.isVoid()) return script_.policy;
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
    auto call = [callback = std::move(callback), result = script_.feedbackResult] { callback(result); };
    if (postToMessageThread) {
        postToMessageThread(std::move(call));
    } else {
        juce::MessageManager::callAsync(std::move(call));
    }
}

juce::String getOsBuild() {
    const auto ntdll = p::GetModuleHandleW(u"ntdll.dll");
    const auto getVersion =
        ntdll ? reinterpret_cast<p::RtlGetVersionFunction>(p::GetProcAddress(ntdll, "RtlGetVersion")) : nullptr;
    if (getVersion) {
        p::RTL_OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = sizeof info;
        if (getVersion(&info) == 0) {
            return juce::String(info.dwMajorVersion) + "." + juce::String(info.dwMinorVersion) + "." +
                   juce::String(info.dwBuildNumber);
        }
    }
    return juce::SystemStats::getOperatingSystemName();
}
