/*
 * Keeps the default-endpoint policy and runs the lifecycle of the worker thread that enforces it.
 * start() loads the policy, creates the events and waits for the worker to report ready;
 * setPolicy() saves a change to disk, updates memory and wakes the worker. lifecycleLock guards
 * the thread and event handles, applyLock serialises policy loads and changes, and stateLock
 * covers the fields that status() copies. Where they nest, they are taken in that order.
 */
#include "engine/driver/default_endpoint_enforcer.h"

#include <system_error>

#include "engine/driver/default_endpoint_state.h"
#include "kova/platform/clock.h"
#include "kova/platform/sync/sync.h"

namespace kova::default_endpoint {
namespace p = kova::platform;

namespace {

constexpr p::DWORD kStartupWaitMs = 2000;

std::atomic<bool> gFailNextThread{false};

bool fail(std::string* error, const char* text) {
    if (error) *error = text;
    return false;
}

// Nulling the handle makes a second close harmless and lets start() tell leftovers from a clean
// state.
void closeHandle(p::HANDLE& handle) {
    if (handle != nullptr) p::CloseHandle(handle);
    handle = nullptr;
}

void closeEvents(Enforcer::State& s) {
    closeHandle(s.stopEvent);
    closeHandle(s.wakeEvent);
    closeHandle(s.readyEvent);
}

// Ends the worker and drops its handles; false (handles kept) when the wait failed.
// Needs lifecycleLock.
bool stopWorker(Enforcer::State& s) {
    s.running.store(false);
    s.started.store(false);
    if (s.stopEvent != nullptr) p::SetEvent(s.stopEvent);
    // This waits for the worker's final signal, so the events are closed only once it has stopped
    // using them.
    if (s.thread != nullptr && p::WaitForSingleObject(s.thread, p::INFINITE) != p::WAIT_OBJECT_0) return false;
    if (s.worker.joinable()) s.worker.join();
    closeHandle(s.thread);
    closeEvents(s);
    return true;
}

// The thread handle is an event the worker signals as its last step.
bool startWorkerThread(Enforcer::State& s) {
    // The exchange clears the flag, so one request fails exactly one start.
    if (gFailNextThread.exchange(false)) return false;
    p::HANDLE done = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
    if (done == nullptr) return false;
    try {
        // done is captured by value because the worker may finish before s.thread is assigned
        // below.
        s.worker = std::thread([&s, done] {
            runEnforcerWorker(s);
            p::SetEvent(done);
        });
    } catch (const std::system_error&) {
        p::CloseHandle(done);
        return false;
    }
    s.thread = done;
    return true;
}

EnforcementStatus initialStatus(std::int32_t cable) {
    return EnforcementStatus{cable, cable != -1 ? EnforcementState::Pending : EnforcementState::Disabled, {},
                             p::GetTickCount64()};
}

void loadPolicy(Enforcer::State& s) {
    // The file is read under applyLock alone, so status() is not held up by the disk.
    std::lock_guard apply(s.applyLock);
    DefaultEndpointPolicy loaded;
    std::string text;
    const PolicyReadStatus result = loadPolicyGenerations(s.policyPath, loaded, &text);
    std::lock_guard lock(s.stateLock);
    // Any result but Ok falls back to the default policy, but only Invalid and IoError leave an
    // error text.
    s.policy = result == PolicyReadStatus::Ok ? loaded : DefaultEndpointPolicy{};
    if (result == PolicyReadStatus::Invalid || result == PolicyReadStatus::IoError) {
        s.storageError = text.empty() ? "default-endpoint policy is invalid" : text;
    } else {
        s.storageError.clear();
    }
    s.render = initialStatus(s.policy.renderCable);
    s.capture = initialStatus(s.policy.captureCable);
}

}  // namespace

Enforcer::Enforcer(std::u16string policyPath) : state_(new State()) {
    state_->policyPath = policyPath.empty() ? defaultPolicyFilePath() : std::move(policyPath);
}

Enforcer::~Enforcer() { destroyEnforcerState(*this); }

bool Enforcer::start(std::string* error) {
    if (error) error->clear();
    if (state_ == nullptr) return fail(error, "default-endpoint enforcer is unavailable");
    State& s = *state_;
    std::lock_guard life(s.lifecycleLock);
    // A zero timeout only polls: WAIT_TIMEOUT means the worker has not signalled its end, so a
    // repeated start() changes nothing.
    if (s.running.load() && s.thread != nullptr && p::WaitForSingleObject(s.thread, 0) == p::WAIT_TIMEOUT) {
        return true;
    }
    const bool leftOver = s.thread != nullptr || s.stopEvent != nullptr || s.wakeEvent != nullptr ||
                          s.readyEvent != nullptr;
    if (leftOver && !stopWorker(s)) return fail(error, "could not reap previous default-endpoint worker generation");
    if (s.policyPath.empty()) return fail(error, "default-endpoint policy path is unavailable");
    loadPolicy(s);
    s.stopEvent = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
    s.wakeEvent = p::CreateEventW(nullptr, p::FALSE, p::FALSE, nullptr);
    s.readyEvent = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
    if (s.stopEvent == nullptr || s.wakeEvent == nullptr || s.readyEvent == nullptr) {
        closeEvents(s);
        return fail(error, "could not create default-endpoint worker events");
    }
    // Set before the thread exists, so these stores cannot overwrite what the worker sets.
    s.running.store(true);
    s.started.store(false);
    if (!startWorkerThread(s)) {
        s.running.store(false);
        closeEvents(s);
        return fail(error, "could not create default-endpoint worker thread");
    }
    // Waiting on the thread handle too lets an early worker exit end the wait at once instead of
    // after 2000 ms.
    const p::HANDLE waits[2] = {s.readyEvent, s.thread};
    const p::DWORD result = p::WaitForMultipleObjects(2, waits, p::FALSE, kStartupWaitMs);
    if (result == p::WAIT_OBJECT_0 && s.started.load()) return true;
    // The worker must be gone before the events it uses are closed, so this wait has no limit.
    p::SetEvent(s.stopEvent);
    p::WaitForSingleObject(s.thread, p::INFINITE);
    if (s.worker.joinable()) s.worker.join();
    closeHandle(s.thread);
    closeEvents(s);
    s.running.store(false);
    return fail(error, result == p::WAIT_TIMEOUT ? "default-endpoint worker startup timed out"
                                                 : "default-endpoint worker failed during startup");
}

void Enforcer::stop() noexcept {
    if (state_ == nullptr) return;
    try {
        std::lock_guard life(state_->lifecycleLock);
        stopWorker(*state_);
    } catch (...) {
    }
}

// Direction 1 is capture and any other value means render; cable -1 disables that direction. A
// failed comparison also returns true: with cable 3 set and 2 expected, nothing is written and the
// worker is not woken.
bool Enforcer::setPolicy(std::uint32_t direction, std::int32_t cable, bool compareExpected,
                         std::int32_t expectedCable, std::string* error) {
    if (error) error->clear();
    if (cable < -1 || cable > 9) return fail(error, "policy cable is outside -1..9");
    if (state_ == nullptr) return fail(error, "default-endpoint enforcer is unavailable");
    State& s = *state_;
    if (s.policyPath.empty()) return fail(error, "default-endpoint policy path is unavailable");
    const bool capture = direction == 1;
    {
        std::lock_guard apply(s.applyLock);
        std::unique_lock lock(s.stateLock);
        const std::int32_t current = capture ? s.policy.captureCable : s.policy.renderCable;
        if (compareExpected && current != expectedCable) return true;
        // An unchanged cable is still written after a storage error, which replaces the bad file
        // and clears the error.
        if (current != cable || !s.storageError.empty()) {
            DefaultEndpointPolicy fresh = s.policy;
            (capture ? fresh.captureCable : fresh.renderCable) = cable;
            // stateLock is released during the file write so status() stays responsive, while
            // applyLock keeps other policy changes out and fresh up to date. If the write fails,
            // the policy in memory stays as it was.
            lock.unlock();
            if (!writePolicyFile(s.policyPath, fresh, error)) return false;
            lock.lock();
            s.policy = fresh;
            s.storageError.clear();
            EnforcementStatus& status = capture ? s.capture : s.render;
            status = cable != -1 ? EnforcementStatus{cable, EnforcementState::Pending,
                                                     "policy saved; enforcement pending", p::GetTickCount64()}
                                 : EnforcementStatus{-1, EnforcementState::Disabled, {}, p::GetTickCount64()};
        }
    }
    // Called after both locks are released: wake() takes lifecycleLock, which start() holds while
    // taking applyLock, so calling it earlier could deadlock.
    wake();
    return true;
}

void Enforcer::wake() noexcept {
    if (state_ == nullptr) return;
    try {
        // The lock keeps the event from being closed between the null check and SetEvent.
        std::lock_guard life(state_->lifecycleLock);
        if (state_->wakeEvent != nullptr) p::SetEvent(state_->wakeEvent);
    } catch (...) {
    }
}

EnforcementSnapshot Enforcer::status() const {
    EnforcementSnapshot snapshot;
    if (state_ == nullptr) return snapshot;
    std::lock_guard lock(state_->stateLock);
    snapshot.renderCable = state_->policy.renderCable;
    snapshot.captureCable = state_->policy.captureCable;
    snapshot.render = state_->render;
    snapshot.capture = state_->capture;
    snapshot.running = state_->running.load();
    snapshot.storageError = state_->storageError;
    return snapshot;
}

std::uint64_t Enforcer::passCountForTesting() const { return state_ != nullptr ? state_->passes.load() : 0; }

void destroyEnforcerState(Enforcer& enforcer) {
    if (enforcer.state_ == nullptr) return;
    enforcer.stop();
    Enforcer::State* state = enforcer.state_;
    enforcer.state_ = nullptr;
    // stop() leaves the thread handle set only when its wait failed.
    if (state->thread != nullptr) {
        // The worker could not be waited for: it may still use the state, so it is left to it.
        state->worker.detach();
        return;
    }
    delete state;
}

void failNextWorkerThreadForTesting() { gFailNextThread.store(true); }

}  // namespace kova::default_endpoint
