// A lane's thread: connection pacing, framing, the exchange of one request and the
// answer posted to the message thread; and the client's making and driving of its lanes.
#include "app/bridge/engine_client/engine_lane.h"

#include <juce_events/juce_events.h>

#include "app/bridge/engine_client/pipe_framing.h"
#include "common/json/json_door.h"

#include <optional>
#include <string>

namespace {

namespace p = kova::platform;

constexpr int kKeepAliveReplyMs = 4000;
// Attempts allowed at the quick pace after an engine launch, while the new process is still on its
// way to opening its pipe.
constexpr int kFastReconnects = 8;
// Shared by all lanes and atomic, since a test may set it while lane threads read it.
std::atomic<juce::uint32> keepAliveIdleMs{25000};

juce::uint32 nowMs() { return juce::Time::getMillisecondCounter(); }

EngineClient::Poster messageThreadPoster() {
    return [](std::function<void()> call) { return juce::MessageManager::callAsync(std::move(call)); };
}

}  // namespace

void EngineClient::Lane::setKeepAliveIdleMsForTesting(juce::uint32 ms) { keepAliveIdleMs.store(ms); }

// The three flags set a lane's character: whether it launches a missing engine, whether it probes
// an idle connection, and whether it answers icon requests from a cache. The thread doesn't run
// until the lane is started.
EngineClient::Lane::Lane(const juce::String& name, bool spawnsEngine, bool keepAlive, bool ownsIconCache, EngineClient::Poster poster)
    : juce::Thread(name),
      spawnsEngine_(spawnsEngine),
      keepAlive_(keepAlive),
      iconCache_(ownsIconCache ? std::make_unique<AppIconCache>(AppIconCache::defaultDirectory()) : nullptr),
      poster_(std::move(poster)) {}

EngineClient::Lane::~Lane() { stop(); }

// Queues a request from any thread. A full queue gives up one entry first: the oldest poll, else
// the oldest read-only request, else simply the oldest. With a write, a read and a poll waiting in
// that order, the poll goes although it came last.
void EngineClient::Lane::submit(EngineClient::PendingRequest request) {
    EngineClient::ReplyCallback evicted;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (queue_.size() >= kQueueLimit) {
            auto victim = std::find_if(queue_.begin(), queue_.end(), [](const auto& r) { return r.poll; });
            if (victim == queue_.end()) victim = std::find_if(queue_.begin(), queue_.end(), [](const auto& r) { return r.readOnly; });
            if (victim == queue_.end()) victim = queue_.begin();
            // Taken out before the erase, which destroys the request and its callback with it.
            evicted = std::move(victim->onReply);
            queue_.erase(victim);
        }
        queue_.push_back(std::move(request));
    }
    // Posted after the lock is released: a poster may run the call at once, and a callback that
    // sends again would need the same mutex. The evicted request never reached the engine, so it
    // is a plain failure without reconciling.
    if (evicted) poster_([evicted = std::move(evicted)] { evicted(false, {}); });
    wake_.signal();
}

void EngineClient::Lane::stop() {
    // The order matters: the exit flag is set before the wake and the close, so a lane roused by
    // either finds it and leaves its loop instead of going back to work.
    signalThreadShouldExit();
    wake_.signal();
    {
        // connect() checks the exit flag and opens under this same lock. Either its open has
        // finished and is closed here, or it comes later, sees the flag and doesn't open.
        std::lock_guard<std::mutex> lock(openMutex_);
        pipe_.close();
    }
    // Until the thread has ended, however long that takes: it still uses this lane.
    waitForThreadToExit(-1);
    // Swapped out so that the requests and whatever their callbacks hold are destroyed after the
    // queue lock is released.
    std::deque<EngineClient::PendingRequest> dropped;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        dropped.swap(queue_);
    }
    pipe_.close();
    // Cleared only once the thread has ended, because a connect() under way could still have set
    // it to true.
    connected_.store(false);
}

void EngineClient::Lane::closePipe() {
    pipe_.close();
    connected_.store(false);
}

