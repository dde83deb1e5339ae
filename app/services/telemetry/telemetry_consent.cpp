// The consent half of the telemetry pipeline: the user's choices, the policy the page shows,
// and the cycle that keeps the service's consent record in agreement with them.
#include <algorithm>

#include "app/services/telemetry/telemetry_json.h"
#include "app/services/telemetry/state_file_guard.h"
#include "app/services/drive_file.h"
#include "app/services/telemetry/telemetry_pipeline.h"

namespace {

constexpr juce::int64 kConflictRecheckMs = 60000;
// Bounds the exponent of the retry delay in syncConsent.
constexpr juce::uint32 kMaxConsentFailures = 8;

}  // namespace

// Accepts a service record as the agreed one. This is where confirmed_ becomes true, and only
// while the ticket still holds and the record equals the user's present choices; a choice changed
// during the request makes the receipt worthless. It takes stateLock_ itself, so callers must not
// hold it.
bool TelemetryPipeline::applyConsentReceipt(const CycleTicket& ticket, const ConsentReceipt& receipt) {
    std::lock_guard<std::mutex> lock(stateLock_);
    if (!isTicketValid(ticket) || receipt.events != stored_.events || receipt.crashes != stored_.crashes) return false;
    const juce::int64 now = nowMs();
    stored_.revision = receipt.revision;
    // Consent never dates from before the user's own choice, even if the service's clock runs
    // behind: a choice at 5000 and a receipt at 4000 give 5000.
    stored_.consentAtMs = std::max(stored_.choiceAtMs, receipt.updatedAtMs);
    stored_.operation = {};
    stored_.intentPending = false;
    const bool anyOn = stored_.events || stored_.crashes;
    confirmed_ = !stored_.paused && anyOn;
    // Ends the revoke work: syncConsent stops contacting the service about a choice of "off" once
    // this is set.
    if (!anyOn) stored_.offAcknowledged = true;
    failureCount_ = 0;
    retryAtMs_ = 0;
    nextConsentCheckMs_ = nextRegularCheck(now);
    state_ = confirmed_ ? "ready" : "off";
    return save();
}

// Stops sharing until the user chooses again; setChoices clears the pause. The caller must hold
// stateLock_. `dropOperation` is for a pending operation that was built on a revision which no
// longer holds.
void TelemetryPipeline::enterConflict(juce::int64 revision, bool dropOperation, juce::int64 nextCheckMs) {
    stored_.paused = true;
    confirmed_ = false;
    clearEventQueue();
    if (dropOperation) stored_.operation = {};
    state_ = "conflict";
    stored_.revision = revision;
    nextConsentCheckMs_ = nextCheckMs;
    save();
}

// Brings the service's record in line with the stored choices, in steps that each may end the
// cycle: local upkeep, the subject, a revoke if everything is off, the build references, then
// runConsentCycle. The lock is released before the lookups and before runConsentCycle, which locks
// the same non-recursive mutex. A wall time of 0 counts as no usable clock.
bool TelemetryPipeline::syncConsent(const std::atomic<bool>& stopFlag, CycleTicket& ticket) {
    if (stopFlag.load() || nowMs() == 0) return false;
    std::unique_lock<std::mutex> lock(stateLock_);
    if (storageError_) return false;
    pruneEvents();
    if (!pruneDumpRecords()) return false;
    if (!adoptSubject(currentSubject()) || stored_.subject.isEmpty() || nowMs() < retryAtMs_) return false;
    if (!stored_.events && !stored_.crashes) {
        // Nothing to tell the service: the user never chose, or it already knows of the "off". The
        // word "needs_consent" is kept so that the page still asks.
        if (!stored_.explicitChoice || stored_.offAcknowledged) {
            if (state_ != "needs_consent") state_ = "off";
            return false;
        }
        // The service has yet to learn that the user switched everything off.
        if (!stored_.operation.pending()) {
            const juce::String id = newOperationId();
            if (id.isEmpty()) {
                state_ = "unavailable";
                return false;
            }
            // Stored before it is sent, so a failed attempt leaves the operation pending and the
            // next cycle repeats it with the same id.
            stored_.operation = {"revoke", id, kConsentRevokeBody};
            if (!save()) return false;
        }
    }
    if (!beginCycle(stopFlag, ticket)) return false;
    // Switching off does not depend on the build references, so a failed lookup cannot hold up a
    // revoke.
    if (!stored_.events && !stored_.crashes) {
        lock.unlock();
        return runConsentCycle(ticket, stopFlag);
    }
    lock.unlock();
    const juce::String app = resolve("app");
    // The engine is looked up only after the app succeeded; one failure already decides the
    // outcome.
    const juce::String engine = isLowerHex64(app) ? resolve("engine") : juce::String();
    lock.lock();
    // The user may have changed the choices while the lock was released.
    if (!isTicketValid(ticket)) return false;
    if (isLowerHex64(app) && isLowerHex64(engine)) {
        // The first valid pair is remembered; later cycles must find the same pair.
        if ((appBuildSha256_.isEmpty() || appBuildSha256_ == app) &&
            (engineBuildSha256_.isEmpty() || engineBuildSha256_ == engine)) {
            appBuildSha256_ = app;
            engineBuildSha256_ = engine;
            lock.unlock();
            return runConsentCycle(ticket, stopFlag);
        }
        // A build reference changed while the program runs.
        stored_.paused = true;
        confirmed_ = false;
        clearEventQueue();
        state_ = "conflict";
        save();
        return false;
    }
    clearEventQueue();
    confirmed_ = false;
    state_ = stored_.paused ? "conflict" : "unavailable";
    failureCount_ = std::min(failureCount_ + 1, kMaxConsentFailures);
    // The delay doubles with each failure: 2 s after the first, 4 s after the second, 256 s from
    // the eighth on. The 300 s cap would matter only with a larger kMaxConsentFailures.
    retryAtMs_ = nowMs() + std::min<juce::int64>(juce::int64{1} << failureCount_, 300) * 1000;
    return false;
}

