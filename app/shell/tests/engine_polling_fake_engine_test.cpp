// The polling ticked by hand against the fake engine through the real engine client: each
// tick's requests are answered before the next tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/engine_client/engine_client.h"
#include "app/bridge/tests/fake_engine_process.h"
#include "app/shell/web_view/engine_polling.h"
#include "tests/support/message_queue.h"
#include "tests/support/sim_world.h"

namespace {

// Joins the polling to a real EngineClient through hooks and records the scripts meant for the
// page in `scripts`. No timer runs: a test calls tick(), which fires one timer callback and runs
// the message queue until the requests it sent are answered.
class PollingAgainstFakeEngine : public kova::test::SimWorldTest {
protected:
    void SetUp() override {
        fake = std::make_unique<kova::test::FakeEngineProcess>(world);
        // 480 frames at 48000 per second last 10 ms, the latencyMs the test looks for.
        fake->start(R"(getStatus reply 0 {"ok":true,"data":{"running":true,"wasapiRate":48000,"wasapiBufferFrames":480}})" "\n"
                    R"(getRoutes reply 0 {"ok":true,"data":[{"cable":1,"apps":[]}]})" "\n");
        client = std::make_unique<EngineClient>(messages.poster());
        client->start();
        EnginePolling::Hooks hooks;
        hooks.isConnected = [this] { return client->isConnected(); };
        hooks.send = [this](juce::String request, EnginePolling::ReplyCallback onReply) {
            // Counted before sending and released before onReply runs, so a follow-up request sent
            // from onReply is counted on its own and tick() waits for it as well.
            ++open;
            client->send(std::move(request), [this, onReply](bool ok, const juce::String& text) {
                --open;
                onReply(ok, text);
            });
        };
        // A hidden window: the test expects no getCables requests in this state.
        hooks.isShowing = [] { return false; };
        // Reports completion at once, as if the page had run the script, so the polling is never
        // left waiting for an evaluation.
        hooks.evaluate = [this](const juce::String& script, std::function<void()> done) {
            scripts.push_back(script.toStdString());
            if (done) done();
        };
        polling = std::make_unique<EnginePolling>(std::move(hooks));
    }
    // The polling goes first because its hooks call into the client.
    void TearDown() override {
        polling.reset();
        client->stop();
    }
    void tick() {
        polling->timerCallback();
        ASSERT_TRUE(messages.runUntil([&] { return open == 0; }, 20000));
    }
    // Matches the whole request text. Once `fake` is reset, the answer comes from `lastSeen`,
    // which must be filled beforehand.
    int countOf(const std::string& request) const {
        const auto seen = fake ? fake->requests() : lastSeen;
        return static_cast<int>(std::count(seen.begin(), seen.end(), request));
    }
    // Counts scripts, not occurrences: one script that holds the text twice counts once.
    int scriptsWith(const std::string& part) const {
        return static_cast<int>(std::count_if(scripts.begin(), scripts.end(),
                                              [&](const std::string& s) { return s.find(part) != std::string::npos; }));
    }

    kova::test::MessageQueue messages;
    std::unique_ptr<kova::test::FakeEngineProcess> fake;
    std::vector<std::string> lastSeen;
    std::unique_ptr<EngineClient> client;
    std::unique_ptr<EnginePolling> polling;
    std::vector<std::string> scripts;
    int open = 0;
};

TEST_F(PollingAgainstFakeEngine, PollsAtTheirTicksAndReportsTheLossOnce) {
    // The first tick is disconnected: its probe connects the status lane.
    tick();
    ASSERT_TRUE(client->isConnected());
    // Status requests up to the first connection are subtracted, so the 4 below belong to the 60
    // ticks alone, one per 15 on average.
    const int statusBefore = countOf(R"({"cmd":"getStatus"})");
    for (int i = 0; i < 60; ++i) tick();
    EXPECT_EQ(countOf(R"({"cmd":"getStatus"})") - statusBefore, 4);
    EXPECT_EQ(countOf(R"({"cmd":"getRoutes"})"), 2);
    EXPECT_EQ(countOf(R"({"cmd":"listDevices"})"), 1);
    EXPECT_EQ(countOf(R"({"cmd":"getCables"})"), 0);  // hidden
    // The scripted status has no graphReady, and the page is given null for it.
    EXPECT_EQ(scriptsWith(R"("engineState",{"running":true,"graphReady":null)"), 4);
    EXPECT_EQ(scriptsWith(R"("latencyMs":10.0)"), 4);
    // Two getRoutes replies with the same list give one event, as an unchanged list is not sent
    // again.
    EXPECT_EQ(scriptsWith("routeStatus"), 1);
    EXPECT_EQ(scriptsWith(R"(window.__kova_emit__?.("deviceListChange")"), 0);  // the default reply has no "data"

    // Makes cables 0 and 3 known to the polling, so that the loss has meters to bring back to
    // zero.
    polling->onMeterFrame(R"({"event":"cables","data":[{"cable":0},{"cable":3}]})");
    lastSeen = fake->requests();
    fake.reset();
    // The client may take several ticks to notice that the engine is gone, so this loops up to a
    // bound instead of assuming a number.
    for (int i = 0; i < 400 && client->isConnected(); ++i) tick();
    ASSERT_FALSE(client->isConnected());
    // Further ticks while disconnected must not report the loss again.
    for (int i = 0; i < 5; ++i) tick();
    EXPECT_EQ(scriptsWith("connectionLost"), 1);
    const auto lost = std::find_if(scripts.begin(), scripts.end(), [](const std::string& s) { return s.find("connectionLost") != std::string::npos; });
    ASSERT_NE(lost, scripts.end());
    // The zeroed levels of both cables are looked for in the very script that carries
    // connectionLost.
    EXPECT_NE(lost->find(R"("channelUpdate",{"cable":0,"levelL":0.0)"), std::string::npos);
    EXPECT_NE(lost->find(R"("channelUpdate",{"cable":3,"levelL":0.0)"), std::string::npos);
}

}  // namespace
