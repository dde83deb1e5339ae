/*
 * Polls the engine on a timer and turns its replies into scripts for the page. While connected,
 * each tick counts towards status, routes and device polls, with at most one of each in flight;
 * while disconnected it sends reconnect probes at growing gaps. Meter data comes from cable
 * replies or from pushed frames, and both meet in emitMeterFrame, which holds back new scripts
 * while one is running. idleTicksAhead tells how long the timer may sleep, and skipIdleTicks then
 * adds the slept ticks to the counters.
 */
#include "app/shell/web_view/engine_polling.h"

#include "app/shell/web_view/page_events.h"

#include <algorithm>

namespace {

constexpr int kStatusTicks = 15;
constexpr int kRoutesTicks = 30;
constexpr int kDevicesTicks = 60;
// The gap doubles after each probe up to the maximum: 30, 60, 120, then 150 ticks.
constexpr int kFirstProbeGapTicks = 30;
constexpr int kMaxProbeGapTicks = 150;
// After this long without a completion a meter script is taken as lost, so one missing callback
// cannot stop the meters for good.
constexpr juce::uint32 kStaleMeterScriptMs = 1000;

}  // namespace

EnginePolling::EnginePolling(Hooks h) : hooks(std::move(h)) {
    // The clock is called without a check, so it needs a default; the other hooks are tested for
    // presence before use.
    if (!hooks.nowMs)
        hooks.nowMs = [] { return juce::Time::getMillisecondCounter(); };
}

void EnginePolling::emit(const juce::String& script) {
    if (hooks.evaluate)
        hooks.evaluate(script, nullptr);
}

// A reply may arrive after this object is gone. The callback holds only a weak reference to the
// alive token and touches members only if that can still be locked.
void EnginePolling::request(const char* json, void (EnginePolling::*handler)(bool, const juce::String&)) {
    std::weak_ptr<bool> self = alive;
    hooks.send(json, [this, self, handler](bool ok, const juce::String& text) {
        if (self.lock())
            (this->*handler)(ok, text);
    });
}

void EnginePolling::timerCallback() {
    tick();
    // Noted after the tick, so skipIdleTicks knows whether a probe was out when the sleep began.
    probeInFlightAtTick = reconnectProbeInFlight;
}

void EnginePolling::tick() {
    // Cleared before any early return, so that a lost connection does not leave the timer running
    // at every tick.
    cablesEachTick = false;
    if (!hooks.send)
        return;
    const bool showing = hooks.isShowing && hooks.isShowing();
    const bool haveMeters = static_cast<bool>(hooks.setMetersActive);
    if (hooks.isConnected && hooks.isConnected()) {
        wasConnected = true;
        // With the countdown at 0, the first tick after a loss takes it to -1 and probes at once.
        ticksToReconnectProbe = 0;
        reconnectProbeGapTicks = kFirstProbeGapTicks;
        const bool refused = haveMeters && hooks.metersRefused && hooks.metersRefused();
        if (haveMeters)
            hooks.setMetersActive(showing && !refused);
        // Polling cables on every tick stands in for pushed meter frames when those are absent or
        // refused, and only while the window shows.
        cablesEachTick = showing && (!haveMeters || refused);
        if (showing && (!haveMeters || refused) && !cablesInFlight) {
            cablesInFlight = true;
            request(R"({"cmd":"getCables"})", &EnginePolling::onCablesReply);
        }
        // The counter is raised before the in-flight test, so ticks still count while a reply is
        // awaited and an overdue poll goes out on the first tick after it.
        if (++statusTicks >= kStatusTicks && !statusInFlight) {
            statusTicks = 0;
            statusInFlight = true;
            request(R"({"cmd":"getStatus"})", &EnginePolling::onStatusReply);
        }
        if (++routesTicks >= kRoutesTicks && !routesInFlight) {
            routesTicks = 0;
            routesInFlight = true;
            request(R"({"cmd":"getRoutes"})", &EnginePolling::onRoutesReply);
        }
        if (++devicesTicks >= kDevicesTicks && !devicesInFlight) {
            devicesTicks = 0;
            devicesInFlight = true;
            request(R"({"cmd":"listDevices"})", &EnginePolling::onDevicesReply);
        }
        return;
    }
    if (haveMeters)
        hooks.setMetersActive(false);
    // Runs once per loss, on the first tick that finds the connection gone.
    if (wasConnected) {
        wasConnected = false;
        emit(kova::shell::connectionLostScript(lastMeterCables));
    }
    // Returns before the countdown, which therefore stands still while a probe is out.
    if (reconnectProbeInFlight)
        return;
    if (--ticksToReconnectProbe > 0)
        return;
    reconnectProbeInFlight = true;
    ticksToReconnectProbe = reconnectProbeGapTicks;
    reconnectProbeGapTicks = std::min(reconnectProbeGapTicks * 2, kMaxProbeGapTicks);
    std::weak_ptr<bool> self = alive;
    // The reply's content is ignored; the next tick asks isConnected whether the engine is back.
    hooks.send(R"({"cmd":"getStatus"})", [this, self](bool, const juce::String&) {
        if (!self.lock())
            return;
        reconnectProbeInFlight = false;
        if (hooks.replyArrived)
            hooks.replyArrived();
    });
}

