/*
 * Turns the page's requests and the passing of time into calls of the work callbacks, and reports
 * where they stand as a JSON status. A request sets an atomic flag and rouses the driving thread;
 * tick() later takes the flags, an apply ahead of a check, and runs the matching callback without
 * holding the mutex. The callbacks change the shared state through setState or withLocked, which
 * can post a fresh status to the listener while the mutex is still held.
 */
#include "app/services/update_client.h"

#include <juce_events/juce_events.h>

#include "app/store/steamworks_runtime.h"
#include "kova/json/json_format.h"

namespace {

constexpr juce::uint32 kMinute = 60000;
constexpr juce::uint32 kSixHours = 21600000;

}  // namespace

const char* updateClientStateWord(UpdateClientState state) {
    switch (state) {
        case UpdateClientState::idle:
            return "idle";
        case UpdateClientState::checking:
            return "checking";
        case UpdateClientState::downloading:
            return "downloading";
        case UpdateClientState::ready:
            return "ready";
        case UpdateClientState::error:
            return "error";
        case UpdateClientState::applying:
            return "applying";
    }
    return "error";
}

juce::uint32 updateCheckIntervalMs(int consecutiveFailures) {
    switch (consecutiveFailures) {
        case 1:
            return 2 * kMinute;
        case 2:
            return 5 * kMinute;
        case 3:
            return 15 * kMinute;
        case 4:
            return 60 * kMinute;
        default:
            // Reached with 0 failures and also with 5 or more: after a fifth failure in a row the
            // wait grows from 60 minutes to six hours.
            return kSixHours;
    }
}

UpdateClient::UpdateClient(std::function<void()> wake, ServiceClock* clock)
    : wake_(std::move(wake)), clock_(clock != nullptr ? *clock : systemServiceClock()) {}

UpdateClient::~UpdateClient() = default;

bool UpdateClient::updaterAllowed() { return kova::steam::SteamworksRuntime::instance().snapshot().updaterAllowed; }

juce::var UpdateClient::getStatus() const {
    juce::var status;
    std::lock_guard<std::mutex> lock(mutex_);
    writeStatusJson(status);
    return status;
}

void UpdateClient::writeStatusJson(juce::var& out) const {
    // The raw pointer is owned by nobody until the last line wraps it in a var, which then counts
    // the reference.
    auto* status = new juce::DynamicObject();
    status->setProperty("state", updateClientStateWord(state_));
    juce::Array<juce::var> components;
    for (const StagedUpdate& entry : staged_) {
        auto* component = new juce::DynamicObject();
        component->setProperty("component", entry.component);
        component->setProperty("from", entry.fromVersion);
        component->setProperty("to", entry.version);
        component->setProperty("notes", entry.notes);
        components.add(juce::var(component));
    }
    status->setProperty("components", components);
    if (error_.isNotEmpty()) status->setProperty("error", error_);
    if (lastResult_.isNotEmpty()) status->setProperty("lastResult", lastResult_);
    if (lastApply_.isNotEmpty()) status->setProperty("lastApply", lastApply_);
    if (lastApply_ == "not_attempted" && lastApplyUserStarted_) status->setProperty("lastApplyUserStarted", true);
    if (lastCheckedMs_ > 0) status->setProperty("lastCheckedMs", lastCheckedMs_);
    out = juce::var(status);
}

bool UpdateClient::requestCheck() {
    if (!updaterAllowed()) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == UpdateClientState::applying) return false;
        if (state_ == UpdateClientState::checking || state_ == UpdateClientState::downloading) {
            // The request goes to a flag of its own, which afterCheck settles once runCheck has
            // returned. Setting checkRequested_ here would make the next tick check again in any
            // case.
            recheckRequested_.store(true);
            return true;
        }
        checkRequested_.store(true);
    }
    // Called after the lock is released: std::mutex is not recursive, so a wake that led back into
    // the client on this thread would hang.
    if (wake_) wake_();
    return true;
}

bool UpdateClient::requestApply() {
    if (!updaterAllowed()) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != UpdateClientState::ready || staged_.empty()) return false;
        applyRequested_.store(true);
    }
    if (wake_) wake_();
    return true;
}

void UpdateClient::tick() {
    if (!updaterAllowed()) return;
    // The exchange reads and clears the flag in one step, so two requests before a tick lead to
    // one apply. The tick ends after it, and a waiting check request stays set for the next tick.
    if (applyRequested_.exchange(false)) {
        if (work_.doApply) work_.doApply(*this, true);
        return;
    }
    const bool requested = checkRequested_.exchange(false);
    if (!requested && !periodicChecksEnabled_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == UpdateClientState::applying) return;
    }
    // Unsigned: the 32-bit counter may wrap between two checks.
    if (!requested && static_cast<juce::uint32>(clock_.millisecondCounter() - lastCheckCounterMs_) <
                          updateCheckIntervalMs(consecutiveFailures_)) {
        // Example of the wrap: a last check at 4294967000 and a counter of 704 differ by 1000 ms,
        // which is below every interval, so the tick ends here.
        return;
    }
    if (work_.runCheck) work_.runCheck(*this, requested);
    afterCheck();
}

// The exchange stands first in the condition, so the recheck flag is cleared even when no version
// is held back. There is no wake; the new check waits for the next tick.
void UpdateClient::afterCheck() {
    // A recheck asked for while a check ran offers a held-back version again; otherwise it is
    // dropped.
    if (recheckRequested_.exchange(false) && suppressedFailedVersion_) checkRequested_.store(true);
}

void UpdateClient::runStartupPass() {
    if (!updaterAllowed()) return;
    // The outcome pass has to come before the check, because it can arm the driver stage that the
    // check reads. The check after it ignores both the interval and periodicChecksEnabled_.
    if (work_.runOutcomePass) work_.runOutcomePass(*this);
    const bool requested = checkRequested_.exchange(false);
    if (work_.runCheck) work_.runCheck(*this, requested);
    afterCheck();
}

void UpdateClient::setState(UpdateClientState state, const juce::String& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
    error_ = error;
    emitStatusLocked();
}

// `change` runs with the mutex held and must not call getStatus, setState or a request method,
// which would lock it a second time. The references in `Locked` must not be kept after it returns.
void UpdateClient::withLocked(const std::function<void(Locked&)>& change, bool emit) {
    std::lock_guard<std::mutex> lock(mutex_);
    Locked locked{state_, error_, staged_, lastResult_, lastCheckedMs_, lastApply_, lastApplyUserStarted_};
    change(locked);
    if (emit) emitStatusLocked();
}

bool UpdateClient::handOffStagedDriverAtQuit() {
    if (!updaterAllowed() || !work_.handOffStagedDriverAtQuit) return false;
    return work_.handOffStagedDriverAtQuit(*this);
}

void UpdateClient::emitStatusLocked() {
    if (!onStatus) return;
    juce::var status;
    writeStatusJson(status);
    // The posted call carries its own copies of the listener and the text and touches no member.
    // Once the client is destroyed, the weak pointer no longer locks and the call does nothing.
    auto call = [listener = onStatus, text = kova::json::toString(status), alive = std::weak_ptr<int>(lifetime_)] {
        if (alive.lock()) listener(text);
    };
    if (postToMessageThread) {
        postToMessageThread(std::move(call));
    } else {
        juce::MessageManager::callAsync(std::move(call));
    }
}
