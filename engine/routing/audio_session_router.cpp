/*
 * Queues route requests per cable and lets one worker thread apply them to the audio policy, the
 * route table and its files. Callers change only the queue and the clear journal, then signal
 * `wake`; the worker takes the whole queue, works without the state mutex and publishes a snapshot
 * for readers. A clear is journalled before it is queued, and its line is removed only after the
 * manifest holds the result, so an interrupted clear is picked up at the next start. Generation
 * numbers tell a finished clear from a newer one for the same cable.
 */
#include "engine/routing/audio_session_router.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/driver/endpoint_discovery.h"
#include "engine/ipc/device_handlers/route_request.h"
#include "engine/process/engine_log.h"
#include "engine/process/persistence/stale_temporaries.h"
#include "engine/routing/route_duck.h"
#include "engine/routing/route_table.h"
#include "engine/routing/routing_files.h"
#include "kova/platform/processes/memory.h"
#include "kova/platform/com.h"

namespace kova {

namespace p = kova::platform;

struct SessionRouter::State {
    // The table keeps a pointer to `abandoned`, so both must live in the same State for as long as
    // the worker runs.
    explicit State(const RouterTiming& t) : timing(t) { table.halted = &abandoned; }

    const RouterTiming timing;

    // Guarded by `mutex`, signalled through `wake`.
    std::mutex mutex;
    std::condition_variable wake;
    // Holds the latest list per cable: a second request before the pass replaces the first, and an
    // empty list means clear.
    std::map<std::uint32_t, std::vector<std::string>> desired;
    bool workPending = false;
    bool stopRequested = false;
    bool ready = false;
    bool failed = false;
    bool exited = false;  // the worker thread is about to return
    // Goes up by one with each accepted request and is not reset by stop.
    std::uint64_t generation = 0;
    // Cable to the generation of its newest queued clear.
    std::unordered_map<std::uint32_t, std::uint64_t> clearRequested;
    RouteDuckHook duckHook;

    // Guarded by `journalMutex`, which is taken before `mutex` where both are held.
    std::mutex journalMutex;
    std::set<std::uint32_t> pendingClears;
    // True after the journal could not be read. While it is set, the worker does not rewrite the
    // file, and the next clear saves it even if its cable is already listed.
    bool journalDirty = false;

    mutable std::mutex snapshotMutex;
    std::vector<RouteSnapshotEntry> snapshot;

    // Touched only by start and stop, which the engine does not call concurrently.
    std::thread worker;
    std::atomic<bool> started{false};
    std::atomic<bool> supported{false};
    std::atomic<bool> routesReady{false};
    // Set by stop when it gives the worker up: from then on the worker writes no file,
    // makes no policy call and calls no hook, so that it cannot undo what a newer worker did.
    std::atomic<bool> abandoned{false};

