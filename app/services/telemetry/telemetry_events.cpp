// The event half of the telemetry pipeline: a bounded in-memory queue, and batches sent once
// the consent is confirmed, each resent unchanged (same bytes, same key) until answered.
#include "app/services/telemetry/telemetry_answers.h"
#include "app/services/telemetry/telemetry_json.h"
#include "app/services/telemetry/telemetry_pipeline.h"

namespace {

// Counts queued events and those in the batch under way together.
constexpr std::size_t kMaxWaiting = 200;
constexpr std::size_t kMaxBatch = 100;
// Counted in UTF-8 bytes. An event with a 13-digit time takes at most about 160 bytes, so a full
// batch of 100 comes to roughly 16000.
constexpr std::size_t kMaxBatchBytes = 32768;
constexpr juce::int64 kOldestMs = 86400000;
constexpr juce::int64 kFutureMs = 300000;
// The batch survives four failed sends and is dropped at the fifth, when the count of 5 exceeds
// this.
constexpr juce::uint32 kMaxBatchFailures = 4;

bool isEventName(const juce::String& name) {
    return name == "session_start" || name == "session_end" || name == "update_applied" || name == "update_failed";
}

// From 24 hours back to five minutes ahead. A clock value of 0 means no usable time and puts every
// event outside.
bool inWindow(const TelemetryEvent& event, juce::int64 now) {
    return now != 0 && event.occurredAtMs >= now - kOldestMs && event.occurredAtMs <= now + kFutureMs;
}

juce::String batchBodyOf(const std::vector<TelemetryEvent>& batch, juce::int64 revision) {
    juce::Array<juce::var> events;
    for (const auto& event : batch) {
        auto* item = new juce::DynamicObject();
        item->setProperty("build_sha256", event.buildSha256);
        item->setProperty("component", event.component);
        item->setProperty("name", event.name);
        item->setProperty("occurred_at_ms", event.occurredAtMs);
        events.add(juce::var(item));
    }
    auto* body = new juce::DynamicObject();
    body->setProperty("consent_revision", revision);
    body->setProperty("events", events);
    body->setProperty("schema", "kova.telemetry-events.v1");
    return writeTelemetryJson(juce::var(body));
}

}  // namespace

// Queues an event once the user has chosen to share events, even before the service has confirmed
// the consent; uploadEvents waits for that confirmation. Events with other names or components are
// ignored, as are those that arrive when 200 are waiting.
void TelemetryPipeline::recordEvent(const juce::String& name, const juce::String& component) {
    if (!isEventName(name) || (component != "app" && component != "engine")) return;
    bool mustCancel = false;
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        const juce::String current = currentSubject();
        if (stored_.subject.isNotEmpty() && stored_.subject != current) {
            // Only the first caller to notice the changed subject raises the generation and
            // cancels the transport. exchange returns the old value, so later calls find true and
            // skip this.
            if (!invalidated_.exchange(true)) {
                ++generation_;
                mustCancel = true;
            }
            confirmed_ = false;
            clearEventQueue();
        }
        pruneEvents();
        const juce::int64 now = nowMs();
        const bool accepted = stored_.explicitChoice && stored_.events && !stored_.paused && !storageError_ &&
                              current.isNotEmpty() && current == stored_.subject &&
                              eventQueue_.size() + inFlightBatch_.size() < kMaxWaiting && now != 0;
        const juce::String& build = component == "app" ? appBuildSha256_ : engineBuildSha256_;
        // An empty build is allowed because it may not be known yet; uploadEvents fills it in. Any
        // other malformed text is refused.
        if (accepted && (build.isEmpty() || isLowerHex64(build))) {
            eventQueue_.push_back({name, component, build, now});
        }
    }
    // Done after stateLock_ is released, because the hook runs outside code and a request that
    // ends needs that lock.
    if (mustCancel) cancelTransport();
}

// Queued events are removed one by one, but a single event outside the window discards the whole
// batch: its bytes belong to its operation id and can't be changed between sends. Without a usable
// clock everything goes. The caller holds stateLock_.
void TelemetryPipeline::pruneEvents() {
    const juce::int64 now = nowMs();
    std::erase_if(eventQueue_, [now](const TelemetryEvent& event) { return !inWindow(event, now); });
    for (const auto& event : inFlightBatch_) {
        if (!inWindow(event, now)) {
            inFlightBatch_.clear();
            batchOperationId_.clear();
            batchBody_.clear();
            batchAttempts_ = 0;
            break;
        }
    }
}

void TelemetryPipeline::uploadEvents(const CycleTicket& ticket, const std::atomic<bool>& stopFlag) {
    juce::String body;
    juce::String key;
    juce::int64 count = 0;
    juce::int64 revision = 0;
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        const juce::int64 now = nowMs();
        if (!isTicketValid(ticket) || !confirmed_ || !stored_.events || now < retryAtMs_) return;
        // A batch left from a failed send is used again as it stands. New events wait in the queue
        // until it has been accepted or dropped.
        if (inFlightBatch_.empty()) {
            while (!eventQueue_.empty() && inFlightBatch_.size() < kMaxBatch) {
                TelemetryEvent event = eventQueue_.front();
                eventQueue_.pop_front();
                if (event.buildSha256.isEmpty()) {
                    event.buildSha256 = event.component == "app" ? appBuildSha256_ : engineBuildSha256_;
                }
                // An event whose build is still unknown at this point is dropped and not put back.
                if (isLowerHex64(event.buildSha256)) inFlightBatch_.push_back(event);
            }
            if (inFlightBatch_.empty()) return;
            batchOperationId_ = newOperationId();
            batchRevision_ = stored_.revision;
            try {
                batchBody_ = batchBodyOf(inFlightBatch_, stored_.revision);
            } catch (...) {
                // An empty body marks the failure; the check below then clears the batch and the
                // queue.
                batchBody_.clear();
            }
        }
        bool outside = false;
        for (const auto& event : inFlightBatch_) outside = outside || !inWindow(event, now);
        if (batchOperationId_.isEmpty() || batchBody_.isEmpty() || batchBody_.getNumBytesAsUTF8() > kMaxBatchBytes ||
            outside) {
            clearEventQueue();
            return;
        }
        body = batchBody_;
        key = batchOperationId_;
        count = static_cast<juce::int64>(inFlightBatch_.size());
        // The revision written into the body, which for a resent batch may be older than
        // stored_.revision. The answer is checked against this one.
        revision = batchRevision_;
    }
    HttpsResponse response;
    const bool accepted = performRequest(ticket, "POST", "/v2/telemetry/events", body, key, stopFlag, response) &&
                          response.status == 200 && parseEventsAnswer(response.body, count, revision);
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        if (!isTicketValid(ticket)) return;
        // Each send that fails counts, while turns skipped during a back-off do not, as they
        // return before this.
        if (!accepted) ++batchAttempts_;
        if (accepted || batchAttempts_ > kMaxBatchFailures) {
            inFlightBatch_.clear();
            batchOperationId_.clear();
            batchBody_.clear();
            batchAttempts_ = 0;
        }
        if (accepted) {
            // One accepted batch ends the back-off, so the next cycle may send at once.
            failureCount_ = 0;
            retryAtMs_ = 0;
            state_ = "ready";
            return;
        }
        recordFailure(response, false);
    }
}