// Sends a pending revoke, or else reads the service's record and decides between accepting it,
// posting the user's choice and declaring a conflict. Decisions are made under stateLock_ and
// requests without it, so the ticket is checked again after each return.
bool TelemetryPipeline::runConsentCycle(const CycleTicket& ticket, const std::atomic<bool>& stopFlag) {
    ConsentOperation operation;
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        if (!isTicketValid(ticket)) return false;
        operation = stored_.operation;
        // No request until the next check is due. A confirmed consent lets the caller go on, a
        // paused one does not. A new choice is neither, so it passes straight through.
        if (operation.kind != "revoke" && nowMs() < nextConsentCheckMs_ && (confirmed_ || stored_.paused)) {
            return confirmed_;
        }
    }
    HttpsResponse response;
    ConsentReceipt receipt;
    if (operation.kind == "revoke") {
        // A revoke succeeds only if the returned record shows both choices off; any other answer
        // leaves the operation for a later try.
        const bool accepted = performRequest(ticket, "POST", "/v2/telemetry/consent/revoke", operation.body,
                                             operation.id, stopFlag, response) &&
                              response.status == 200 && parseConsentReceipt(response.body, false, nowMs(), receipt) &&
                              !receipt.events && !receipt.crashes;
        if (accepted) return applyConsentReceipt(ticket, receipt);
        recordFailureFor(ticket, response, true);
        return false;
    }
    const bool read = performRequest(ticket, "GET", "/v2/telemetry/consent", {}, "-", stopFlag, response) &&
                      response.status == 200 && parseConsentReceipt(response.body, true, nowMs(), receipt);
    if (!read) {
        recordFailureFor(ticket, response, true);
        return false;
    }
    const juce::int64 seen = receipt.revision;
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        if (!isTicketValid(ticket)) return false;
        const bool same = receipt.events == stored_.events && receipt.crashes == stored_.crashes;
        const juce::int64 now = nowMs();
        // While paused only the revision is followed, so that the user's next choice builds on the
        // current record; nothing is posted.
        if (stored_.paused) {
            stored_.revision = seen;
            nextConsentCheckMs_ = now + kConflictRecheckMs;
            save();
            return false;
        }
        if (!stored_.intentPending && !operation.pending() && (!same || seen != stored_.revision)) {
            // Someone else changed the record.
            enterConflict(seen, false, now + kConflictRecheckMs);
            return false;
        }
        // A consent operation is built on stored_.revision, and applying it raises the revision by
        // one. With 4 stored, a record at 5 with the same choices is our own; a 6, or other
        // choices, means another writer came between.
        if (operation.kind == "consent" && seen != stored_.revision) {
            if (!same || seen != stored_.revision + 1) {
                enterConflict(seen, true, now + kConflictRecheckMs);
                return false;
            }
            // The earlier POST was applied by the service; its answer was lost.
        } else if (same) {
            // The record already agrees. A pending operation is still posted to settle it; without
            // one the receipt is applied as it stands.
            post = operation.kind == "consent";
        } else if (!operation.pending()) {
            // The new operation must name the revision just read. Its id and body are saved before
            // sending, so a lost answer leads to the same request again and not to a second
            // operation.
            stored_.revision = seen;
            const juce::String id = newOperationId();
            if (id.isEmpty()) {
                confirmed_ = false;
                state_ = "unavailable";
                return false;
            }
            stored_.operation = {"consent", id, makeConsentBody(stored_.revision, stored_.events, stored_.crashes)};
            operation = stored_.operation;
            if (!save()) return false;
            post = true;
        } else {
            // Not yet applied by the service: the pending operation goes out again unchanged.
            post = true;
        }
    }
    if (!post) return applyConsentReceipt(ticket, receipt);
    response = {};
    if (!performRequest(ticket, "POST", "/v2/telemetry/consent", operation.body, operation.id, stopFlag, response)) {
        recordFailureFor(ticket, response, true);
        return false;
    }
    // The service refused the revision the operation was built on. The operation is dropped, and a
    // next check of 0 makes the record due for reading at the next cycle.
    if (response.status == 409) {
        std::lock_guard<std::mutex> lock(stateLock_);
        if (isTicketValid(ticket)) enterConflict(stored_.revision, true, 0);
        return false;
    }
    juce::int64 expected = 0;
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        expected = stored_.revision + 1;
    }
    ConsentReceipt answer;
    if (response.status == 200 && parseConsentReceipt(response.body, false, nowMs(), answer) &&
        answer.revision == expected) {
        return applyConsentReceipt(ticket, answer);
    }
    recordFailureFor(ticket, response, true);
    return false;
}

