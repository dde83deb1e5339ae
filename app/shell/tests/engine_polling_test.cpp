/*
 * Drives EnginePolling by hand through fake hooks and checks which requests go out at which tick
 * and which scripts reach the page. PollingRig queues requests, reply callbacks and script
 * completions, so a test decides when an answer or a finished evaluation comes back. SleepRig runs
 * the same polling with idle ticks left out and compares the request logs. A tick is one direct
 * call of timerCallback, so the tick numbers in the expectations count calls, not elapsed time.
 * Meter frames can also be fed straight in, with the clock moved by hand.
 */
#include "app/shell/web_view/engine_polling.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

// An engine answering from a table, at once or when the test releases the replies, and a
// page whose evaluations (and their completions) the test controls.
class PollingRig {
public:
    struct Pending {
        std::string request;
        EnginePolling::ReplyCallback onReply;
    };

    // The hooks capture this, so a rig has to stay at the address it was built at for as long as
    // polling lives.
    PollingRig() {
        EnginePolling::Hooks hooks;
        hooks.isConnected = [this] { return connected; };
        hooks.send = [this](juce::String request, EnginePolling::ReplyCallback onReply) {
            sent.push_back({tick, request.toStdString()});
            pending.push_back({request.toStdString(), std::move(onReply)});
        };
        hooks.setMetersActive = [this](bool on) { metersActive = on; };
        hooks.metersRefused = [this] { return metersRefused; };
        hooks.isShowing = [this] { return showing; };
        hooks.evaluate = [this](const juce::String& script, std::function<void()> done) {
            scripts.push_back(script.toStdString());
            if (done) completions.push_back(std::move(done));
        };
        hooks.nowMs = [this] { return nowMs; };
        polling = std::make_unique<EnginePolling>(std::move(hooks));
    }

    // One timer tick, then every reply answered at once when `answer` holds.
    void step(bool answer = true) {
        // The count goes up before the callback, so the first tick is 1 and a request is logged
        // under the tick that sent it.
        ++tick;
        polling->timerCallback();
        if (answer) answerAll();
    }
    // Takes a request out of the queue before calling back, so a callback that sends again can
    // append to the queue and is answered in the same loop. Replies are looked up by the cmd
    // property; a command missing from the table gets a bare ok without data.
    void answerAll() {
        while (!pending.empty()) {
            Pending next = std::move(pending.front());
            pending.pop_front();
            const std::string cmd = juce::JSON::parse(next.request).getProperty("cmd", {}).toString().toStdString();
            const auto reply = replies.find(cmd);
            if (reply == replies.end())
                next.onReply(true, R"({"ok":true})");
            else
                next.onReply(reply->second.first, reply->second.second);
        }
    }
    // Compares the whole request text, so the expected strings must match the sent JSON to the
    // character.
    std::vector<int> ticksOf(const std::string& request) const {
        std::vector<int> ticks;
        for (const auto& [at, body] : sent)
            if (body == request) ticks.push_back(at);
        return ticks;
    }
    int countScripts(const std::string& part) const {
        int n = 0;
        for (const auto& s : scripts) n += s.find(part) != std::string::npos ? 1 : 0;
        return n;
    }

    bool connected = true, metersActive = false, metersRefused = false, showing = true;
    juce::uint32 nowMs = 0xfffff000u;  // near the wrap
    int tick = 0;
    std::vector<std::pair<int, std::string>> sent;
    std::deque<Pending> pending;
    std::map<std::string, std::pair<bool, std::string>> replies;
    std::vector<std::string> scripts;
    std::deque<std::function<void()>> completions;
    // Declared last and so destroyed first, while the members its hooks refer to are still alive.
    std::unique_ptr<EnginePolling> polling;
};

constexpr const char* kStatus = R"({"cmd":"getStatus"})";
constexpr const char* kRoutes = R"({"cmd":"getRoutes"})";
constexpr const char* kDevices = R"({"cmd":"listDevices"})";
constexpr const char* kCables = R"({"cmd":"getCables"})";

