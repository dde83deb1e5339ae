// One pass of the update check: ask the service what is newer for this installation, judge
// the answer, download and verify the archives into the per-user Updates folder and stage them.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>

#include "app/services/update_client.h"
#include "app/services/update_work/apply_outcome.h"

// What the check takes from the telemetry side and the apply.
struct UpdateCheckContext {
    std::function<bool()> eventsSharingEnabled;
    std::function<juce::String()> installId;
    UpdateEventSink recordEvent;
    std::function<void(UpdateClient&, bool userStarted)> doApply;
    // True when the service thread is asked to end (a download then stops without a change).
    std::function<bool()> shouldExit;
    // Each download's path, expected size and time-out, as it is started.
    std::function<void(const juce::String& path, juce::int64 size, int timeoutMs)> onDownload;
};

// True when the calling thread is a JUCE thread asked to exit.
bool serviceThreadShouldExit();

// The archive's name in the Updates folder: "<component>-<version>.zip".
juce::String updateArchiveName(const StagedUpdate& update);

void runUpdateCheck(UpdateClient& client, bool requested, const UpdateCheckContext& context);
