// The web view host's 33 ms polling of the engine and its meter path: replies become page
// events (lists only when they change), meter frames become one script each, paced so that
// at most one is evaluated at a time and the newest parked frame wins.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <vector>

class EnginePolling {
public:
    using ReplyCallback = std::function<void(bool ok, const juce::String& replyText)>;

    // What the polling reaches; an empty `send` means there is no engine client, an empty
    // `setMetersActive` that there is no meter stream.
    struct Hooks {
        std::function<bool()> isConnected;
        std::function<void(juce::String request, ReplyCallback onReply)> send;
        std::function<void(bool on)> setMetersActive;
        std::function<bool()> metersRefused;
        std::function<bool()> isShowing;
        // Evaluates a script in the page; `done`, when given, is called once it completed.
        std::function<void(const juce::String& script, std::function<void()> done)> evaluate;
        // A 32-bit millisecond counter that wraps.
        std::function<juce::uint32()> nowMs;
        // A reply came that the next tick acts on: ticks that were let pass uncounted
        // (idleTicksAhead) must resume at once.
        std::function<void()> replyArrived;
    };

    explicit EnginePolling(Hooks hooks);

    void timerCallback();
    // Most ticks only count towards the next poll. After a tick: how many ticks from now the
    // next one with work is (1 for the very next), when nothing else needs the ticks between
    // (`quiet`: the window hidden, or shown with nothing to probe); a poll in flight past its
    // tick waits for its reply (replyArrived), not for a tick. Cables polled on every tick keep it at 1.
    int idleTicksAhead(bool quiet) const;
    // Counts `ticks` ticks with no work, as that many timer ticks would have, with the window
    // and the connection as they were at the last tick.
    void skipIdleTicks(int ticks);
    // A new document has seen no event yet: the next tick asks for the state and both lists,
    // and their replies reach the page even when they did not change.
    void onPageLoaded();
    void onStatusReply(bool ok, const juce::String& replyText);
    void onRoutesReply(bool ok, const juce::String& replyText);
    void onDevicesReply(bool ok, const juce::String& replyText);
    void onCablesReply(bool ok, const juce::String& replyText);
    // A frame pushed by the meter stream.
    void onMeterFrame(const juce::String& frameText);
    void emitMeterFrame(const juce::var& data);
    void sendMeterScript(const juce::String& script);
    void onMeterScriptDone(juce::uint64 tag);

    bool isWasConnected() const { return wasConnected; }
    const std::vector<int>& getLastMeterCables() const { return lastMeterCables; }

private:
    void tick();
    void emit(const juce::String& script);
    // Sends a request whose reply reaches `handler` only while this object exists.
    void request(const char* json, void (EnginePolling::*handler)(bool, const juce::String&));

    Hooks hooks;
    int statusTicks = 0, routesTicks = 0, devicesTicks = 0;
    bool statusInFlight = false, routesInFlight = false, devicesInFlight = false, cablesInFlight = false;
    bool meterScriptInFlight = false;
    juce::uint32 meterScriptStartedMs = 0;
    // Only the completion of the newest meter script clears the mark: an overtaken script that
    // completes late must not let a third start beside the one still running.
    juce::uint64 meterScriptTag = 0;
    juce::String parkedMeterScript;
    bool wasConnected = false;
    bool reconnectProbeInFlight = false;
    int ticksToReconnectProbe = 0;
    int reconnectProbeGapTicks = 30;
    bool probeInFlightAtTick = false;
    bool cablesEachTick = false;
    std::vector<int> lastMeterCables;
    juce::String lastRoutesJson, lastDevicesJson;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};
