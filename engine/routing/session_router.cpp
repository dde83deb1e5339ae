/*
 * Keeps one worker thread that serves queued calls, duck requests and route requests, and hands
 * callers' wishes to it through a shared State. Callers change the State under its mutex and
 * signal wake; the worker answers on the same condition variable through ready, ducksDone and
 * exited, which start, duckForTesting and stop wait for. The State lives on the heap and the
 * worker holds a plain pointer to it, so stop can detach a worker that does not end, leave it its
 * State and continue with a new one. Calls and hooks run with the mutex released.
 */
#include "engine/routing/session_router.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "engine/process/engine_log.h"
#include "kova/platform/clock.h"

namespace kova {

struct SessionRouter::State {
    // Guarded by `mutex`, signalled through `wake`.
    std::mutex mutex;
    // Callers and the worker wait on this same variable for different conditions, so signals use
    // notify_all; notify_one could wake a waiter whose condition is still false and lose the
    // signal.
    std::condition_variable wake;
    std::map<std::uint32_t, std::vector<std::string>> desired;
    bool workPending = false;
    bool stopRequested = false;
    bool ready = false;
    bool exited = false;
    std::uint64_t generation = 0;
    std::deque<std::pair<std::uint32_t, bool>> duckRequests;
    std::uint64_t ducksQueued = 0;
    std::uint64_t ducksDone = 0;
    std::deque<std::function<void()>> stalls;
    // Read by the worker without a lock, so it has to be set before start creates the thread.
    std::uint32_t readyDelayMs = 0;

    // The hook has a recursive mutex of its own, so a hook may replace itself.
    std::recursive_mutex hookMutex;
    RouteDuckHook duckHook;

    mutable std::mutex snapshotMutex;
    std::vector<RouteSnapshotEntry> snapshot;

    // Touched only by start and stop, which the engine does not call concurrently.
    std::thread worker;
    std::atomic<bool> started{false};
    std::atomic<bool> supported{false};
    std::atomic<bool> routesReady{false};
    std::atomic<bool> refuseChanges{false};
};

namespace {

struct AbandonedStates {
    std::mutex mutex;
    std::vector<SessionRouter::State*> states;  // never freed: their workers may still run
};

AbandonedStates& abandoned() {
    static auto* instance = new AbandonedStates;
    return *instance;
}

void workerMain(SessionRouter::State* s) {
    if (s->readyDelayMs != 0) platform::Sleep(s->readyDelayMs);
    // Nothing to activate: this world has no per-application policy.
    s->supported.store(false);
    // Routes are ready before start() returns, so a snapshot set after it is not cleared here.
    {
        std::lock_guard<std::mutex> lock(s->snapshotMutex);
        s->snapshot.clear();
    }
    s->routesReady.store(true);
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->ready = true;
    }
    s->wake.notify_all();

    std::unique_lock<std::mutex> lock(s->mutex);
    while (true) {
        s->wake.wait(lock, [s] {
            return s->stopRequested || s->workPending || !s->duckRequests.empty() || !s->stalls.empty();
        });
        // Stalls come before the stop test, so a queued call runs even after stop was requested
        // and stop has to wait for it. With the mutex released, stop can still set its flag and
        // time its wait.
        if (!s->stalls.empty()) {
            std::function<void()> call = std::move(s->stalls.front());
            s->stalls.pop_front();
            lock.unlock();
            call();
            lock.lock();
            continue;
        }
        if (s->stopRequested) break;
        if (!s->duckRequests.empty()) {
            std::deque<std::pair<std::uint32_t, bool>> requests;
            // Taking the whole batch lets the hooks run without the mutex, so a hook may call
            // setRoutes; requests arriving meanwhile go into the emptied queue and are served in a
            // later round.
            requests.swap(s->duckRequests);
            lock.unlock();
            for (const auto& [cable, duck] : requests) {
                std::lock_guard<std::recursive_mutex> hookLock(s->hookMutex);
                // A copy, so that a hook that replaces itself is not destroyed while it runs.
                const RouteDuckHook hook = s->duckHook;
                if (hook) hook(cable, duck);
            }
            lock.lock();
            // Counted only after the hooks have returned: with tickets 1 and 2 in the batch
            // ducksDone goes from 0 to 2, which releases both callers at once.
            s->ducksDone += requests.size();
            s->wake.notify_all();
            continue;
        }
        // Requests are taken but cannot be applied without a policy.
        s->desired.clear();
        s->workPending = false;
    }
    s->exited = true;
    s->wake.notify_all();
}

bool validCable(std::uint32_t cable) { return cable < 10; }

}  // namespace

SessionRouter::SessionRouter() : state_(new State) {}

SessionRouter::~SessionRouter() {
    stop();
    destroyState();
}

bool SessionRouter::start() {
    if (state_ == nullptr) state_ = new State;
    State* s = state_;
    if (s->started.exchange(true)) return true;
    if (s->worker.joinable()) s->worker.join();
    s->routesReady.store(false);
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->stopRequested = false;
        s->ready = false;
        s->exited = false;
    }
    try {
        s->worker = std::thread(workerMain, s);
    } catch (...) {
        s->started.store(false);
        return false;
    }
    bool ready = false;
    {
        std::unique_lock<std::mutex> lock(s->mutex);
        ready = s->wake.wait_for(lock, std::chrono::seconds(2), [s] { return s->ready; });
    }
    // A worker whose ready report is delayed by 3000 ms misses the 2 s wait, then sees the stop
    // request and ends within stop's 5 s. stop takes the mutex itself, so it is called after the
    // lock above is gone.
    if (!ready) stop();
    return ready;
}