// Status goes out every 15 ticks, routes every 30 and devices every 60, so tick 60 sends three
// requests. step answers before the next tick, so no poll is held back by an open one.
TEST(EnginePollingCadence, StatusRoutesAndDevicesAtTheirTicks) {
    PollingRig rig;
    for (int i = 0; i < 120; ++i) rig.step();
    EXPECT_EQ(rig.ticksOf(kStatus), (std::vector<int>{15, 30, 45, 60, 75, 90, 105, 120}));
    EXPECT_EQ(rig.ticksOf(kRoutes), (std::vector<int>{30, 60, 90, 120}));
    EXPECT_EQ(rig.ticksOf(kDevices), (std::vector<int>{60, 120}));
    EXPECT_TRUE(rig.ticksOf(kCables).empty());
    EXPECT_TRUE(rig.metersActive);
}

// The status poll due at tick 30 waits because that of tick 15 is open, while routes is tracked on
// its own and goes at 30. Replies come after tick 40, so the overdue status goes at 41 and the
// next counts 15 from there, at 56. Routes was not overdue and keeps its tick 60.
TEST(EnginePollingCadence, OneOfEachInFlightAndTheNextOnTheFirstTickAfterALateReply) {
    PollingRig rig;
    for (int i = 0; i < 15; ++i) rig.step(false);
    for (int i = 0; i < 25; ++i) rig.step(false);  // tick 40, the status poll of tick 15 still open
    EXPECT_EQ(rig.ticksOf(kStatus), std::vector<int>{15});
    EXPECT_EQ(rig.ticksOf(kRoutes), std::vector<int>{30});
    rig.answerAll();
    rig.step();
    EXPECT_EQ(rig.ticksOf(kStatus), (std::vector<int>{15, 41}));
    for (int i = 0; i < 15; ++i) rig.step();
    EXPECT_EQ(rig.ticksOf(kStatus), (std::vector<int>{15, 41, 56}));
    for (int i = 0; i < 4; ++i) rig.step();
    EXPECT_EQ(rig.ticksOf(kRoutes), (std::vector<int>{30, 60}));
}

TEST(EnginePollingCadence, HiddenWindowHasNoMetersAndRefusedMetersPollCablesEveryTick) {
    PollingRig rig;
    rig.showing = false;
    for (int i = 0; i < 5; ++i) rig.step();
    EXPECT_FALSE(rig.metersActive);
    EXPECT_TRUE(rig.ticksOf(kCables).empty());
    rig.showing = true;
    rig.metersRefused = true;
    for (int i = 0; i < 5; ++i) rig.step();
    EXPECT_FALSE(rig.metersActive);
    EXPECT_EQ(rig.ticksOf(kCables), (std::vector<int>{6, 7, 8, 9, 10}));
    // Tick 11 sends the sixth cables poll and gets no reply, so tick 12 sends none.
    rig.step(false);
    rig.step(false);
    EXPECT_EQ(rig.ticksOf(kCables).size(), 6u);  // one in flight at a time
}

// Ninety ticks bring six status replies and three identical routes replies: six engineState
// scripts but one routeStatus. The devices reply holds an object where a list is expected, so
// nothing is emitted for it. The last emitted routes are remembered through the disconnected
// ticks, so the same list stays silent after the reconnect and the empty list, a real change, goes
// out.
TEST(EnginePollingEvents, StatusEveryReplyListsOnlyOnChangeEvenAcrossAnEngineLoss) {
    PollingRig rig;
    rig.replies["getStatus"] = {true, R"({"ok":true,"data":{"running":true}})"};
    rig.replies["getRoutes"] = {true, R"({"ok":true,"data":[{"cable":1,"apps":[]}]})"};
    rig.replies["listDevices"] = {true, R"({"ok":true,"data":{"not":"an array"}})"};
    for (int i = 0; i < 90; ++i) rig.step();
    EXPECT_EQ(rig.countScripts(R"("engineState",{"running":true)"), 6);
    EXPECT_EQ(rig.countScripts(R"(window.__kova_emit__?.("routeStatus",{"routes":[{"cable":1,"apps":[]}]});)"), 1);
    EXPECT_EQ(rig.countScripts("deviceListChange"), 0);
    rig.connected = false;
    for (int i = 0; i < 3; ++i) rig.step();
    rig.connected = true;
    for (int i = 0; i < 30; ++i) rig.step();
    EXPECT_EQ(rig.countScripts("routeStatus"), 1);
    rig.replies["getRoutes"] = {true, R"({"ok":true,"data":[]})"};
    for (int i = 0; i < 30; ++i) rig.step();
    EXPECT_EQ(rig.countScripts(R"("routeStatus",{"routes":[]})"), 1);
}