// True when the lane has a connection, old or new. False also covers an attempt that the pacing
// refuses, so a false result doesn't mean that the pipe was tried.
bool EngineClient::Lane::connect() {
    if (threadShouldExit()) return false;
    if (connected_.load()) return true;
    const juce::uint32 now = nowMs();
    if (!EngineClient::connectAttemptAllowed(attemptedBefore_, lastAttemptMs_, now, fastReconnectsLeft_)) return false;
    // Recorded before the open, so failed attempts count towards the pacing as well.
    attemptedBefore_ = true;
    lastAttemptMs_ = now;
    if (fastReconnectsLeft_ > 0) --fastReconnectsLeft_;
    bool opened = false;
    {
        std::lock_guard<std::mutex> lock(openMutex_);
        if (threadShouldExit()) return false;
        p::DWORD error = 0;
        opened = pipe_.openExisting(kova::bridge::kEnginePipeName, kova::bridge::kOpenHandshakeMs, error);
    }
    if (!opened) {
        // The launch doesn't make this attempt succeed: it still returns false, and a later
        // connect() finds the engine once its pipe is there.
        if (spawnsEngine_) trySpawnEngine();
        return false;
    }
    connected_.store(true);
    fastReconnectsLeft_ = 0;
    // Both times are the one taken before the open, so they may lie slightly before the moment of
    // connection.
    lastActivityMs_ = connectedAtMs_ = now;
    return true;
}

void EngineClient::Lane::trySpawnEngine() {
    // Only a real launch grants the quick attempts; a start that was held back or paced leaves the
    // count alone.
    if (EngineClient::spawnEngine(spawnBackoff_, spawnCount_, nowMs())) fastReconnectsLeft_ = kFastReconnects;
}

EngineClient::WriteOutcome EngineClient::Lane::writeFrame(const juce::String& json) {
    return kova::bridge::writeFrame(pipe_, json);
}

bool EngineClient::Lane::readReply(juce::String& out, int timeoutMs) { return kova::bridge::readFrame(pipe_, out, timeoutMs); }

// False for a missing frame, for one nested too deep and for one that is no valid reply. serve()
// treats them alike and closes the connection, so a late or broken reply can't be taken for the
// answer to the next request.
bool EngineClient::Lane::readValidReply(juce::String& out, int timeoutMs) {
    if (!readReply(out, timeoutMs)) return false;
    // Depth is checked on its own only so that the log can name the reason; other malformed text
    // is left to isValidReply.
    if (kova::json::readJson(std::string_view(out.toRawUTF8(), out.getNumBytesAsUTF8()), {}).refusal ==
        kova::json::Refusal::Depth) {
        juce::Logger::writeToLog("[EngineClient] " + getThreadName() + ": a reply nested deeper than " +
                                 juce::String(kova::json::kMaxNesting) + " levels; closing the connection");
        return false;
    }
    return EngineClient::isValidReply(out);
}