    // Worker only.
    RouteTableState table;
};

namespace {

using State = SessionRouter::State;
using Clock = std::chrono::steady_clock;

void publishRouteSnapshot(State& s) {
    // The last snapshot stays in place here, but routesReady reports that it is not current.
    if (s.table.manifestUnavailable && !s.table.manifestDamaged) {
        s.routesReady.store(false);
        return;
    }
    std::vector<RouteSnapshotEntry> entries;
    entries.reserve(s.table.table.size());
    for (const auto& [id, entry] : s.table.table) {
        // A route waiting to be reverted is already gone from the caller's point of view.
        if (entry.revertPending) continue;
        entries.push_back({entry.cable, id, entry.displayName, entry.honored, entry.running});
    }
    {
        std::lock_guard<std::mutex> lock(s.snapshotMutex);
        // The list is built before the lock is taken, so readers wait only for this move.
        s.snapshot = std::move(entries);
    }
    s.routesReady.store(true);
}

// The cables of the journal marked revert-pending in the table; empty when there are none.
std::vector<std::uint32_t> recoverPendingClears(State& s) {
    std::vector<std::uint32_t> cables;
    {
        std::lock_guard<std::mutex> lock(s.journalMutex);
        cables.assign(s.pendingClears.begin(), s.pendingClears.end());
    }
    if (cables.empty()) return cables;
    const std::unordered_set<std::uint32_t> wanted(cables.begin(), cables.end());
    std::size_t marked = 0;
    for (auto& [id, entry] : s.table.table) {
        // Cables without a matching route are still returned, so that their journal lines can be
        // retired too.
        if (!wanted.contains(entry.cable) || entry.revertPending) continue;
        entry.revertPending = true;
        entry.pending = false;
        ++marked;
    }
    logNarrow("[router] recovered %zu pending cable clear(s); %zu route(s) marked revert-pending\n", cables.size(),
              marked);
    return cables;
}

// Journal lines of cables whose clear reached the manifest, unless a newer clear is queued.
// The journal's lock is held from the look at the requests to the save: a clear accepted
// meanwhile (its line written, its generation not yet noted) keeps its line.
void retireClears(State& s, const std::vector<std::uint32_t>& cables, std::uint64_t limit) {
    std::lock_guard<std::mutex> journal(s.journalMutex);
    std::vector<std::uint32_t> done;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (const std::uint32_t cable : cables) {
            const auto found = s.clearRequested.find(cable);
            if (found != s.clearRequested.end()) {
                // With a limit of 5, a clear noted as generation 6 arrived after the pass took its
                // work, so its line stays for the next pass.
                if (found->second > limit) continue;
                s.clearRequested.erase(found);
            }
            done.push_back(cable);
        }
    }
    if (done.empty() || s.abandoned.load()) return;
    if (s.journalDirty || s.pendingClears.empty()) return;
    bool erased = false;
    // The erase stands first in the condition so that it runs for each cable, even after an
    // earlier one succeeded.
    for (const std::uint32_t cable : done) erased = s.pendingClears.erase(cable) != 0 || erased;
    if (erased && !savePendingClears(s.pendingClears))
        logNarrow("[router] could not update the clear-tombstone journal \xE2\x80\x94 a completed clear may be "
                  "re-recovered (harmlessly) on the next start\n");
}

void loadJournal(State& s) {
    std::set<std::uint32_t> read;
    const RoutingFileStatus status = loadPendingClears(read);
    std::lock_guard<std::mutex> lock(s.journalMutex);
    if (status == RoutingFileStatus::Unreadable) {
        s.journalDirty = true;
        logNarrow("[router] clear-tombstone journal unreadable \xE2\x80\x94 pending clears not recovered\n");
        return;
    }
    // Merged rather than assigned: start may already have returned, and a clear accepted since
    // then must not be lost from the set.
    s.pendingClears.insert(read.begin(), read.end());
}

// One pass over the requests taken from the queue; `lock` is released while it runs and
// held again when it returns.
void runRequestPass(State& s, std::unique_lock<std::mutex>& lock) {
    std::map<std::uint32_t, std::vector<std::string>> pass = std::move(s.desired);
    // A moved-from map has no guaranteed content, so it is emptied explicitly.
    s.desired.clear();
    s.workPending = false;
    // Requests accepted after this point get a higher number and belong to a later pass.
    const std::uint64_t passGeneration = s.generation;
    const RouteDuckHook hook = s.duckHook;
    lock.unlock();

    const EndpointList endpoints = endpoint_control::discoverEndpoints();
    const SessionIndex index = buildSessionIndex(endpoints);
    // Collected over all cables of the pass first, so that each applyCableRoutes call also knows
    // what the other cables ask for.
    std::unordered_set<std::string> allRequested;
    for (const auto& [cable, ids] : pass)
        for (const std::string& id : ids)
            if (!id.empty()) allRequested.insert(id);

    DuckContext duck;
    if (hook) {
        // The flag is checked at each call, not once per pass, because stop can give the worker up
        // halfway through.
        duck.hook = [&s, hook](std::uint32_t cable, bool ducked) {
            if (!s.abandoned.load()) hook(cable, ducked);
        };
    }
    duck.timing = realDuckTiming();
    duckCables(duck, pass, s.table.table, endpoints);

    std::vector<std::uint32_t> saved;
    // Only cables for which applyCableRoutes returned true may lose their journal line; the others
    // keep it for recovery.
    for (const auto& [cable, ids] : pass)
        if (applyCableRoutes(s.table, cable, ids, allRequested, endpoints, index)) saved.push_back(cable);
    // Published before the ducks finish, so readers see the new routes without waiting for the
    // volume to return.
    publishRouteSnapshot(s);
    retireClears(s, saved, passGeneration);

    bool stopNoted = false;
    {
        std::lock_guard<std::mutex> noted(s.mutex);
        stopNoted = s.stopRequested;
    }
    s.wake.notify_all();
    finishDucks(duck, stopNoted);
    lock.lock();
}

void workerLoop(State& s) {
    std::unique_lock<std::mutex> lock(s.mutex);
    const auto woken = [&s] { return s.stopRequested || s.workPending; };
    while (true) {
        // With routes in the table, or a manifest that could not be loaded, the worker wakes on a
        // timer to reconcile. Otherwise it sleeps until signalled.
        if (!s.table.table.empty() || s.table.manifestUnavailable) {
            s.wake.wait_for(lock, std::chrono::milliseconds(s.timing.idleReconcileMs), woken);
        } else {
            s.wake.wait(lock, woken);
        }
        if (!s.workPending) {
            // Stop is looked at only when no work is pending, so requests already accepted get one
            // last pass before the thread ends.
            if (s.stopRequested) break;
            lock.unlock();
            reconcileRoutes(s.table);
            publishRouteSnapshot(s);
            lock.lock();
            continue;
        }
        if (!s.stopRequested) {
            // The window is fixed from the first wake-up and new requests do not extend it. With
            // 75 ms, requests at 0, 30 and 60 ms share a pass, and one at 80 ms waits for the
            // next. A stop cuts the window short.
            const Clock::time_point until = Clock::now() + std::chrono::milliseconds(s.timing.coalesceMs);
            s.wake.wait_until(lock, until, [&s] { return s.stopRequested; });
        }
        runRequestPass(s, lock);
    }
}

// Releases the policy access and COM on every way out of the worker.
struct WorkerResources {
    State& s;
    bool comInitialized = false;
    ~WorkerResources() {
        // The interface must be released while COM is still initialised on this thread.
        releaseAudioPolicyAccess(s.table.access);
        if (comInitialized) p::CoUninitialize();
    }
};

void workerMain(State& s) {
    WorkerResources resources{s};
    // Only a successful call may be balanced by CoUninitialize, so the result is kept.
    resources.comInitialized =
        p::SUCCEEDED(p::CoInitializeEx(nullptr, p::COINIT_APARTMENTTHREADED | p::COINIT_DISABLE_OLE1DDE));
    s.supported.store(activateAudioPolicyConfig(s.table.access));
    // Set for each new worker, because the release at the end of the previous one cleared the
    // pointer.
    s.table.access.halted = &s.abandoned;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Ready means that activation was tried, not that it succeeded or that the files are
        // loaded; routesReady reports the routes.
        s.ready = true;
    }
    s.wake.notify_all();