// A reloaded page has seen nothing: it gets the state and both lists on the next tick, even
// unchanged, and after that lists again only when they change.
TEST(EnginePollingEvents, ANewPageGetsTheStateAndBothListsAtOnce) {
    PollingRig rig;
    rig.replies["getStatus"] = {true, R"({"ok":true,"data":{"running":true}})"};
    rig.replies["getRoutes"] = {true, R"({"ok":true,"data":[{"cable":1,"apps":[]}]})"};
    rig.replies["listDevices"] = {true, R"({"ok":true,"data":[{"id":"d1"}]})"};
    for (int i = 0; i < 70; ++i) rig.step();
    ASSERT_EQ(rig.countScripts("routeStatus"), 1);
    ASSERT_EQ(rig.countScripts("deviceListChange"), 1);
    const int loadedAt = rig.tick;
    // A routes request still in flight at the load answers the new page as well.
    for (int i = 0; i < 19; ++i) rig.step();
    // Tick 90 is a multiple of 30, so a routes request goes out; its reply is kept back until the
    // page has loaded.
    rig.step(false);
    ASSERT_EQ(rig.ticksOf(kRoutes).back(), rig.tick);
    rig.polling->onPageLoaded();
    rig.answerAll();
    EXPECT_EQ(rig.countScripts("routeStatus"), 2);
    // Tick 91 polls all three, although without the page load status would not be due before tick
    // 105 and the lists not before 120.
    rig.step();
    EXPECT_EQ(rig.ticksOf(kStatus).back(), loadedAt + 21);
    EXPECT_EQ(rig.ticksOf(kDevices).back(), loadedAt + 21);
    EXPECT_EQ(rig.ticksOf(kRoutes).back(), loadedAt + 21);
    // The page already has these routes from the reply that was in flight.
    EXPECT_EQ(rig.countScripts("routeStatus"), 2);
    EXPECT_EQ(rig.countScripts(R"(window.__kova_emit__?.("deviceListChange",{"devices":[{"id":"d1"}]});)"), 2);
    for (int i = 0; i < 120; ++i) rig.step();
    EXPECT_EQ(rig.countScripts("routeStatus"), 2);
    EXPECT_EQ(rig.countScripts("deviceListChange"), 2);
}

// No completion is run here, so the loss script goes out while the meter script is still in
// flight. That one script carries the state and zeroed levels for cables 0 and 3, the ones in the
// last frame; without them the page would keep showing the old levels. The other 19 offline ticks
// add no script.
TEST(EnginePollingEvents, LosingTheEngineEmitsOnceAndZeroesTheLastMeteredCables) {
    PollingRig rig;
    rig.step();
    rig.polling->onMeterFrame(R"({"event":"cables","data":[{"cable":0,"peakL":0.5},{"cable":3,"peakL":0.1}]})");
    const std::size_t before = rig.scripts.size();
    rig.connected = false;
    for (int i = 0; i < 20; ++i) rig.step();
    ASSERT_EQ(rig.scripts.size(), before + 1);
    const std::string& lost = rig.scripts.back();
    EXPECT_EQ(lost.find(R"(window.__kova_emit__?.("engineState",{"running":false,"controlReady":false,"graphReady":false,"wasapiReady":false,"connectionLost":true,)"), 0u);
    EXPECT_NE(lost.find(R"("channelUpdate",{"cable":0,"levelL":0.0,"levelR":0.0,"clip":false,"midiActivity":0.0})"), std::string::npos);
    EXPECT_NE(lost.find(R"("channelUpdate",{"cable":3,)"), std::string::npos);
    EXPECT_FALSE(rig.metersActive);
    EXPECT_EQ(rig.polling->getLastMeterCables(), (std::vector<int>{0, 3}));
}

