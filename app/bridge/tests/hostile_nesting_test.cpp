// A hostile engine whose replies and meter frames nest arrays or objects past the bound, on
// every request lane and the meter stream: each such text is no valid reply, costs one log
// line and the connection, and the next well-formed reply is used.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/engine_client/engine_client.h"
#include "app/bridge/tests/install_test_support.h"
#include "app/bridge/engine_client/meter_stream.h"
#include "app/bridge/tests/fake_engine_process.h"
#include "tests/support/message_queue.h"
#include "tests/support/sim_world.h"

namespace {

using Clock = std::chrono::steady_clock;

class HostileNestingFixture : public kova::test::SimWorldTest {
protected:
    void SetUp() override { juce::Logger::setCurrentLogger(&log); }
    // JUCE keeps only a pointer to the logger, for the whole process. It is cleared before the
    // fixture's log is destroyed.
    void TearDown() override { juce::Logger::setCurrentLogger(nullptr); }

    std::pair<bool, std::string> exchange(EngineClient& client, const std::string& json) {
        // The callback shares ownership of the result, so a reply that arrives after the wait has
        // timed out still writes to live memory.
        auto reply = std::make_shared<std::optional<std::pair<bool, std::string>>>();
        client.send(json, [reply](bool ok, const juce::String& text) { reply->emplace(ok, text.toStdString()); });
        EXPECT_TRUE(messages.runUntil([&] { return reply->has_value(); }, 20000)) << json;
        // A timeout gives false and an empty text, which the callers treat like a failed request.
        return reply->value_or(std::pair<bool, std::string>{});
    }