void SessionRouter::stop() {
    State* s = state_;
    if (s == nullptr) return;
    const bool wasStarted = s->started.exchange(false);
    if (!wasStarted && !s->worker.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->stopRequested = true;
    }
    s->wake.notify_all();
    if (s->worker.joinable()) {
        bool ended = false;
        {
            std::unique_lock<std::mutex> lock(s->mutex);
            ended = s->wake.wait_for(lock, std::chrono::milliseconds(5000), [s] { return s->exited; });
        }
        if (!ended) {
            // Allocated before the detach: if it fails, the old State is still the router's own
            // and the code falls through to an unlimited join. The replacement starts without the
            // old one's hook, snapshot and queued routes.
            State* fresh = new (std::nothrow) State;
            if (fresh != nullptr) {
                logNarrow("[router] stop(): worker stuck in an audiosrv call \xE2\x80\x94 abandoning it (router state "
                          "intentionally leaked)\n");
                s->worker.detach();
                AbandonedStates& a = abandoned();
                std::lock_guard<std::mutex> lock(a.mutex);
                a.states.push_back(s);
                state_ = fresh;
                return;
            }
            logNarrow("[router] stop(): no memory for abandoned-worker state; waiting for audiosrv call to return\n");
        }
        s->worker.join();
    }
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->desired.clear();
        s->workPending = false;
        s->ready = false;
        s->duckRequests.clear();
        // Dropped requests count as done. With 5 queued and 3 done, leaving the 3 would let the
        // next request, ticket 6, bring the count only to 4 and wait on.
        s->ducksDone = s->ducksQueued;
    }
    s->routesReady.store(false);
}

void SessionRouter::destroyState() {
    delete state_;
    state_ = nullptr;
}

void SessionRouter::setRouteDuckHook(RouteDuckHook hook) {
    if (state_ == nullptr) return;
    // Outlives the lock, so the old hook and whatever it captured are destroyed after this call
    // has released hookMutex. Taking that mutex also waits for a hook running on the worker to
    // return.
    RouteDuckHook previous;
    {
        std::lock_guard<std::recursive_mutex> lock(state_->hookMutex);
        previous = std::exchange(state_->duckHook, std::move(hook));
    }
}

bool SessionRouter::setRoutes(std::uint32_t cable, const std::vector<std::string>& appIds) {
    if (state_ == nullptr || !validCable(cable) || appIds.size() > 256 || state_->refuseChanges.load()) return false;
    std::vector<std::string> unique;
    for (const std::string& id : appIds) {
        // Keeps the first of equal ids in order: a, b, a becomes a, b. The limit of 256 was
        // checked on the list as given, duplicates included.
        if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(id);
    }
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->desired[cable] = std::move(unique);
        state_->workPending = true;
        ++state_->generation;
    }
    state_->wake.notify_all();
    return true;
}

bool SessionRouter::clearRoutes(std::uint32_t cable) { return setRoutes(cable, {}); }

bool SessionRouter::isSupported() const { return state_ != nullptr && state_->supported.load(); }

bool SessionRouter::routesReady() const { return state_ != nullptr && state_->routesReady.load(); }

std::vector<RouteSnapshotEntry> SessionRouter::copyRouteSnapshot() const {
    if (state_ == nullptr) return {};
    std::lock_guard<std::mutex> lock(state_->snapshotMutex);
    return state_->snapshot;
}

bool SessionRouter::duckForTesting(std::uint32_t cable, bool duck) {
    State* s = state_;
    if (s == nullptr || !s->started.load()) return false;
    std::unique_lock<std::mutex> lock(s->mutex);
    if (s->exited || s->stopRequested) return false;
    s->duckRequests.emplace_back(cable, duck);
    const std::uint64_t ticket = ++s->ducksQueued;
    s->wake.notify_all();
    // Not to be called from the hook: only the worker raises ducksDone while it runs, and it would
    // be waiting for itself. exited releases the caller when the worker ends without serving the
    // request.
    s->wake.wait(lock, [s, ticket] { return s->ducksDone >= ticket || s->exited; });
    return s->ducksDone >= ticket;
}

void SessionRouter::stallWorkerForTesting(std::function<void()> call) {
    if (state_ == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stalls.push_back(std::move(call));
    }
    state_->wake.notify_all();
}

void SessionRouter::delayReadyForTesting(std::uint32_t milliseconds) {
    if (state_ != nullptr) state_->readyDelayMs = milliseconds;
}

void SessionRouter::setSupportedForTesting(bool supported) {
    if (state_ != nullptr) state_->supported.store(supported);
}

void SessionRouter::setRouteSnapshotForTesting(std::vector<RouteSnapshotEntry> entries) {
    if (state_ == nullptr) return;
    std::lock_guard<std::mutex> lock(state_->snapshotMutex);
    state_->snapshot = std::move(entries);
}

void SessionRouter::refuseChangesForTesting(bool refuse) {
    if (state_ != nullptr) state_->refuseChanges.store(refuse);
}

std::size_t SessionRouter::abandonedStatesForTesting() {
    AbandonedStates& a = abandoned();
    std::lock_guard<std::mutex> lock(a.mutex);
    return a.states.size();
}

}  // namespace kova