// Gives the number of ticks until the next one with work, from 1 to 60. With status at 5 and
// routes at 5 the polls are due in 10 and 25 ticks, so the status poll sets the answer unless
// devices are nearer.
int EnginePolling::idleTicksAhead(bool quiet) const {
    if (!quiet || !hooks.send || cablesEachTick)
        return 1;
    // Far enough to keep the sleep bounded; a reply or a shown window ends it sooner.
    constexpr int kNever = kDevicesTicks;
    int ahead = kNever;
    if (wasConnected) {
        // A poll in flight is due at its tick as any other, so that a prompt reply changes
        // nothing; one already due goes out at the first tick after its reply.
        const auto due = [&ahead](int ticks, int period, bool inFlight) {
            if (!inFlight || ticks < period)
                ahead = std::min(ahead, period - ticks);
        };
        due(statusTicks, kStatusTicks, statusInFlight);
        due(routesTicks, kRoutesTicks, routesInFlight);
        due(devicesTicks, kDevicesTicks, devicesInFlight);
    } else if (!reconnectProbeInFlight) {
        ahead = std::min(ahead, ticksToReconnectProbe);
    }
    // A counter already at or past its period gives zero or less, which still means the next tick.
    return std::max(ahead, 1);
}

// Credits slept ticks without doing their work. With status at 5 and 9 ticks skipped it stands at
// 14, and the next real tick reaches 15 and polls.
void EnginePolling::skipIdleTicks(int ticks) {
    if (ticks <= 0 || !hooks.send)
        return;
    if (wasConnected) {
        statusTicks += ticks;
        routesTicks += ticks;
        devicesTicks += ticks;
    } else if (!probeInFlightAtTick) {
        // Ticks while a probe was out do not count down; one that was answered meanwhile
        // woke the timer, so every tick slept lay before its reply.
        ticksToReconnectProbe -= ticks;
    }
}

// A new page has none of the earlier data. Clearing the remembered lists sends them again even if
// unchanged, and counters one short of their periods make the next connected tick request all
// three.
void EnginePolling::onPageLoaded() {
    lastRoutesJson.clear();
    lastDevicesJson.clear();
    statusTicks = kStatusTicks - 1;
    routesTicks = kRoutesTicks - 1;
    devicesTicks = kDevicesTicks - 1;
}

void EnginePolling::onStatusReply(bool ok, const juce::String& replyText) {
    // Cleared before replyArrived, so a hook that asks idleTicksAhead sees this poll as finished.
    statusInFlight = false;
    if (hooks.replyArrived)
        hooks.replyArrived();
    if (const auto payload = kova::shell::statusEventPayload(ok, replyText))
        emit(kova::shell::eventScript("engineState", *payload));
}

void EnginePolling::onRoutesReply(bool ok, const juce::String& replyText) {
    routesInFlight = false;
    if (hooks.replyArrived)
        hooks.replyArrived();
    const auto data = kova::shell::listReplyData(ok, replyText);
    // An unchanged list is not sent again. A failed reply leaves the remembered list alone, so the
    // next good one is compared with what the page last got.
    if (!data || *data == lastRoutesJson)
        return;
    lastRoutesJson = *data;
    // The list is JSON and goes into the script as it is. The optional call does nothing if the
    // page has not defined the function yet.
    emit("window.__kova_emit__?.(\"routeStatus\",{\"routes\":" + *data + "});");
}

void EnginePolling::onDevicesReply(bool ok, const juce::String& replyText) {
    devicesInFlight = false;
    if (hooks.replyArrived)
        hooks.replyArrived();
    const auto data = kova::shell::listReplyData(ok, replyText);
    if (!data || *data == lastDevicesJson)
        return;
    lastDevicesJson = *data;
    emit("window.__kova_emit__?.(\"deviceListChange\",{\"devices\":" + *data + "});");
}

// Does not call replyArrived: while cables are polled on each tick idleTicksAhead returns 1, so
// there is no longer sleep to end.
void EnginePolling::onCablesReply(bool ok, const juce::String& replyText) {
    cablesInFlight = false;
    if (const auto data = kova::shell::cablesReplyData(ok, replyText))
        emitMeterFrame(*data);
}

void EnginePolling::onMeterFrame(const juce::String& frameText) {
    if (const auto data = kova::shell::meterFrameData(frameText))
        emitMeterFrame(*data);
}

void EnginePolling::emitMeterFrame(const juce::var& data) {
    const auto script = kova::shell::meterFrameScript(data, lastMeterCables);
    if (!script)
        return;
    // A script sent at 5000 ms and still running parks a frame at 5400, and one at 5700 replaces
    // it. At 6000 the wait has reached the limit, so a new frame is sent directly. Older frames
    // are dropped, never queued.
    if (meterScriptInFlight && hooks.nowMs() - meterScriptStartedMs < kStaleMeterScriptMs) {
        parkedMeterScript = *script;
        return;
    }
    // A parked script is older than this one; sent later it would reach the page out of order.
    parkedMeterScript.clear();
    sendMeterScript(*script);
}

// Flag, start time and tag are set before evaluate is called, so a completion that runs at once
// finds them in place.
void EnginePolling::sendMeterScript(const juce::String& script) {
    meterScriptInFlight = true;
    meterScriptStartedMs = hooks.nowMs();
    const juce::uint64 tag = ++meterScriptTag;
    std::weak_ptr<bool> self = alive;
    if (!hooks.evaluate)
        return;
    hooks.evaluate(script, [this, self, tag] {
        if (self.lock())
            onMeterScriptDone(tag);
    });
}

void EnginePolling::onMeterScriptDone(juce::uint64 tag) {
    // A script given up as lost may still complete later. Its older tag keeps it from marking the
    // newer script as done.
    if (tag != meterScriptTag)
        return;
    meterScriptInFlight = false;
    if (parkedMeterScript.isNotEmpty()) {
        juce::String next;
        // The swap empties the parked slot before sending; otherwise the same script would be sent
        // again at the next completion.
        std::swap(next, parkedMeterScript);
        sendMeterScript(next);
    }
}