// Stores a new choice and leaves the sending to the next cycle. True means it was saved, not that
// the service has it.
bool TelemetryPipeline::setChoices(bool events, bool crashes) {
    bool result = false;
    bool mustCancel = false;
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        const juce::String current = currentSubject();
        // Worked out before the stored choices are overwritten. Withdrawing either choice,
        // choosing "off" or a changed subject aborts requests under way; merely switching
        // something on does not.
        mustCancel = (stored_.events && !events) || (stored_.crashes && !crashes) || (!events && !crashes) ||
                     (stored_.subject.isNotEmpty() && stored_.subject != current);
        invalidated_.store(true);
        const juce::int64 now = nowMs();
        if (!storageError_ && now != 0 && adoptSubject(current)) {
            const bool same = events == stored_.events && crashes == stored_.crashes;
            ++generation_;
            stored_.intentPending = true;
            stored_.explicitChoice = true;
            stored_.events = events;
            stored_.crashes = crashes;
            stored_.choiceAtMs = now;
            stored_.offAcknowledged = false;
            stored_.paused = false;
            confirmed_ = false;
            nextConsentCheckMs_ = 0;
            retryAtMs_ = 0;
            failureCount_ = 0;
            clearEventQueue();
            // The pending operation carries the old choices in its body and must go if they
            // changed. Repeating the same choice keeps it, and with it the id already sent.
            if (!same) stored_.operation = {};
            if (!events && !crashes && stored_.subject.isNotEmpty() && !stored_.operation.pending()) {
                const juce::String id = newOperationId();
                if (id.isNotEmpty()) stored_.operation = {"revoke", id, kConsentRevokeBody};
            }
            state_ = "pending";
            result = save();
            // An unsaved choice must not act either, so memory falls back to everything off.
            if (!result) {
                stored_.events = false;
                stored_.crashes = false;
                // No earlier "on" may survive on disk.
                if (!events && !crashes && isSafeStateFile(hooks_.stateFile, false)) {
                    driveFile(hooks_.stateFile).deleteFile();
                }
            }
        } else if (!events && !crashes) {
            confirmed_ = false;
            stored_.events = false;
            stored_.crashes = false;
            ++generation_;
            clearEventQueue();
        }
    }
    // Runs after the lock is released, so closing the transport does not hold up others who need
    // the state.
    if (mustCancel) cancelTransport();
    return result;
}

juce::var TelemetryPipeline::policy() { return policyJson(); }

// More than a read: finding that the subject changed withdraws the confirmation and empties the
// event queue.
juce::var TelemetryPipeline::policyJson() {
    std::lock_guard<std::mutex> lock(stateLock_);
    const juce::String current = currentSubject();
    bool subjectChanged = false;
    if (stored_.subject.isNotEmpty() && stored_.subject != current) {
        // The exchange raises the generation once per change, however often the page asks while
        // the flag stays set.
        if (!invalidated_.exchange(true)) ++generation_;
        confirmed_ = false;
        clearEventQueue();
        // An unknown current subject stops sharing through the comparison below but does not ask
        // for consent again.
        subjectChanged = current.isNotEmpty();
    }
    const juce::String word = storageError_ ? juce::String("storage_error")
                              : subjectChanged ? juce::String("needs_consent")
                                               : state_;
    const bool sharing = state_ == "ready" && stored_.subject.isNotEmpty() && current == stored_.subject &&
                         !storageError_ && !stored_.paused && confirmed_ && (stored_.events || stored_.crashes);
    auto* policy = new juce::DynamicObject();
    policy->setProperty("policyVersion", 2);
    policy->setProperty("transportEnabled", true);
    policy->setProperty("sharingEnabled", sharing);
    // The stored choices belong to the earlier subject, so a new one sees both as off and revision
    // 0.
    policy->setProperty("eventsEnabled", subjectChanged ? false : stored_.events);
    policy->setProperty("crashDumpsEnabled", subjectChanged ? false : stored_.crashes);
    policy->setProperty("state", word);
    policy->setProperty("identifierKind", "authenticated_installation");
    policy->setProperty("localCrashDumpRetentionDays", 14);
    policy->setProperty("policyText", telemetryPolicyText());
    policy->setProperty("policySha256", telemetryPolicySha256());
    policy->setProperty("consentRevision", subjectChanged ? juce::int64{0} : stored_.revision);
    return juce::var(policy);
}
