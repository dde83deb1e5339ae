// The telemetry thread's once-a-second cycle: the consent half, then (when it confirmed the
// consent) the event half. It sits above both halves and the state they share, which call
// nothing back up.
#include "app/services/telemetry/telemetry_pipeline.h"

void TelemetryPipeline::step(const std::atomic<bool>& stopFlag) {
    std::unique_lock<std::mutex> cycle(cycleLock_, std::try_to_lock);
    if (!cycle.owns_lock()) return;
    CycleTicket ticket;
    if (syncConsent(stopFlag, ticket)) uploadEvents(ticket, stopFlag);
}