    // Before the first write: what an earlier run's killed writes left beside the files.
    removeStaleRouterTemporaries(runStartTime());
    loadRoutingManifestAtStart(s.table);
    loadJournal(s);
    const std::vector<std::uint32_t> recovered = recoverPendingClears(s);
    reconcileRoutes(s.table);
    // The manifest is saved before the journal lines go. Queued clears are numbered from 1, so the
    // limit 0 keeps the line of any clear requested since start returned.
    if (!recovered.empty() && saveRoutingManifest(s.table)) retireClears(s, recovered, 0);
    publishRouteSnapshot(s);
    workerLoop(s);
}

void workerEntry(State* s) {
    // An exception leaving a thread function would end the whole process. By the time the handler
    // runs, the worker's policy access and COM are already released.
    try {
        workerMain(*s);
    } catch (...) {
        s->supported.store(false);
        s->routesReady.store(false);
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->failed = true;
            // Sets `ready` as well as `failed`, so a waiting start wakes at once instead of using
            // up its time.
            s->ready = true;
            s->stopRequested = true;
        }
        s->started.store(false);
        s->wake.notify_all();
        logNarrow("[router] worker failed; routing disabled without terminating audio\n");
    }
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->exited = true;
    }
    s->wake.notify_all();
}

}  // namespace

SessionRouter::SessionRouter() : SessionRouter(RouterTiming{}) {}

SessionRouter::SessionRouter(const RouterTiming& timing) : timing_(timing), state_(new State(timing)) {}

SessionRouter::~SessionRouter() {
    stop();
    destroyState();
}

bool SessionRouter::start() {
    if (state_ == nullptr) state_ = new State(timing_);
    State* s = state_;
    if (s->started.exchange(true)) return true;
    // A worker that failed by itself has cleared `started` but still needs joining, and assigning
    // to a joinable thread object would end the process.
    if (s->worker.joinable()) s->worker.join();
    s->routesReady.store(false);
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->stopRequested = false;
        s->ready = false;
        s->failed = false;
        s->exited = false;
    }
    try {
        s->worker = std::thread(workerEntry, s);
    } catch (...) {
        s->started.store(false);
        s->routesReady.store(false);
        return false;
    }
    bool failed = false;
    {
        std::unique_lock<std::mutex> lock(s->mutex);
        // A timeout is not treated as failure: `failed` is still false, and start returns true
        // while the worker goes on activating.
        s->wake.wait_for(lock, std::chrono::milliseconds(s->timing.startWaitMs), [s] { return s->ready; });
        failed = s->failed;
    }
    if (failed) {
        s->worker.join();
        s->started.store(false);
        return false;
    }
    return true;
}