// The gaps between probes are 30, 60 and 120 ticks and then stay at 150: 1 + 30 = 31, 31 + 60 =
// 91, 91 + 120 = 211, 211 + 150 = 361.
TEST(EnginePollingReconnect, ProbesWithGrowingGapsAndAPausedCountdown) {
    PollingRig rig;
    rig.connected = false;
    const int start = rig.tick;
    for (int i = 0; i < 700; ++i) rig.step();
    std::vector<int> probes;
    for (int at : rig.ticksOf(kStatus)) probes.push_back(at - start);
    EXPECT_EQ(probes, (std::vector<int>{1, 31, 91, 211, 361, 511, 661}));

    PollingRig held;
    held.connected = false;
    held.step(false);  // probe 1 stays unanswered
    for (int i = 0; i < 100; ++i) held.step(false);
    EXPECT_EQ(held.ticksOf(kStatus), std::vector<int>{1});
    // The countdown stands still while a probe is unanswered. This reply comes after tick 101, so
    // the gap of 30 starts there and the next probe goes at 131 instead of 31.
    held.answerAll();
    for (int i = 0; i < 29; ++i) held.step();
    EXPECT_EQ(held.ticksOf(kStatus), std::vector<int>{1});
    held.step();
    EXPECT_EQ(held.ticksOf(kStatus), (std::vector<int>{1, 131}));

    // Back online, the regular poll resumes and the status form is emitted again.
    held.connected = true;
    held.replies["getStatus"] = {true, R"({"ok":true,"data":{"running":true}})"};
    for (int i = 0; i < 15; ++i) held.step();
    EXPECT_EQ(held.countScripts(R"("engineState",{"running":true)"), 1);
    // Having been connected resets the gaps: the second loss is probed at 1 and 31 again, where
    // carrying on would have meant a gap of 60.
    held.connected = false;
    const int lostAt = held.tick;
    for (int i = 0; i < 40; ++i) held.step();
    std::vector<int> again;
    for (int at : held.ticksOf(kStatus)) if (at > lostAt) again.push_back(at - lostAt);
    EXPECT_EQ(again, (std::vector<int>{1, 31}));
}