void EngineClient::Lane::run() {
    while (!threadShouldExit()) {
        std::optional<EngineClient::PendingRequest> request;
        {
            // The lock is held just long enough to take one request. Serving it can last minutes,
            // and submit must not wait for that.
            std::lock_guard<std::mutex> lock(queueMutex_);
            if (!queue_.empty()) {
                request.emplace(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        if (request) {
            serve(*request);
        } else {
            idle();
        }
    }
}

void EngineClient::Lane::idle() {
    // Decided before the sleep, so the wait and the action after it follow the same plan.
    const bool fast = fastReconnectsLeft_ > 0 && !connected_.load();
    // Asleep until a request comes or something of its own is due; nothing else changes while
    // it sleeps (its connection is its own, and a stop wakes it).
    EngineClient::LaneIdleState state;
    const juce::uint32 before = nowMs();
    state.fastReconnect = fast;
    state.connected = connected_.load();
    state.keepAlive = keepAlive_;
    // Unsigned subtraction stays right when the millisecond counter wraps: from 0xFFFFFFF0 to 0x10
    // is 32 ms.
    state.sinceActivityMs = before - lastActivityMs_;
    state.keepAliveIdleMs = keepAliveIdleMs.load();
    state.backoffToReset = spawnBackoff_.spawnedBefore || spawnBackoff_.step > 0;
    state.sinceConnectedMs = before - connectedAtMs_;
    const bool woken = wake_.wait(EngineClient::laneIdleWaitMs(state));
    const juce::uint32 now = nowMs();
    EngineClient::resetSpawnBackoffAfterConnection(spawnBackoff_, connected_.load(), connectedAtMs_, now);
    // connect() keeps its own pacing, so waking early for a request does no harm here; the request
    // is taken on the next turn of the loop.
    if (fast) {
        connect();
        return;
    }
    // A probe goes out only when the sleep ran its full time on a connected keep-alive lane that
    // has been idle long enough. A lane woken for a request returns to the queue instead.
    if (woken || !keepAlive_ || threadShouldExit() || !connected_.load() || now - lastActivityMs_ < keepAliveIdleMs.load()) return;
    const WriteOutcome written = writeFrame(R"({"cmd":"getStatus"})");
    juce::String ignored;
    // The probe's reply has to be read although nobody wants it; left in the pipe, it would be
    // taken for the answer to the next request.
    const bool answered = written == WriteOutcome::Sent && readReply(ignored, kKeepAliveReplyMs);
    lastActivityMs_ = nowMs();
    if (!answered) closePipe();
}

// Takes one request from cache or pipe to its posted answer. It ends in one of three ways:
// answered, failed with the request known not to have been sent, or uncertain, where the engine
// may have acted on it.
void EngineClient::Lane::serve(EngineClient::PendingRequest& request) {
    // A long reply gets two minutes, a medium one 8 s and the rest 4 s; long wins if both are set.
    const int timeoutMs = request.longReply ? 120000 : (request.mediumReply ? 8000 : 4000);
    bool answered = false;
    bool uncertain = false;
    juce::String reply;
    AppIconLookup icons;
    bool fromCache = false;
    if (iconCache_) {
        icons = iconCache_->lookup(request.json);
        // Only the paths that the cache lacks go to the engine. With none lacking, the pipe isn't
        // touched, so cached icons are served even without an engine.
        const juce::String misses = AppIconCache::missRequest(icons);
        if (misses.isEmpty()) {
            fromCache = answered = true;
            reply = AppIconCache::hitReply(icons);
        } else {
            request.json = misses;
        }
    }
    if (!fromCache && connect()) {
        WriteOutcome written = writeFrame(request.json);
        answered = written == WriteOutcome::Sent && readValidReply(reply, timeoutMs);
        if (!answered) {
            closePipe();
            // Only a request of which nothing was sent is tried a second time. Repeating one that
            // was perhaps received could carry out a command twice, such as removing two plugins
            // instead of one.
            if (written != WriteOutcome::NotSent) {
                uncertain = true;
            } else if (connect()) {
                written = writeFrame(request.json);
                answered = written == WriteOutcome::Sent && readValidReply(reply, timeoutMs);
                if (!answered) {
                    closePipe();
                    // After the second try the same test applies, but there is no third.
                    uncertain = written != WriteOutcome::NotSent;
                }
            }
        }
        // The engine answered only the missing paths; this joins them with the cached hits, so the
        // caller gets a reply to its whole request.
        if (answered && iconCache_) reply = iconCache_->mergeAndStore(icons, reply);
    }
    lastActivityMs_ = nowMs();
    // Drops text that was read but rejected, so it isn't passed on with the failure.
    if (!answered) reply = {};
    EngineClient::ReconcileHandler reconcile;
    // Reconciling is for commands that may have changed something. An uncertain read-only request
    // is a plain failure, and a lane that is being stopped doesn't reconcile.
    if (uncertain && !request.readOnly && !request.noReconcile && !threadShouldExit()) {
        reply = EngineClient::uncertainOutcomeReply(request.token, request.command, request.cable, request.heavy);
        reconcile = request.onReconcile;
    }
    if (!request.onReply && !reconcile) return;
    // Everything is captured by value, because the request ends with this turn of the lane's loop
    // while the posted call may run later.
    poster_([onReply = std::move(request.onReply), reconcile = std::move(reconcile), token = request.token,
             command = request.command, cable = request.cable, heavy = request.heavy, answered, reply] {
        // The handler runs first, so it has been told of the uncertain command before the sender
        // gets its failed answer.
        if (reconcile) reconcile(token, command, cable, heavy);
        if (onReply) onReply(answered, reply);
    });
}

// The client's own lanes: made, started, stopped and fed here.
EngineClient::EngineClient(Poster poster) : poster_(poster ? std::move(poster) : messageThreadPoster()) {
    // In order: lane 0 may launch the engine, lane 1 has no extras, lane 2 keeps its idle
    // connection alive and lane 3 owns the icon cache. The positions must match the LaneKind
    // values, which submitToLane uses as the index.
    lanes_[0] = std::make_unique<Lane>("kova-engine-client-status", true, false, false, poster_);
    lanes_[1] = std::make_unique<Lane>("kova-engine-client", false, false, false, poster_);
    lanes_[2] = std::make_unique<Lane>("kova-engine-client-heavy", false, true, false, poster_);
    lanes_[3] = std::make_unique<Lane>("kova-engine-client-icons", false, false, true, poster_);
}

EngineClient::~EngineClient() { stop(); }

void EngineClient::start() {
    for (auto& lane : lanes_) lane->startLane();
}

void EngineClient::stop() {
    // Each call returns only when that lane's thread has ended, so the lanes stop one after
    // another and a slow one delays the rest.
    for (auto& lane : lanes_) lane->stop();
}

// Lane 0 stands for the whole client; the others connect on their own and aren't asked.
bool EngineClient::isConnected() const { return lanes_[0]->connected(); }

void EngineClient::submitToLane(LaneKind lane, PendingRequest request) {
    lanes_[static_cast<int>(lane)]->submit(std::move(request));
}