void SessionRouter::stop() {
    State* s = state_;
    if (s == nullptr) return;
    const bool wasStarted = s->started.exchange(false);
    // A failed worker has cleared `started` but may still be joinable, so both are checked.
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
            // std::thread::join has no time limit, so the wait is for `exited`, which the worker
            // sets just before it returns.
            ended = s->wake.wait_for(lock, std::chrono::milliseconds(s->timing.stopWaitMs), [s] { return s->exited; });
        }
        if (!ended) {
            // The replacement is allocated first: without it the router would have no state to go
            // on with, so the code falls back to an unlimited join.
            State* fresh = new (std::nothrow) State(timing_);
            if (fresh != nullptr) {
                s->abandoned.store(true);
                logNarrow("[router] stop(): worker stuck in an audiosrv call \xE2\x80\x94 abandoning it (router state "
                          "intentionally leaked)\n");
                s->worker.detach();
                {
                    // The engine's hook goes with the router, not with the abandoned worker.
                    std::lock_guard<std::mutex> lock(s->mutex);
                    fresh->duckHook = s->duckHook;
                }
                p::KeepAbandoned(s);
                state_ = fresh;
                return;
            }
            logNarrow("[router] stop(): no memory for abandoned-worker state; waiting for audiosrv call to return\n");
        }
        s->worker.join();
    }
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        // Requests the worker did not take are dropped, but pendingClears is kept, so the next
        // start recovers a dropped clear.
        s->desired.clear();
        s->workPending = false;
        s->ready = false;
        s->failed = false;
        s->clearRequested.clear();
    }
    s->routesReady.store(false);
}

void SessionRouter::destroyState() {
    // Needs a stopped worker: destroying a joinable std::thread ends the process.
    delete state_;
    state_ = nullptr;
}

void SessionRouter::setRouteDuckHook(RouteDuckHook hook) {
    if (state_ == nullptr) return;
    RouteDuckHook previous;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // A pass already running holds its own copy, so the previous hook may still be called
        // until that pass ends.
        previous = std::exchange(state_->duckHook, std::move(hook));
    }
    // `previous` is destroyed here, outside the lock.
}

bool SessionRouter::setRoutes(std::uint32_t cable, const std::vector<std::string>& appIds) {
    State* s = state_;
    std::vector<std::string> normalized;
    if (s == nullptr || !normalizeRouteRequest(cable, appIds, normalized, nullptr)) return false;
    // An empty list is a clear, which goes on the clear journal first.
    if (normalized.empty()) return clearRoutes(cable);
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        // Accepted even without a worker; the request then waits in the queue for start.
        s->desired[cable] = std::move(normalized);
        s->workPending = true;
        ++s->generation;
    }
    s->wake.notify_all();
    return true;
}

bool SessionRouter::clearRoutes(std::uint32_t cable) {
    State* s = state_;
    std::vector<std::string> normalized;
    if (s == nullptr || !normalizeRouteRequest(cable, {}, normalized, nullptr)) return false;
    {
        std::lock_guard<std::mutex> lock(s->journalMutex);
        // A cable already in a readable journal needs no second write and is only queued again.
        if (s->journalDirty || !s->pendingClears.contains(cable)) {
            const bool added = s->pendingClears.insert(cable).second;
            if (!savePendingClears(s->pendingClears)) {
                // Takes back only what this call added; a line from an earlier clear must survive
                // the failed save.
                if (added) s->pendingClears.erase(cable);
                return false;
            }
            s->journalDirty = false;
        }
        // Noted before the journal's lock goes, so that no pass retires the line first.
        std::lock_guard<std::mutex> queue(s->mutex);
        s->desired[cable] = {};
        s->workPending = true;
        s->clearRequested[cable] = ++s->generation;
    }
    s->wake.notify_all();
    return true;
}

bool SessionRouter::isSupported() const { return state_ != nullptr && state_->supported.load(); }

bool SessionRouter::routesReady() const { return state_ != nullptr && state_->routesReady.load(); }

std::vector<RouteSnapshotEntry> SessionRouter::copyRouteSnapshot() const {
    if (state_ == nullptr) return {};
    std::lock_guard<std::mutex> lock(state_->snapshotMutex);
    return state_->snapshot;
}

}  // namespace kova