    kova::test::CapturingLogger log;
    kova::test::MessageQueue messages;
    kova::test::FakeEngineProcess fake{world};
};

struct NestRow {
    const char* name;
    const char* command;  // picks the lane
    const char* request;
    const char* kind;     // "[" or "{"
    long depth;           // of the whole reply, its own object included
    const char* laterReply;
};

class HostileNesting : public HostileNestingFixture, public ::testing::WithParamInterface<NestRow> {};

TEST_P(HostileNesting, ADeepReplyIsNoReplyAndTheNextOneIsUsed) {
    const NestRow& row = GetParam();
    // For the first row the script reads "getCables nest 0 [ 129 1", then "getCables reply 0" and
    // the good reply. The fake engine thus sends one deep reply and answers properly afterwards.
    fake.start(std::string(row.command) + " nest 0 " + row.kind + " " + std::to_string(row.depth) + " 1\n" + row.command +
               " reply 0 " + row.laterReply + "\n");
    EngineClient client(messages.poster());
    client.start();
    const auto first = exchange(client, row.request);
    EXPECT_FALSE(first.first);
    EXPECT_EQ(log.countContaining("nested deeper than 128 levels"), 1);
    // The connection was closed: the next answer comes over a new one, as soon as the
    // reconnect pacing lets the lane try.
    std::pair<bool, std::string> later;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // An attempt made too early fails without reaching the engine, so the request is repeated.
    // Running the queue for 100 ms in between keeps posted callbacks moving and avoids a busy
    // loop.
    while (!later.first && Clock::now() < deadline) {
        later = exchange(client, row.request);
        if (!later.first) messages.runFor(100);
    }
    EXPECT_TRUE(later.first);
    EXPECT_EQ(later.second, row.laterReply);
    // The count is still one, so neither the failed attempts nor the good reply logged the nesting
    // again.
    EXPECT_EQ(log.countContaining("nested deeper than 128 levels"), 1);
    // Only the connection was dropped; the engine process itself is left running.
    EXPECT_TRUE(fake.running());
}

constexpr const char* kCables = R"({"cmd":"getCables"})";
constexpr const char* kCablesReply = R"({"ok":true,"data":[1,2]})";

// A depth of 129 is the first past the bound. The depths of 100000 and 1000000 would exhaust the
// stack of a reader that recursed once per level before checking. Arrays and objects are both
// tried on getCables, and the last three rows repeat the case on the other lanes.
INSTANTIATE_TEST_SUITE_P(Lanes, HostileNesting, ::testing::Values(
    NestRow{"Arrays129", "getCables", kCables, "[", 129, kCablesReply},
    NestRow{"Objects129", "getCables", kCables, "{", 129, kCablesReply},
    NestRow{"ArraysTenToTheFive", "getCables", kCables, "[", 100000, kCablesReply},
    NestRow{"ObjectsTenToTheFive", "getCables", kCables, "{", 100000, kCablesReply},
    NestRow{"ArraysTenToTheSix", "getCables", kCables, "[", 1000000, kCablesReply},
    NestRow{"ObjectsTenToTheSix", "getCables", kCables, "{", 1000000, kCablesReply},
    NestRow{"StatusLane", "getStatus", R"({"cmd":"getStatus"})", "[", 100000, R"({"ok":true,"data":{"engine":"up"}})"},
    NestRow{"HeavyLane", "restoreChain", R"({"cmd":"restoreChain","cable":4})", "{", 1000000, R"({"ok":true})"},
    NestRow{"IconsLane", "getAppIcons", R"({"cmd":"getAppIcons","paths":["C:\\Apps\\a.exe"]})", "[", 1000000,
            R"({"ok":true,"data":[]})"}),
    [](const ::testing::TestParamInfo<NestRow>& row) { return std::string(row.param.name); });

TEST_F(HostileNestingFixture, TheEngineReadersOwnLimitIsAReply) {
    fake.start(std::string("getCables nest 0 [ 128\n"));
    EngineClient client(messages.poster());
    client.start();
    const auto reply = exchange(client, kCables);
    EXPECT_TRUE(reply.first);
    // The reply's own object is level one, which leaves 127 arrays inside it, each with an opening
    // and a closing bracket. That makes 19 + 254 = 273 bytes, so the text arrived whole.
    EXPECT_EQ(reply.second.size(), std::string(R"({"ok":true,"data":})").size() + 2 * 127);
    EXPECT_EQ(log.countContaining("nested deeper"), 0);
}

struct MeterNestRow {
    const char* name;
    const char* kind;
    long depth;
};

class HostileMeterNesting : public HostileNestingFixture, public ::testing::WithParamInterface<MeterNestRow> {};

TEST_P(HostileMeterNesting, ADeepFrameCostsTheConnectionAndLaterFramesFlow) {
    const MeterNestRow& row = GetParam();
    // The fake engine sends 60 frames a second, and one of them is nested to the row's depth.
    fake.start("", {"--meter-hz", "60", "--meter-nest", std::to_string(row.depth), "--meter-nest-kind", row.kind,
                    "--meter-nest-frames", "1"});
    // Declared before the stream, so it outlives the callback that fills it.
    std::vector<std::string> frames;
    MeterStream stream;
    stream.start([&](const juce::String& f) { frames.push_back(f.toStdString()); }, messages.poster());
    stream.setActive(true);
    ASSERT_TRUE(messages.runUntil([&] { return frames.size() >= 3; }, 15000));
    stream.stop();
    // The nested frame must not be handed on, so everything received has to look like an ordinary
    // meter frame.
    for (const std::string& frame : frames) EXPECT_NE(frame.find("\"renderXruns\":"), std::string::npos);
    EXPECT_EQ(log.countContaining("[MeterStream] a frame nested deeper than 128 levels"), 1);
    int subscriptions = 0;
    // Adds one for each request that contains the subscription command.
    for (const std::string& request : fake.requests()) subscriptions += request.find("subscribeMeters") != std::string::npos;
    // One subscription belongs to the first connection and one to the connection opened after the
    // deep frame.
    EXPECT_EQ(subscriptions, 2);
}

INSTANTIATE_TEST_SUITE_P(Frames, HostileMeterNesting, ::testing::Values(
    MeterNestRow{"Arrays129", "[", 129},
    MeterNestRow{"Objects129", "{", 129},
    MeterNestRow{"ArraysTenToTheFive", "[", 100000},
    MeterNestRow{"ObjectsTenToTheFive", "{", 100000},
    MeterNestRow{"ArraysTenToTheSix", "[", 1000000},
    MeterNestRow{"ObjectsTenToTheSix", "{", 1000000}),
    [](const ::testing::TestParamInfo<MeterNestRow>& row) { return std::string(row.param.name); });

}  // namespace