// The engine answers each request `delayTicks` ticks after it went out (0: before the next
// tick); a hidden window's polling either ticks every 33 ms or sleeps over the ticks that only
// count, woken by replies as the web view wakes it.
class SleepRig {
public:
    SleepRig(bool sleepsOverTicks, bool isConnected, std::vector<int> replyDelays)
        : sleeps(sleepsOverTicks), connected(isConnected), delays(std::move(replyDelays)) {
        EnginePolling::Hooks hooks;
        hooks.isConnected = [this] { return this->connected; };
        hooks.send = [this](juce::String request, EnginePolling::ReplyCallback onReply) {
            sent.push_back({tick, request.toStdString()});
            // The request is already logged, so sent.size() is 1 for the first one, which takes
            // delays[1 % size]; later requests walk the list in a circle. With {0, 3, 0, ...} the
            // first reply comes 3 ticks late. The list must not be empty, as the index is taken
            // modulo its size.
            const int delay = this->delays[sent.size() % this->delays.size()];
            inFlight.push_back({tick + delay, std::move(onReply)});
        };
        hooks.setMetersActive = [](bool) {};
        hooks.metersRefused = [] { return false; };
        hooks.isShowing = [] { return false; };
        hooks.replyArrived = [this] { woken = true; };
        polling = std::make_unique<EnginePolling>(std::move(hooks));
    }
    // Counts from 1 on each call while lastTicked and nextTick keep their values, so a rig is good
    // for one run.
    void runTo(int lastTick) {
        for (int t = 1; t <= lastTick; ++t) {
            // Replies due by this tick arrive before it.
            woken = false;
            for (auto it = inFlight.begin(); it != inFlight.end();) {
                // A request sent at tick 15 with delay 3 is answered ahead of tick 19, and with
                // delay 0 ahead of tick 16.
                if (it->first < t) {
                    auto reply = std::move(it->second);
                    it = inFlight.erase(it);
                    reply(true, R"({"ok":true,"data":[]})");
                } else {
                    ++it;
                }
            }
            // Woken while connected, the web view ticks next at the first tick with work counted
            // from the last one, or at once when that has passed.
            const bool aim = aimsAtWork && polling->isWasConnected();
            // A wake may bring the next tick forward but not push it back, hence the min. The
            // aimed tick counts from lastTicked because the slept ticks have not been reported to
            // the polling yet: last tick 15 with work 15 ahead, woken at 20, gives 30; with work 1
            // ahead it gives max(20, 16) = 20.
            if (sleeps && woken)
                nextTick = std::min(nextTick, aim ? std::max(t, lastTicked + polling->idleTicksAhead(true)) : t);
            if (sleeps && t < nextTick) continue;
            // The slept ticks are handed over before the callback, so that its counters stand
            // where a timer that ran them would have left them. Going from tick 15 to tick 30
            // skips 14; a ticking rig skips 0.
            polling->skipIdleTicks(t - lastTicked - 1);
            tick = t;
            polling->timerCallback();
            lastTicked = t;
            // Asked after the callback, since the requests it has just sent decide how far off the
            // next work is.
            nextTick = t + (sleeps ? polling->idleTicksAhead(true) : 1);
            ++ticksRun;
        }
    }

    bool sleeps, connected;
    bool aimsAtWork = false;
    std::vector<int> delays;
    int tick = 0, lastTicked = 0, nextTick = 1, ticksRun = 0;
    bool woken = false;
    std::vector<std::pair<int, std::string>> sent;
    std::vector<std::pair<int, EnginePolling::ReplyCallback>> inFlight;
    std::unique_ptr<EnginePolling> polling;
};

TEST(EnginePollingCadence, HiddenTheTicksThatOnlyCountCanBeSleptWithTheSameRequestsAtTheSameTicks) {
    const struct {
        const char* what;
        bool connected;
        std::vector<int> delays;
    } rows[] = {{"prompt replies", true, {0}},
                {"late and very late replies", true, {0, 3, 0, 20, 1, 47, 0, 0, 9}},
                {"reconnect probes, prompt", false, {0}},
                {"reconnect probes, late", false, {0, 40, 2, 200, 0}}};
    for (const auto& row : rows) {
        SleepRig ticking(false, row.connected, row.delays), sleeping(true, row.connected, row.delays),
            aimed(true, row.connected, row.delays);
        aimed.aimsAtWork = true;
        ticking.runTo(900);
        sleeping.runTo(900);
        aimed.runTo(900);
        EXPECT_EQ(sleeping.sent, ticking.sent) << row.what;
        EXPECT_EQ(aimed.sent, ticking.sent) << row.what;
        EXPECT_LE(aimed.ticksRun, sleeping.ticksRun) << row.what;
        // Two empty logs would compare equal too, so the reference must have sent something.
        EXPECT_FALSE(ticking.sent.empty()) << row.what;
        // What the window saves: most ticks are slept.
        EXPECT_LT(sleeping.ticksRun * 4, ticking.ticksRun) << row.what;
    }
    // Not quiet, every tick runs; quiet, a shown window whose meters are refused still polls
    // the cables on every tick.
    PollingRig rig;
    rig.step();
    EXPECT_EQ(rig.polling->idleTicksAhead(false), 1);
    // Status is due at tick 15, so 14 ticks lie ahead after tick 1, and 12 once the window is
    // hidden at tick 3.
    EXPECT_EQ(rig.polling->idleTicksAhead(true), 14);
    rig.metersRefused = true;
    rig.step();
    EXPECT_EQ(rig.polling->idleTicksAhead(true), 1);
    rig.showing = false;
    rig.step();
    EXPECT_EQ(rig.polling->idleTicksAhead(true), 12);
}

