/*
 * Runs the engine client against a scripted fake engine and checks what every caller is told when
 * replies arrive, get lost or come late. A request goes through a general or a heavy lane, and its
 * callback comes back through the test's message queue, so nothing is seen until that queue runs.
 * A change whose outcome is unknown first triggers the reconcile handler and then a reply carrying
 * the same token; a lost read just fails with empty text. The tests also cover connection pacing,
 * queue eviction, stopping, time limits and the idle probe.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/bridge/engine_client/engine_client.h"
#include "app/bridge/engine_client/engine_lane.h"
#include "app/bridge/tests/fake_engine_process.h"
#include "tests/support/message_queue.h"
#include "tests/support/sim_world.h"

namespace {

using kova::test::MessageQueue;

struct ClientReply {
    bool ok = false;
    std::string text;
};

// The handler's arguments as received, to compare with the reconcile fields of the reply text.
struct ReconcileCall {
    juce::uint64 token;
    std::string command;
    int cable;
    bool heavy;
};

// Clients are locals of the tests, so they are gone before the queue, the fake and the vectors
// that their callbacks write to.
class EngineClientFixture : public kova::test::SimWorldTest {
protected:
    void startFake(const std::string& script, std::vector<std::string> extra = {}) { fake.start(script, std::move(extra)); }
    std::vector<std::string> requestsSeen() const { return fake.requests(); }
    bool waitForRequests(std::size_t count, int timeoutMs) const { return fake.waitForRequests(count, timeoutMs); }

    std::unique_ptr<EngineClient> makeClient() {
        // The client is returned unstarted. Tests call start() themselves, and the eviction test
        // depends on leaving it out so that nothing drains the queue.
        auto client = std::make_unique<EngineClient>(messages.poster());
        client->setReconcileHandler([this](juce::uint64 token, const juce::String& command, int cable, bool heavy) {
            reconciles.push_back({token, command.toStdString(), cable, heavy});
            // `order` is shared with the reply callbacks, which makes the sequence of reconcile
            // and reply visible; `reconciles` alone could not show it.
            order.push_back("reconcile " + std::to_string(token));
        });
        return client;
    }

    // Sends one request and runs the message queue until its answer came.
    ClientReply exchange(EngineClient& client, const std::string& json, int timeoutMs = 15000) {
        // Shared with the callback, because after a timeout this function returns while the
        // callback may still be pending. The timeout then yields ok=false with empty text, which
        // looks like a refusal, so the EXPECT below is what tells them apart.
        auto reply = std::make_shared<std::optional<ClientReply>>();
        client.send(json, [this, reply](bool ok, const juce::String& text) {
            reply->emplace(ClientReply{ok, text.toStdString()});
            order.push_back("reply");
        });
        EXPECT_TRUE(messages.runUntil([&] { return reply->has_value(); }, timeoutMs)) << json;
        return reply->value_or(ClientReply{});
    }

    MessageQueue messages;
    kova::test::FakeEngineProcess fake{world};
    std::vector<ReconcileCall> reconciles;
    std::vector<std::string> order;
};

// Ends in a comma on purpose: the expected texts below append the token, command, cable and heavy
// fields and close the object.
constexpr const char* kUncertainPrefix =
    R"({"ok":false,"error":"engine outcome uncertain; reconciliation required","reconcileRequired":true,)";

// Rows hold bare pointers, so the texts they point to must outlive them. That is why the composed
// ones are namespace-level strings defined ahead of the tables.
struct OutcomeRow {
    const char* name;
    const char* script;
    const char* request;
    bool ok;
    const char* text;  // exact reply text
    bool reconciled;
};

class EngineClientOutcome : public EngineClientFixture, public ::testing::WithParamInterface<OutcomeRow> {
protected:
    // The row's request against a fake started with its script and `fakeOptions`: one answer,
    // a reconcile before it where the row has one, and the request seen once.
    void answersOnce(std::vector<std::string> fakeOptions = {}) {
        const OutcomeRow& row = GetParam();
        startFake(row.script, std::move(fakeOptions));
        auto client = makeClient();
        client->start();
        const ClientReply reply = exchange(*client, row.request);
        EXPECT_EQ(reply.ok, row.ok);
        EXPECT_EQ(reply.text, row.text);
        EXPECT_EQ(reconciles.size(), row.reconciled ? 1u : 0u);
        if (row.reconciled) {
            // Token 1 is certain because every row makes a new client and sends one request.
            EXPECT_EQ(order, (std::vector<std::string>{"reconcile 1", "reply"}));
        }
        // Exactly one entry, also where the reply was lost: a change that may already have been
        // applied must not be sent a second time.
        EXPECT_EQ(requestsSeen(), std::vector<std::string>{row.request});
    }
};

TEST_P(EngineClientOutcome, AnswersOnceAsTheServerBehaves) { answersOnce(); }

// gtest accepts only letters, digits and underscores in these names, and they must be unique
// within a table.
std::string outcomeRowName(const ::testing::TestParamInfo<OutcomeRow>& info) { return info.param.name; }

const std::string kUncertainSetMute = std::string(kUncertainPrefix) +
                                      R"("reconcileToken":"1","reconcileCommand":"setMute","reconcileCable":2,"reconcileHeavy":false})";
const std::string kUncertainRestore = std::string(kUncertainPrefix) +
                                      R"("reconcileToken":"1","reconcileCommand":"restoreChain","reconcileCable":4,"reconcileHeavy":true})";

// A script line gives the command, what the fake does, a delay and perhaps a reply text. The ok
// flag means that a JSON object came back, not that the engine agreed: UnknownCommand is ok=true
// around a body saying false. An array, plain text, an empty frame or a cut connection counts as
// no reply. Then setMute and restoreChain become uncertain, while getCables and openPluginEditor
// simply fail with empty text.
INSTANTIATE_TEST_SUITE_P(Rows, EngineClientOutcome, ::testing::Values(
    OutcomeRow{"NormalReply", "getCables reply 0 {\"ok\":true,\"data\":[1,2]}\n", R"({"cmd":"getCables"})", true,
               R"({"ok":true,"data":[1,2]})", false},
    OutcomeRow{"UnknownCommand", "* reply 0 {\"ok\":false,\"error\":\"unknown command\"}\n", R"({"cmd":"fooBar"})", true,
               R"({"ok":false,"error":"unknown command"})", false},
    OutcomeRow{"EmptyFrameMutation", "setMute empty 0\n", R"({"cmd":"setMute","cable":2,"mute":true})", false,
               kUncertainSetMute.c_str(), true},
    OutcomeRow{"EmptyFrameRead", "getCables empty 0\n", R"({"cmd":"getCables"})", false, "", false},
    OutcomeRow{"ArrayMutation", "setMute reply 0 []\n", R"({"cmd":"setMute","cable":2,"mute":true})", false,
               kUncertainSetMute.c_str(), true},
    OutcomeRow{"ArrayRead", "getCables reply 0 []\n", R"({"cmd":"getCables"})", false, "", false},
    OutcomeRow{"NotJson", "setMute reply 0 hello\n", R"({"cmd":"setMute","cable":2,"mute":true})", false,
               kUncertainSetMute.c_str(), true},
    OutcomeRow{"EditorClosedAfterReading", "openPluginEditor close 0\n", R"({"cmd":"openPluginEditor","cable":1,"slot":0})", false,
               "", false},
    OutcomeRow{"ClosedAfterTheHeader", "setMute header 0\n", R"({"cmd":"setMute","cable":2,"mute":true})", false,
               kUncertainSetMute.c_str(), true},
    OutcomeRow{"ReplyOverSixteenMiB", "setMute huge 0\n", R"({"cmd":"setMute","cable":2,"mute":true})", false,
               kUncertainSetMute.c_str(), true},
    OutcomeRow{"HeavyClosedAfterReading", "restoreChain close 0\n", R"({"cmd":"restoreChain","cable":4})", false,
               kUncertainRestore.c_str(), true}),
    outcomeRowName);

// An engine whose accept thread gets the processor late, as on a loaded machine: the lane
// waits for it to take the connection, so a change is answered, or is uncertain when its reply
// is lost, and never reads as an engine that is not there.
constexpr const char* kAcceptDelayMs = "300";

// Closing an editor is treated as a heavy change and needs reconciling, unlike opening one, whose
// lost reply is a plain failure.
const std::string kUncertainCloseEditor =
    std::string(kUncertainPrefix) +
    R"("reconcileToken":"1","reconcileCommand":"closePluginEditor","reconcileCable":0,"reconcileHeavy":true})";

// Adds nothing but a suite name, so that the delayed runs get their own table instead of repeating
// the rows above.
class SlowlyAcceptingEngine : public EngineClientOutcome {};

TEST_P(SlowlyAcceptingEngine, AnswersAsTheServerBehaves) { answersOnce({"--accept-delay", kAcceptDelayMs}); }

// With an empty script the fake answers {"ok":true}, which the first two rows expect. In the
// others `* close 0` matches any command, so the result depends only on how the client classes the
// request.
INSTANTIATE_TEST_SUITE_P(Rows, SlowlyAcceptingEngine, ::testing::Values(
    OutcomeRow{"GeneralChange", "", R"({"cmd":"setMute","cable":2,"mute":true})", true, R"({"ok":true})", false},
    OutcomeRow{"HeavyChange", "", R"({"cmd":"restoreChain","cable":4})", true, R"({"ok":true})", false},
    OutcomeRow{"GeneralChangeReplyLost", "* close 0\n", R"({"cmd":"setMute","cable":2,"mute":true})", false,
               kUncertainSetMute.c_str(), true},
    OutcomeRow{"HeavyChangeReplyLost", "* close 0\n", R"({"cmd":"restoreChain","cable":4})", false,
               kUncertainRestore.c_str(), true},
    OutcomeRow{"EditorCloseReplyLost", "* close 0\n", R"({"cmd":"closePluginEditor","cable":0,"slotId":1})", false,
               kUncertainCloseEditor.c_str(), true},
    OutcomeRow{"EditorOpenReplyLost", "* close 0\n", R"({"cmd":"openPluginEditor","cable":0,"slotId":1})", false, "", false},
    OutcomeRow{"ReadReplyLost", "* close 0\n", R"({"cmd":"getCables"})", false, "", false}),
    outcomeRowName);

using EngineClientTest = EngineClientFixture;

// A slow accept costs only the first heavy request's open; that connection then serves the
// requests after it, which the lane's pacing would otherwise have refused for a second.
TEST_F(EngineClientTest, ASlowlyAcceptingEngineAnswersEveryHeavyRequestInTurn) {
    startFake("", {"--accept-delay", kAcceptDelayMs});
    auto client = makeClient();
    client->start();
    for (const char* json : {R"({"cmd":"removePlugin","cable":0})", R"({"cmd":"restoreChain","cable":2})",
                             R"({"cmd":"closePluginEditor","cable":2,"slotId":1})"}) {
        const ClientReply reply = exchange(*client, json);
        EXPECT_TRUE(reply.ok) << json;
        EXPECT_EQ(reply.text, R"({"ok":true})") << json;
    }
    // No reconcile and three requests seen for three sent: the slow accept led to neither a lost
    // outcome nor a repeat.
    EXPECT_TRUE(reconciles.empty());
    EXPECT_EQ(requestsSeen().size(), 3u);
}

TEST_F(EngineClientTest, AnIdleClosedConnectionIsWrittenAgainAndAnswered) {
    startFake("", {"--idle-close", "200"});
    auto client = makeClient();
    client->start();
    EXPECT_TRUE(exchange(*client, R"({"cmd":"setMute","cable":0,"mute":true})").ok);
    // The server has dropped the idle connection, and the next attempt is no longer paced.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const ClientReply again = exchange(*client, R"({"cmd":"setMute","cable":0,"mute":false})");
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.text, R"({"ok":true})");
    // The fake never received anything on the connection it had dropped, so sending again cannot
    // apply the change twice and nothing needs reconciling.
    EXPECT_TRUE(reconciles.empty());
    EXPECT_EQ(requestsSeen().size(), 2u);
}

TEST_F(EngineClientTest, WithoutAnEngineRequestsFailAtOnceAndAttemptsArePaced) {
    auto client = makeClient();
    client->start();
    const auto before = std::chrono::steady_clock::now();
    for (const char* json : {R"({"cmd":"setMute","cable":0,"mute":true})", R"({"cmd":"getCables"})", R"({"cmd":"setGain"})"}) {
        const ClientReply reply = exchange(*client, json);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.text, "");
    }
    // Three failures within 900 ms show that a refused request does not wait for the next
    // permitted attempt.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(900));
    EXPECT_TRUE(reconciles.empty());

    // The engine appears, but the general lane tried less than a second ago.
    startFake("");
    const auto sinceFirst = std::chrono::steady_clock::now() - before;
    // Time is counted from before the first attempt, so it overstates the lane's real wait. At 150
    // ms the refusal is certain and is checked; at 850 ms it is too near the one-second limit, and
    // the check is skipped.
    if (sinceFirst < std::chrono::milliseconds(800)) {
        EXPECT_FALSE(exchange(*client, R"({"cmd":"setGain"})").ok);
        EXPECT_TRUE(requestsSeen().empty());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_TRUE(exchange(*client, R"({"cmd":"setGain"})").ok);
    EXPECT_EQ(requestsSeen(), std::vector<std::string>{R"({"cmd":"setGain"})"});
}

TEST_F(EngineClientTest, ReconcileRunsFirstAndTokensRiseInSendOrderAcrossLanes) {
    startFake("* empty 0\n");
    auto client = makeClient();
    client->start();
    const std::vector<std::string> requests = {R"({"cmd":"setMute","cable":1})", R"({"cmd":"restoreChain","cable":2})",
                                               R"({"cmd":"setGain","cable":3})", R"({"cmd":"addExternalPlugin","cable":4})"};
    // Sized up front because the callbacks write by index, and they run later, inside runUntil.
    std::vector<std::string> replies(requests.size());
    int answered = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // A failed exchange closes the lane's connection; the next one may connect again
        // only a second later.
        if (i == 2) {
            // Requests 0 and 2 share the general lane, 1 and 3 the heavy one. By the time request
            // 2 goes out, both lanes have lost their connection, so this single pause serves
            // request 3 as well.
            ASSERT_TRUE(messages.runUntil([&] { return answered == 2; }, 15000));
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        }
        // One connection at a time: the fake takes them one by one, within the open's wait for
        // the hand-shake (which a slowed-down fake, as under ThreadSanitizer, can miss for a
        // second client).
        if (i == 1 || i == 3) {
            ASSERT_TRUE(messages.runUntil([&] { return answered == static_cast<int>(i); }, 15000));
        }
        // `i` is copied because the loop may have moved on when the callback runs; the other
        // captures are references to locals that stay alive until all four answers are in.
        client->send(requests[i], [&, i](bool ok, const juce::String& text) {
            EXPECT_FALSE(ok);
            replies[i] = text.toStdString();
            ASSERT_FALSE(order.empty());
            // Its own reconcile call came just before.
            const auto token = juce::JSON::parse(text).getProperty("reconcileToken", {}).toString().toStdString();
            EXPECT_EQ(order.back(), "reconcile " + token);
            order.push_back("reply");
            ++answered;
        });
    }
    ASSERT_TRUE(messages.runUntil([&] { return answered == 4; }, 15000));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const juce::var reply = juce::JSON::parse(replies[i]);
        // Tokens start at 1 and are shared by both lanes: requests 0 to 3 get "1" to "4", and the
        // cables were chosen to give the same numbers. Odd indexes are the heavy commands.
        EXPECT_EQ(reply.getProperty("reconcileToken", {}).toString(), juce::String(i + 1));
        EXPECT_EQ(static_cast<int>(reply.getProperty("reconcileCable", {})), static_cast<int>(i + 1));
        EXPECT_EQ(static_cast<bool>(reply.getProperty("reconcileHeavy", {})), i % 2 == 1);
    }
    ASSERT_EQ(reconciles.size(), 4u);
}

TEST_F(EngineClientTest, AFullQueueEvictsPollsThenReadsThenTheOldest) {
    auto client = makeClient();  // not started: everything stays queued
    std::vector<std::string> evicted;
    // The name is copied into the callback, so it is still valid when an eviction is reported much
    // later.
    auto note = [&](std::string name) {
        return [&evicted, name](bool ok, const juce::String& text) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(text.isEmpty());
            evicted.push_back(name);
        };
    };
    client->send(R"({"cmd":"setMute","cable":0})", note("first mutation"));
    client->send(R"({"cmd":"getCables"})", note("poll"));
    client->send(R"({"cmd":"getPluginState"})", note("read"));
    // Three requests are queued already and this adds 61, for i from 3 to 63, which makes 64:
    // exactly full, with nothing evicted yet.
    for (int i = 3; i < 64; ++i) client->send(R"({"cmd":"setGain"})", note("mutation " + std::to_string(i)));
    messages.runFor(50);
    EXPECT_TRUE(evicted.empty());
    // From here every send pushes one out: the 65th the poll, the 66th the other read, and the
    // 67th, with only changes left, the oldest change. The newcomer itself stays queued.
    client->send(R"({"cmd":"setGain"})", note("65th"));
    client->send(R"({"cmd":"setGain"})", note("66th"));
    client->send(R"({"cmd":"setGain"})", note("67th"));
    messages.runFor(50);
    EXPECT_EQ(evicted, (std::vector<std::string>{"poll", "read", "first mutation"}));
    client->stop();
    messages.runFor(50);
    // Still three after stop(): the 64 requests left in the queue are dropped without a callback.
    EXPECT_EQ(evicted.size(), 3u);
    EXPECT_TRUE(reconciles.empty());
}

TEST_F(EngineClientTest, StopCutsABlockedHeavyReadAndRunsNoQueuedCallback) {
    startFake("restoreChain silent 0\n");
    auto client = makeClient();
    client->start();
    std::vector<ClientReply> replies;
    for (int i = 0; i < 3; ++i) {
        client->send(R"({"cmd":"restoreChain","cable":0})",
                     [&](bool ok, const juce::String& text) { replies.push_back({ok, text.toStdString()}); });
    }
    // Wait until the fake has read the first request; otherwise stop() might find all three still
    // queued and there would be no blocked read to cut.
    ASSERT_TRUE(waitForRequests(1, 5000));
    const auto before = std::chrono::steady_clock::now();
    client->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2000));
    messages.runFor(100);
    // The request in flight ends without an outcome; the queued ones are dropped unanswered.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].ok);
    EXPECT_EQ(replies[0].text, "");
    // restoreChain would normally turn uncertain when its reply is lost, but a stop reports plain
    // failure and asks for no reconciliation.
    EXPECT_TRUE(reconciles.empty());
}

using EngineClientLongTest = EngineClientFixture;

TEST_F(EngineClientLongTest, SetRouteHasEightSeconds) {
    // Both requests are the same command, so the script picks its line by a piece of the request
    // text, the cable. The delays lie on either side of the limit: 6000 ms is answered, 9000 ms is
    // given up at eight seconds.
    startFake("~\"cable\":1 reply 6000 {\"ok\":true,\"data\":\"late\"}\n~\"cable\":2 reply 9000 {\"ok\":true}\n");
    auto early = makeClient();
    // A second client gives the late request its own lane; in a shared one it would wait behind
    // the early request.
    auto late = makeClient();
    early->start();
    late->start();
    std::optional<ClientReply> first, second;
    early->send(R"({"cmd":"setRoute","cable":1})", [&](bool ok, const juce::String& text) { first.emplace(ClientReply{ok, text.toStdString()}); });
    late->send(R"({"cmd":"setRoute","cable":2})", [&](bool ok, const juce::String& text) { second.emplace(ClientReply{ok, text.toStdString()}); });
    ASSERT_TRUE(messages.runUntil([&] { return first && second; }, 20000));
    EXPECT_TRUE(first->ok);
    EXPECT_EQ(first->text, R"({"ok":true,"data":"late"})");
    EXPECT_FALSE(second->ok);
    EXPECT_EQ(juce::JSON::parse(second->text).getProperty("reconcileCommand", {}).toString(), "setRoute");
    // One entry for two clients that report to the same handler: only the timed-out route was
    // uncertain.
    ASSERT_EQ(reconciles.size(), 1u);
    EXPECT_EQ(reconciles[0].cable, 2);
}

TEST_F(EngineClientLongTest, TheHeavyLaneProbesAnIdleConnectionAndDropsItUnanswered) {
    // The value is static and so applies to the lanes of every client; it is lowered before this
    // one starts.
    EngineClient::Lane::setKeepAliveIdleMsForTesting(300);
    startFake("getStatus silent 0\n");
    auto client = makeClient();
    client->start();
    EXPECT_TRUE(exchange(*client, R"({"cmd":"removePlugin","cable":0})").ok);
    // The second request is the lane's own probe, sent after 300 ms of idling; the test sends only
    // the first.
    ASSERT_TRUE(waitForRequests(2, 3000));
    EXPECT_EQ(requestsSeen()[1], R"({"cmd":"getStatus"})");
    // Unanswered for 4 s: only then is the heavy connection closed, and the next heavy
    // request connects again and is answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_TRUE(exchange(*client, R"({"cmd":"removePlugin","cable":1})").ok);
    // Read straight after the answer, since another 300 ms of idling could put a new probe last.
    EXPECT_EQ(requestsSeen().back(), R"({"cmd":"removePlugin","cable":1})");
    EngineClient::Lane::setKeepAliveIdleMsForTesting(25000);
}

}  // namespace
