// The desktop application's client of the engine's control pipe: four lanes, each a thread
// with its own connection, queue and reply time-out. Every request is answered once, on the
// message thread, through the client's poster.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kova/platform/pipes/named_pipe.h"

class EngineClient {
public:
    enum class LaneKind { Status = 0, General = 1, Heavy = 2, Icons = 3 };
    enum class WriteOutcome { NotSent = 0, MaybeSent = 1, Sent = 2 };

    using ReplyCallback = std::function<void(bool ok, const juce::String& replyText)>;
    using ReconcileHandler = std::function<void(juce::uint64 token, const juce::String& command, int cable, bool heavy)>;
    // Hands a call to the message thread; false when it no longer takes calls.
    using Poster = std::function<bool(std::function<void()>)>;

    struct RequestRoute {
        LaneKind lane = LaneKind::General;
        juce::String command;
        int cable = -1;
        bool longReply = false;
        bool mediumReply = false;
        bool noReconcile = false;
    };

    struct PendingRequest {
        juce::String json;
        ReplyCallback onReply;
        ReconcileHandler onReconcile;
        juce::uint64 token = 0;
        juce::String command;
        int cable = -1;
        bool heavy = false;
        bool longReply = false;
        bool mediumReply = false;
        bool readOnly = false;
        bool noReconcile = false;
        bool poll = false;
    };

    static RequestRoute routeRequest(const juce::String& json);
    static bool isPollCommand(const juce::String& command);
    static bool isReadOnlyCommand(const juce::String& command);
    // The reply sent in place of one that may or may not have taken effect.
    static juce::String uncertainOutcomeReply(juce::uint64 token, const juce::String& command, int cable, bool heavy);
    // Whether a reply body is a JSON object with a boolean "ok".
    static bool isValidReply(const juce::String& text);

    // Whether a connection attempt may be made now: pacing over u32 milliseconds that wrap.
    static bool connectAttemptAllowed(bool attemptedBefore, juce::uint32 lastAttemptMs, juce::uint32 nowMs, int fastReconnectsLeft);

    // The engine start back-off of the status lane.
    struct SpawnBackoff {
        bool spawnedBefore = false;
        juce::uint32 lastSpawnMs = 0;
        int step = 0;
    };
    // Least time between two start decisions at `step`: 5, 10, 20, 40, then 60 s.
    static juce::uint32 spawnSpacingMs(int step);
    // Whether a start may be tried at `nowMs`; when it may, the decision is recorded.
    static bool takeSpawnDecision(SpawnBackoff& backoff, juce::uint32 nowMs);
    // After a minute of connection the back-off starts over.
    static constexpr juce::uint32 kSpawnBackoffResetMs = 60000;
    static void resetSpawnBackoffAfterConnection(SpawnBackoff& backoff, bool connected, juce::uint32 connectedAtMs, juce::uint32 nowMs);

    // What an idle lane has to do on its own: a fast reconnect pending, a connection that a
    // keep-alive probes once idle for `keepAliveIdleMs`, a back-off that a minute of it resets.
    struct LaneIdleState {
        bool fastReconnect = false;
        bool connected = false;
        bool keepAlive = false;
        juce::uint32 sinceActivityMs = 0;
        juce::uint32 keepAliveIdleMs = 0;
        bool backoffToReset = false;
        juce::uint32 sinceConnectedMs = 0;
    };
    // How long an idle lane sleeps unless a request wakes it: until the first of those is due
    // (at least 1 ms), or for good (-1) when none is.
    static int laneIdleWaitMs(const LaneIdleState& state);

    // The status lane's start of a missing engine at `nowMs`: held while an update changes
    // the installation, else paced by `backoff`; true when the engine was launched.
    static bool spawnEngine(SpawnBackoff& backoff, juce::uint32& spawnCount, juce::uint32 nowMs);
    // True while a start must wait: a live (or unreadable) maintenance lease, or an
    // interrupted update, in the engine's installation folder.
    static bool isMaintenanceLeaseHeld();
    // The lease part of that decision for `installFolder`.
    static bool leaseHeld(const std::u16string& installFolder);
    // The start guard's reasons are logged once per process; tests start each case afresh.
    static void resetLogOnceForTesting();

    enum class InstallHealthState { Ok = 0, UpdateStalled = 1, UpdateRunning = 2 };
    // The installation beside the running executable.
    static InstallHealthState checkInstallHealth();

    // The default poster is juce::MessageManager::callAsync.
    explicit EngineClient(Poster poster = {});
    ~EngineClient();
    EngineClient(const EngineClient&) = delete;
    EngineClient& operator=(const EngineClient&) = delete;

    void start();
    void stop();
    void send(juce::String requestJson, ReplyCallback onReply);
    void setReconcileHandler(ReconcileHandler handler);
    bool isConnected() const;

    class Lane;

private:
    void submitToLane(LaneKind lane, PendingRequest request);

    std::mutex mutex_;
    ReconcileHandler reconcile_;
    std::atomic<juce::uint64> nextToken_{1};
    Poster poster_;
    std::unique_ptr<Lane> lanes_[4];
};
