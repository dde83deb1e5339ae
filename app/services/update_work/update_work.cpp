/*
 * Builds the set of callbacks through which the update client does its work, as thin lambdas over
 * free functions. The event, sharing and install id callbacks hold the telemetry service by
 * reference, so it must outlive the returned work. A check is given the same apply function as the
 * client itself, so an update started on either path hands off with the same context.
 */
#include "app/services/update_work/update_work.h"

#include <juce_events/juce_events.h>

#include "app/services/telemetry/telemetry.h"
#include "app/services/update_work/apply_outcome.h"
#include "app/services/update_work/update_check.h"
#include "app/services/update_work/update_hand_off.h"

UpdateClient::Work updateClientWork(Telemetry& telemetry) {
    const UpdateEventSink recordEvent = [&telemetry](const juce::String& name, const juce::var& properties) {
        telemetry.recordEvent(name, properties);
    };
    HandOffContext handOff;
    handOff.recordEvent = recordEvent;
    handOff.shouldExit = serviceThreadShouldExit;
    // The application quits so that the helper can replace its files.
    handOff.requestQuit = [] {
        juce::MessageManager::callAsync([] {
            // The instance is looked up when the message runs, not when it is posted, and may be
            // null by then.
            if (auto* app = juce::JUCEApplicationBase::getInstance()) app->systemRequestedQuit();
        });
    };
    UpdateClient::Work work;
    work.doApply = [handOff](UpdateClient& client, bool userStarted) { doUpdateApply(client, userStarted, handOff); };
    UpdateCheckContext check;
    check.eventsSharingEnabled = [&telemetry] { return telemetry.eventsSharingEnabled(); };
    check.installId = [&telemetry] { return telemetry.installId(); };
    check.recordEvent = recordEvent;
    // This copies the function, so doApply must be assigned above; copied earlier, it would be
    // empty and throw when called.
    check.doApply = work.doApply;
    work.runCheck = [check](UpdateClient& client, bool requested) { runUpdateCheck(client, requested, check); };
    work.runOutcomePass = [recordEvent](UpdateClient& client) { processApplyOutcome(client, recordEvent); };
    work.handOffStagedDriverAtQuit = [](UpdateClient& client) { return handOffStagedDriverAtQuit(client); };
    return work;
}