// Hidden, the web view sleeps to the next tick with work; a prompt reply must not move that
// tick (re-arming the timer costs a wake), while a reply to a poll already past its tick must
// bring the very next tick, which sends it.
TEST(EnginePollingCadence, PromptRepliesLeaveTheSleepAsItWasAndALateOneEndsIt) {
    PollingRig prompt;
    prompt.showing = false;
    // A loaded page makes the very first tick poll, so status goes at 1, 16, 31 and so on, and the
    // first sleep is 15 ticks, not 14.
    prompt.polling->onPageLoaded();
    for (int run = 0; run < 40; ++run) {
        prompt.step(false);
        const int ahead = prompt.polling->idleTicksAhead(true);
        EXPECT_EQ(ahead, 15) << "run " << run;
        prompt.answerAll();
        EXPECT_EQ(prompt.polling->idleTicksAhead(true), ahead) << "run " << run;
        // One less than the distance, because the step at the top of the loop is itself the tick
        // with work.
        prompt.polling->skipIdleTicks(ahead - 1);
        prompt.tick += ahead - 1;
    }
    EXPECT_EQ(prompt.ticksOf(kStatus).size(), 40u);

    PollingRig late;
    late.showing = false;
    late.polling->onPageLoaded();
    late.step(false);
    const int ahead = late.polling->idleTicksAhead(true);
    EXPECT_EQ(ahead, 15);
    late.polling->skipIdleTicks(ahead - 1);
    late.tick += ahead - 1;
    // Its tick came with the status poll still out: nothing goes, and the sleep leaves it out.
    late.step(false);
    EXPECT_EQ(late.ticksOf(kStatus).size(), 1u);
    EXPECT_EQ(late.polling->idleTicksAhead(true), 15);
    // The poll was due at tick 16, so once its reply is in the wait drops from 15 to 1 and tick 17
    // sends it.
    late.answerAll();
    EXPECT_EQ(late.polling->idleTicksAhead(true), 1);
    late.step(false);
    EXPECT_EQ(late.ticksOf(kStatus).size(), 2u);
}

// The number travels in renderXruns, which reaches the script unchanged, so sequences can read it
// back.
std::string frame(int sequence) {
    return R"({"event":"cables","data":[{"cable":0,"renderXruns":)" + std::to_string(sequence) + "}]}";
}

// The sequence numbers the page evaluated, in order.
std::vector<int> sequences(const PollingRig& rig) {
    std::vector<int> out;
    for (const auto& s : rig.scripts) {
        const auto at = s.find("\"renderXruns\":");
        // The text searched for is 14 characters long, so at + 14 is the first digit, and stoi
        // stops at the first character after the number.
        if (at != std::string::npos) out.push_back(std::stoi(s.substr(at + 14)));
    }
    return out;
}

// There is one waiting place: frames 2, 3 and 4 overwrite each other in it, so finishing script 1
// sends 4. Finishing 4 finds nothing waiting, and frame 5 then goes straight out.
TEST(MeterPacing, FramesWhileOneIsInFlightGiveOneMoreScriptWithTheNewest) {
    PollingRig rig;
    rig.polling->onMeterFrame(frame(1));
    rig.polling->onMeterFrame(frame(2));
    rig.polling->onMeterFrame(frame(3));
    rig.polling->onMeterFrame(frame(4));
    EXPECT_EQ(sequences(rig), std::vector<int>{1});
    // This call evaluates the next script, which appends a completion while the front one is still
    // running. A deque keeps references to its elements valid on push_back, so the running
    // function stays in place.
    rig.completions.front()();
    rig.completions.pop_front();
    EXPECT_EQ(sequences(rig), (std::vector<int>{1, 4}));
    rig.completions.front()();
    rig.completions.pop_front();
    EXPECT_TRUE(rig.completions.empty());
    rig.polling->onMeterFrame(frame(5));
    EXPECT_EQ(sequences(rig), (std::vector<int>{1, 4, 5}));
}

