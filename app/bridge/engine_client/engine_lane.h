// One lane of the engine client: a thread, its pipe connection and its request queue.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "app/bridge/native_support/app_icon_cache.h"
#include "app/bridge/engine_client/engine_client.h"
#include "kova/platform/pipes/named_pipe.h"

class EngineClient::Lane : private juce::Thread {
public:
    Lane(const juce::String& name, bool spawnsEngine, bool keepAlive, bool ownsIconCache, EngineClient::Poster poster);
    ~Lane() override;

    void startLane() { startThread(); }
    void submit(EngineClient::PendingRequest request);
    void stop();
    bool connected() const { return connected_.load(); }

    static constexpr std::size_t kQueueLimit = 64;
    // Tests shorten the heavy lane's idle time before a keep-alive (25 s).
    static void setKeepAliveIdleMsForTesting(juce::uint32 ms);

private:
    void run() override;
    bool connect();
    EngineClient::WriteOutcome writeFrame(const juce::String& json);
    bool readReply(juce::String& out, int timeoutMs);
    bool readValidReply(juce::String& out, int timeoutMs);
    void closePipe();
    void idle();
    void serve(EngineClient::PendingRequest& request);
    void trySpawnEngine();

    const bool spawnsEngine_;
    const bool keepAlive_;
    std::unique_ptr<AppIconCache> iconCache_;
    EngineClient::Poster poster_;
    kova::platform::PipeClient pipe_;
    std::atomic<bool> connected_{false};
    bool attemptedBefore_ = false;
    juce::uint32 lastAttemptMs_ = 0;
    EngineClient::SpawnBackoff spawnBackoff_;
    juce::uint32 spawnCount_ = 0;
    juce::uint32 connectedAtMs_ = 0;
    int fastReconnectsLeft_ = 0;
    juce::uint32 lastActivityMs_ = 0;
    std::mutex openMutex_;  // an open and the stopping thread's close never overlap
    std::mutex queueMutex_;
    std::deque<EngineClient::PendingRequest> queue_;
    juce::WaitableEvent wake_;
};