// At 999 ms frame 2 is still parked; at 1000 ms script 1 is given up and frame 3 goes out. The
// late completion of script 1 must not be taken for that of script 3, or frame 4 would be sent
// while 3 is still running. Frame 5 replaces 4 and goes when script 3 finishes.
TEST(MeterPacing, AStaleScriptIsOvertakenAndItsLateCompletionStartsNoThird) {
    PollingRig rig;
    rig.polling->onMeterFrame(frame(1));
    rig.nowMs += 999;
    rig.polling->onMeterFrame(frame(2));
    EXPECT_EQ(sequences(rig), std::vector<int>{1});
    rig.nowMs += 1;  // 1000 ms in flight, across the counter's wrap
    rig.polling->onMeterFrame(frame(3));
    EXPECT_EQ(sequences(rig), (std::vector<int>{1, 3}));
    rig.polling->onMeterFrame(frame(4));  // parked behind the newest
    auto overtaken = std::move(rig.completions.front());
    rig.completions.pop_front();
    overtaken();
    EXPECT_EQ(sequences(rig), (std::vector<int>{1, 3}));
    rig.polling->onMeterFrame(frame(5));
    EXPECT_EQ(sequences(rig), (std::vector<int>{1, 3}));
    rig.completions.front()();
    rig.completions.pop_front();
    EXPECT_EQ(sequences(rig), (std::vector<int>{1, 3, 5}));
}

// Overtaking has to empty the waiting place. If frame 2 were still parked when script 3 finishes,
// it would follow 3 and set the page back to older levels.
TEST(MeterPacing, AParkedFrameOlderThanTheOvertakingOneIsNeverSentAfterIt) {
    PollingRig rig;
    rig.polling->onMeterFrame(frame(1));
    rig.nowMs += 500;
    rig.polling->onMeterFrame(frame(2));  // parked
    rig.nowMs += 500;
    rig.polling->onMeterFrame(frame(3));  // overtakes
    for (int i = 0; i < 2; ++i) {
        rig.completions.front()();
        rig.completions.pop_front();
    }
    EXPECT_EQ(sequences(rig), (std::vector<int>{1, 3}));
    EXPECT_TRUE(rig.completions.empty());
}

TEST(MeterPacing, CablesPollRepliesFeedTheSamePathAndBadFramesAreDropped) {
    PollingRig rig;
    rig.metersRefused = true;
    rig.replies["getCables"] = {true, R"({"ok":true,"data":[{"cable":2,"renderXruns":7}]})"};
    rig.step();
    EXPECT_EQ(sequences(rig), std::vector<int>{7});
    // With the script finished nothing is in flight, so a bad frame that got through would be
    // evaluated at once instead of being parked unseen.
    rig.completions.front()();
    rig.completions.pop_front();
    for (const char* bad : {"x", R"({"event":"cables","data":{}})", "[]"})
        rig.polling->onMeterFrame(bad);
    rig.replies["getCables"] = {true, R"({"ok":false,"data":[{"cable":2}]})"};
    rig.step();
    EXPECT_EQ(sequences(rig), std::vector<int>{7});
    EXPECT_EQ(rig.polling->getLastMeterCables(), std::vector<int>{2});
}

TEST(EnginePolling, RepliesAfterThePollingIsGoneAreDropped) {
    PollingRig rig;
    for (int i = 0; i < 15; ++i) rig.step(false);
    rig.polling->onMeterFrame(frame(1));
    // A status request and a meter script are both out at this point, and their callbacks outlive
    // the polling. They have to notice that it is gone instead of reaching into freed memory.
    rig.polling.reset();
    rig.answerAll();
    // Nothing may be appended to completions during this loop, as push_back would invalidate the
    // deque's iterators.
    for (auto& done : rig.completions) done();
    SUCCEED();
}

}  // namespace
