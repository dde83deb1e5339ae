/*
 * Checks an effect chain through its visible results: returned ids, slot order, log lines, summed
 * latency, JSON text and sound rendered in an audio graph. Tests build a stub effect, set its
 * public fields, then move it into the chain, which owns it from there; raw pointers kept for
 * later checks rely on the chain still holding the slot. Graph tests follow a fixed order: fill
 * the chain, set the slot flags, register nodes, lay the edges, prepare, then process. Id tests
 * may swap the process-wide random source, so their fixture puts it back afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "engine/core/graph/audio_graph.h"
#include "engine/effects/plugin_chain.h"
#include "engine/effects/tests/test_effects.h"

namespace kova::test {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Returns the concrete type rather than a base pointer, so a test can still set latency, mayReport
// and similar fields before handing the effect over.
std::unique_ptr<StubEffect> stub(const char* type = "stub", std::atomic<int>* destroyed = nullptr) {
    return std::make_unique<StubEffect>(type, destroyed);
}

class PluginChainIds : public ::testing::Test {
protected:
    // The random source is global and would outlast the test that set it. TearDown runs even after
    // a failed ASSERT, so later tests do not inherit a failing or constant source.
    void TearDown() override { setInstanceIdRandomSourceForTesting(nullptr); }
};

TEST(PluginChainLimits, HundredFirstAddIsRefusedDestroyedAndConsumesNoId) {
    std::atomic<int> destroyed{0};  // outlives the chain, whose slots count into it
    PluginChain chain(0);
    // Slot ids start at 1 and go up by one, so the add at index i returns i + 1; 0 is kept free to
    // mean a refusal.
    for (std::uint32_t i = 0; i < PluginChain::kMaxSlots; ++i) {
        ASSERT_EQ(chain.appendPlugin(stub("stub", &destroyed), ""), i + 1);
    }
    // GoogleTest allows one stdout capture at a time, so a CaptureStdout must be closed by
    // GetCapturedStdout before the next one starts.
    CaptureStdout();
    EXPECT_EQ(chain.appendPlugin(stub("stub", &destroyed), ""), 0u);
    EXPECT_EQ(chain.addPlugin(stub("stub", &destroyed), 0, "fresh-id"), 0u);
    EXPECT_EQ(GetCapturedStdout(), "") << "a refused add is silent";
    // The two refused effects were passed by value as unique_ptr, so they die with the call, while
    // the 100 in slots are still alive and uncounted.
    EXPECT_EQ(destroyed.load(), 2);
    EXPECT_EQ(chain.slots.size(), 100u);
    // After ids 1 to 100 the next is 101; a refused add must not move this counter.
    EXPECT_EQ(chain.nextSlotId, 101u);
    EXPECT_EQ(chain.addPlugin(nullptr, 0, ""), 0u);
    // Node ids of the last slot stay inside the cable's range.
    chain.slots.back()->graphNodeId = 0;
    // The slot is still listed although its graphNodeId was just zeroed, so the list does not
    // depend on that stored field.
    EXPECT_EQ(chain.graphNodeIds().size(), 100u);
}

TEST(PluginChainAdd, PositionBeyondTheEndAppendsAndIsLoggedAsActual) {
    PluginChain chain(2);
    for (int i = 0; i < 3; ++i) ASSERT_NE(chain.appendPlugin(stub(), ""), 0u);
    CaptureStdout();
    // Position 7 lies past the three existing slots, so the effect lands at index 3, and the log
    // must report 3 rather than the requested 7.
    const std::uint32_t id = chain.addPlugin(stub("late"), 7, "");
    // An effect whose type id has no text is logged as a question mark, which keeps the log line
    // readable.
    const std::uint32_t first = chain.addPlugin(std::make_unique<StubEffect>(""), 0, "");
    const std::string log = GetCapturedStdout();
    EXPECT_EQ(id, 4u);
    EXPECT_EQ(chain.slotPosition(id), 4);  // after the insert at 0
    EXPECT_EQ(chain.slotPosition(first), 0);
    EXPECT_NE(log.find("[PluginChain] Cable 2: added late at position 3 (id=4)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[PluginChain] Cable 2: added ? at position 0 (id=5)\n"), std::string::npos) << log;
    EXPECT_TRUE(chain.slots[0]->enabled);
    EXPECT_FALSE(chain.slots[0]->plugin->bypassed.load());
}

TEST(PluginChainAdd, RefusedAddConsumesNoSlotId) {
    PluginChain chain(0);
    // A takes id 1 and B takes 2. C repeats A's instance id and is refused, so D must get 3, not
    // 4.
    EXPECT_EQ(chain.appendPlugin(stub("A"), "same"), 1u);
    EXPECT_EQ(chain.appendPlugin(stub("B"), ""), 2u);
    EXPECT_EQ(chain.appendPlugin(stub("C"), "same"), 0u);
    EXPECT_EQ(chain.appendPlugin(stub("D"), ""), 3u);
    ASSERT_EQ(chain.slots.size(), 3u);
    EXPECT_STREQ(chain.slots[2]->plugin->typeId(), "D");
}

// One requested instance id and whether the chain takes it. The name becomes the test's suffix,
// which GoogleTest limits to letters, digits and underscores.
struct IdCase {
    const char* name;
    std::string requested;
    bool accepted;
};

class PluginChainRequestedId : public ::testing::TestWithParam<IdCase> {};

TEST_P(PluginChainRequestedId, IsTakenAsIsOrRefusedNeverReplaced) {
    const IdCase& tc = GetParam();
    PluginChain chain(1);
    const std::uint32_t id = chain.appendPlugin(stub(), tc.requested);
    // A refusal must leave no slot behind; the chain may not fall back to a generated id, since
    // the caller would then hold an id that names nothing.
    if (!tc.accepted) {
        EXPECT_EQ(id, 0u);
        EXPECT_TRUE(chain.slots.empty());
        return;
    }
    ASSERT_EQ(id, 1u);
    EXPECT_EQ(chain.slots[0]->instanceId, tc.requested);
    EXPECT_EQ(chain.appendPlugin(stub(), tc.requested), 0u) << "same id again on the same chain";
    // Uniqueness holds within one chain. A second chain accepts the same id and starts its own
    // slot ids at 1 again.
    PluginChain other(2);
    EXPECT_EQ(other.appendPlugin(stub(), tc.requested), 1u) << "same id on another cable";
}

// Accepted ids have 1 to 64 characters from letters, digits, hyphen and underscore. The table
// tests both sides of the upper length limit, and the last row holds a two-byte UTF-8 letter to
// show that bytes outside ASCII are refused.
INSTANTIATE_TEST_SUITE_P(PluginChain, PluginChainRequestedId,
                         ::testing::Values(IdCase{"MixedTen", "Ab-9_zY-x_", true}, IdCase{"One", "x", true},
                                           IdCase{"SixtyFour", std::string(64, 'a'), true},
                                           IdCase{"SixtyFive", std::string(65, 'a'), false},
                                           IdCase{"Dot", "pi-a.b", false}, IdCase{"Space", "a b", false},
                                           IdCase{"NonAscii", "caf\xc3\xa9", false}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_F(PluginChainIds, GeneratedIdsArePiAndThirtyTwoLowerHexDigits) {
    PluginChain chain(0);
    // The anchored pattern wants exactly 35 characters: the three of the prefix and 32 lower-case
    // digits, two for each of 16 random bytes.
    const std::regex shape("^pi-[0-9a-f]{32}$");
    for (int i = 0; i < 20; ++i) ASSERT_NE(chain.appendPlugin(stub(), ""), 0u);
    for (const auto& slot : chain.slots) EXPECT_TRUE(std::regex_match(slot->instanceId, shape)) << slot->instanceId;
    EXPECT_NE(chain.slots[0]->instanceId, chain.slots[1]->instanceId);
}

TEST_F(PluginChainIds, BytesBecomeTwoDigitsHighNibbleFirst) {
    setInstanceIdRandomSourceForTesting([](std::uint8_t* bytes, std::size_t count) {
        // Byte i becomes 0xF0 + i, so 16 bytes run from f0 to ff. Differing nibbles expose a
        // swapped digit order, and the rising values expose a wrong byte order.
        for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(0xF0 + i);
        return true;
    });
    EXPECT_EQ(generatePluginInstanceId(), "pi-f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
}

// Lives at namespace scope because the random sources that count into it are lambdas without
// captures. It carries over between steps, so the test zeroes it before each count.
std::atomic<int> g_randomCalls{0};

TEST_F(PluginChainIds, GeneratorFailureOrEightCollisionsRefuseTheAdd) {
    setInstanceIdRandomSourceForTesting([](std::uint8_t*, std::size_t) {
        g_randomCalls.fetch_add(1);
        return false;
    });
    PluginChain chain(0);
    g_randomCalls = 0;
    EXPECT_EQ(generatePluginInstanceId(), "");
    EXPECT_EQ(chain.appendPlugin(stub(), ""), 0u);
    // The direct call asks the generator once and does not retry; the add makes eight attempts
    // before giving up, which gives nine calls.
    EXPECT_EQ(g_randomCalls.load(), 1 + 8);
    EXPECT_EQ(chain.appendPlugin(stub(), "given"), 1u) << "a requested id needs no generator";

    // This source succeeds but returns the same bytes on each call, so the first add gets a valid
    // id and a later one can only produce that id again.
    setInstanceIdRandomSourceForTesting([](std::uint8_t* bytes, std::size_t count) {
        g_randomCalls.fetch_add(1);
        for (std::size_t i = 0; i < count; ++i) bytes[i] = 0xAB;
        return true;
    });
    EXPECT_EQ(chain.appendPlugin(stub(), ""), 2u);
    // The successful add above already called the source, so the count restarts here to measure
    // the colliding add alone.
    g_randomCalls = 0;
    EXPECT_EQ(chain.appendPlugin(stub(), ""), 0u) << "every attempt collides";
    EXPECT_EQ(g_randomCalls.load(), 8);
    // The requested id and the first generated one took slot ids 1 and 2; the adds refused before,
    // between and after them took none.
    EXPECT_EQ(chain.nextSlotId, 3u);
}

// A lookup succeeds when slot id and instance id agree on one slot. A valid pair half, an unknown
// slot, a malformed instance id or a null chain all give null rather than a near match, and letter
// case counts.
TEST(PluginChainFind, BothIdsMustNameTheSameSlot) {
    PluginChain chain(0);
    const std::uint32_t a = chain.appendPlugin(stub(), "alpha");
    const std::uint32_t b = chain.appendPlugin(stub(), "beta");
    EXPECT_EQ(findChainSlot(&chain, b, "beta"), chain.findSlot(b));
    EXPECT_EQ(findChainSlot(&chain, a, "beta"), nullptr);
    EXPECT_EQ(findChainSlot(&chain, 99, "beta"), nullptr);
    EXPECT_EQ(findChainSlot(&chain, a, ""), nullptr);
    EXPECT_EQ(findChainSlot(&chain, a, "alp.ha"), nullptr);
    EXPECT_EQ(findChainSlot(nullptr, a, "alpha"), nullptr);
    EXPECT_EQ(chain.findSlotByInstanceId("ALPHA"), nullptr);
    EXPECT_EQ(chain.findSlotByInstanceId("alpha"), chain.findSlot(a));
}

TEST(PluginChainEdit, RemoveHandsTheSlotBackAndInsertReplacesIt) {
    std::atomic<int> destroyed{0};  // outlives the chain, whose slots count into it
    PluginChain chain(5);
    chain.appendPlugin(stub("one", &destroyed), "");
    const std::uint32_t two = chain.appendPlugin(stub("two", &destroyed), "");
    chain.appendPlugin(stub("three", &destroyed), "");
    CaptureStdout();
    // Ownership moves to the caller, so the effect survives its removal and the destroyed count
    // stays 0. Removing the same id again finds nothing and returns null.
    std::unique_ptr<ChainSlot> slot = chain.removeSlot(two);
    EXPECT_NE(GetCapturedStdout().find("[PluginChain] Cable 5: removed slot id=2 (two)\n"), std::string::npos);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(chain.removeSlot(two), nullptr);
    // Puts the same slot object back at the front, giving the order two, one, three; no new effect
    // is made.
    chain.insertSlot(0, std::move(slot));
    EXPECT_STREQ(chain.slots[0]->plugin->typeId(), "two");
    chain.eraseSlot(2);
    // Unlike removeSlot, erasing destroys the slot together with its effect, so the count rises by
    // one.
    EXPECT_EQ(destroyed.load(), 1);
    // No slot has 9 as its position or its id, so this call must change nothing.
    chain.eraseSlot(9);
    EXPECT_EQ(chain.slots.size(), 2u);
}

// A source that outputs a constant in every sample.
class ConstantSource final : public AudioNode {
public:
    explicit ConstantSource(float v) : v_(v) {}
    bool prepare(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
    // Fills frames * channels samples and ignores the input pointer, as this node declares no
    // inputs and starts the signal path.
    void process(AudioBlock& out, const AudioBlock*, std::uint32_t) override {
        for (std::uint32_t i = 0; i < out.frames * out.channels; ++i) out.data[i] = v_;
    }
    const char* name() const override { return "Constant"; }
    std::uint32_t numInputs() const override { return 0; }

private:
    float v_;
};

// Slots that take part become nodes in chain order. On cable 3 the first and third slots get 1300
// and 1302; the disabled middle one leaves the graph, its node id stays 0 and the number 1301 goes
// unused.
TEST(PluginChainGraph, NodesOfTakingPartSlotsRunInSeriesUnderCableIds) {
    PluginChain chain(3);
    auto gain = std::make_unique<DelayEffect>(0);
    gain->parameter(0)->value = 2.0f;
    // Stays valid after the move because the chain keeps the effect alive, even once the graph has
    // been cleared.
    DelayEffect* gainPtr = gain.get();
    chain.appendPlugin(std::move(gain), "gain");
    auto leaving = stub("nr");
    leaving->mayReport = true;  // leaves the graph when disabled
    const std::uint32_t nr = chain.appendPlugin(std::move(leaving), "");
    auto staying = std::make_unique<DelayEffect>(0);
    staying->parameter(0)->value = 2.0f;
    const std::uint32_t lim = chain.appendPlugin(std::move(staying), "");
    chain.findSlot(nr)->enabled = false;
    chain.findSlot(lim)->enabled = false;
    // Writing the slot's enabled field directly does not reach the effect, so its bypass flag is
    // set by hand as well.
    chain.findSlot(lim)->plugin->bypassed = true;

    AudioGraph graph;
    ASSERT_TRUE(graph.addNode(1, std::make_unique<ConstantSource>(0.25f)));
    chain.registerNodes(graph);
    const std::vector<std::uint32_t> ids = chain.graphNodeIds();
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1300, 1302}));
    EXPECT_EQ(chain.findSlot(nr)->graphNodeId, 0u);
    std::uint32_t from = 1;
    // The test lays the edges itself from the returned ids, linking source 1 to 1300 and 1300 to
    // 1302.
    for (std::uint32_t id : ids) {
        ASSERT_TRUE(graph.addEdge(from, 0, id, 0));
        from = id;
    }
    ASSERT_TRUE(graph.prepare(480, 2, 48000));
    graph.process(480);
    const AudioBlock* outBlock = graph.outputBlock(1302);
    ASSERT_NE(outBlock, nullptr);
    ASSERT_EQ(outBlock->frames, 480u);
    // The first effect doubles; the disabled one that stays runs its dry path.
    EXPECT_EQ(outBlock->data[0], 0.5f);
    // The last of 480 * 2 = 960 samples. The source's 0.25 is doubled once to 0.5; had the
    // bypassed effect also applied its gain, this would read 1.0.
    EXPECT_EQ(outBlock->data[959], 0.5f);
    EXPECT_STREQ(graph.outputBlock(1300) != nullptr ? "ok" : "missing", "ok");

    graph.clear();
    EXPECT_TRUE(gainPtr->prepared.load()) << "a graph rebuild does not release the effect";
    EXPECT_EQ(gainPtr->releaseCalls, 0);
}

// Writes `level` into every sample when `writes`, nothing otherwise; says what the test sets
// about writing its whole block and notes the prefetch stages it is asked for.
class WholeBlockEffect final : public StubEffect {
public:
    bool writesEveryOutputSample() const override { return claimsWholeBlock; }
    // Called on a const effect, hence the mutable log. Stages past the array's 16 entries are
    // dropped, so the expected total over two periods must stay within 16.
    void prefetchState(unsigned stage) const override {
        if (stageCount < stages.size()) stages[stageCount++] = stage;
    }
    bool claimsWholeBlock = false;
    bool writes = true;
    float level = 0.5f;
    mutable std::array<unsigned, 16> stages{};
    mutable std::size_t stageCount = 0;

protected:
    // Returning without touching the block is what reveals whether the graph cleared the buffer
    // beforehand.
    void processPlugin(AudioBlock& out, const AudioBlock&) override {
        if (!writes) return;
        std::fill(out.data, out.data + static_cast<std::size_t>(out.frames) * out.channels, level);
    }
};

// The node a chain gives the graph answers for its effect: an effect that writes its whole
// block has its buffer left uncleared (what it wrote the period before stays when it writes
// nothing), any other has it cleared; and the effect is asked for its prefetch stages, one
// after the other, once a period.
TEST(PluginChainGraph, TheEffectsNodeKeepsItsWholeBlockPromiseAndPrefetchStages) {
    struct Row {
        bool claimsWholeBlock;
        float afterSilentPeriod;
    };
    // With the promise made, the silent second period still shows the 0.5 of the first; without it
    // the buffer is cleared and reads 0.
    for (const Row& row : {Row{true, 0.5f}, Row{false, 0.0f}}) {
        SCOPED_TRACE(row.claimsWholeBlock);
        PluginChain chain(0);
        auto effect = std::make_unique<WholeBlockEffect>();
        effect->claimsWholeBlock = row.claimsWholeBlock;
        WholeBlockEffect* raw = effect.get();
        chain.appendPlugin(std::move(effect), "");
        AudioGraph graph;
        ASSERT_TRUE(graph.addNode(1, std::make_unique<ConstantSource>(0.25f)));
        // Nodes ahead of the effect give its stages steps to run in.
        std::uint32_t from = 1;
        for (std::uint32_t id = 2; id < 2 + AudioNode::kPrefetchStages; ++id) {
            auto relay = std::make_unique<StubEffect>();
            ASSERT_TRUE(graph.addNode(id, std::move(relay)));
            ASSERT_TRUE(graph.addEdge(from, 0, id, 0));
            from = id;
        }
        chain.registerNodes(graph);
        const std::vector<std::uint32_t> ids = chain.graphNodeIds();
        ASSERT_EQ(ids.size(), 1u);
        ASSERT_TRUE(graph.addEdge(from, 0, ids[0], 0));
        ASSERT_TRUE(graph.prepare(480, 2, 48000));

        graph.process(480);
        const AudioBlock* out = graph.outputBlock(ids[0]);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->data[0], 0.5f);
        // The node's own first stage asks for the effect's lines; the effect's come after.
        ASSERT_EQ(raw->stageCount, AudioNode::kPrefetchStages - 1);
        for (unsigned stage = 0; stage + 1 < AudioNode::kPrefetchStages; ++stage) EXPECT_EQ(raw->stages[stage], stage);

        // Switched off only after a full period, so the buffer already holds 0.5 when the effect
        // stops writing.
        raw->writes = false;
        graph.process(480);
        EXPECT_EQ(out->frames, 480u);
        EXPECT_EQ(out->data[0], row.afterSilentPeriod);
        EXPECT_EQ(out->data[959], row.afterSilentPeriod);
        // The count is not reset between periods, so a second equal round doubles it.
        EXPECT_EQ(raw->stageCount, 2 * (AudioNode::kPrefetchStages - 1));
    }
}

// A delay whose own prepare keeps its state for an unchanged format, with a latency the test sets.
class KeepingDelay final : public DelayEffect {
public:
    bool keepsStateWhenPreparedAlike() const override { return keeps; }
    std::int32_t latencySamples() const override { return latency; }
    bool keeps = true;
    std::int32_t latency = 0;
    int prepares = 0;

protected:
    // Counts the prepares that really reach the effect; one skipped because its state is kept does
    // not get here.
    bool preparePlugin(std::uint32_t frames, std::uint32_t channelCount, std::uint32_t rate) override {
        ++prepares;
        return DelayEffect::preparePlugin(frames, channelCount, rate);
    }
};

// Rebuilding the graph around a live effect must not disturb its sound. State survives when format
// and latency are unchanged, the effect was not released and it says it keeps its state; failing
// one of these restarts it. A half-finished bypass fade serves as the visible state.
TEST(PluginChainGraph, ARebuildLeavesAnUnchangedEffectRunningAndRestartsAChangedOne) {
    struct Row {
        const char* name;
        bool keeps;          // the effect's own prepare keeps its state
        std::int32_t latency;  // reported before the rebuild
        std::uint32_t channels;
        bool released;
        bool restarted;
    };
    for (const Row row : {Row{"unchanged", true, 0, 2, false, false}, Row{"latency changed", true, 64, 2, false, true},
                          Row{"channels changed", true, 0, 4, false, true}, Row{"released", true, 0, 2, true, true},
                          Row{"restarting effect", false, 0, 2, false, true}}) {
        PluginChain chain(0);
        auto effect = std::make_unique<KeepingDelay>();
        effect->keeps = row.keeps;
        KeepingDelay* fx = effect.get();
        chain.appendPlugin(std::move(effect), "");
        // Clears and refills the same graph around the same effect, as a rebuild does; the channel
        // count is the one format value that varies.
        auto build = [&](AudioGraph& graph, std::uint32_t channels) {
            graph.clear();
            graph.addNode(1, std::make_unique<ConstantSource>(0.25f));
            chain.registerNodes(graph);
            graph.addEdge(1, 0, chain.graphNodeIds().front(), 0);
            return graph.prepare(480, channels, 48000);
        };
        AudioGraph graph;
        ASSERT_TRUE(build(graph, 2)) << row.name;
        graph.process(480);
        fx->bypassed = true;
        graph.process(240);  // a quarter into the 20 ms fade
        const float midFade = fx->bypassMix;
        const std::uint32_t writePos = fx->dryWritePos;
        ASSERT_GT(midFade, 0.0f);
        ASSERT_LT(midFade, 1.0f);

        // Changed after the first prepare, so the rebuild sees a latency other than the one the
        // effect was prepared with.
        fx->latency = row.latency;
        if (row.released) fx->release();
        ASSERT_TRUE(build(graph, row.channels)) << row.name;
        EXPECT_EQ(fx->prepares, row.restarted ? 2 : 1) << row.name;
        // A kept effect resumes at the exact mix it had. A restarted one, still bypassed, begins
        // at 0, the end value of the fade, instead of fading again.
        EXPECT_EQ(fx->bypassMix, row.restarted ? 0.0f : midFade) << row.name;
        EXPECT_EQ(fx->dryWritePos, row.restarted ? 0u : writePos) << row.name;
        // Two periods are 960 frames, or 20 ms at 48 kHz, which is more than the 15 ms left of a
        // kept fade.
        graph.process(480);
        graph.process(480);
        EXPECT_EQ(fx->bypassMix, 0.0f) << row.name << ": the fade ends either way";
    }
}

struct LatencyCase {
    const char* name;
    std::vector<std::int32_t> latencies;
    std::int32_t total;  // -1: invalid
};

class PluginChainLatency : public ::testing::TestWithParam<LatencyCase> {};

TEST_P(PluginChainLatency, SumsWithinTwoSecondsOrIsInvalid) {
    const LatencyCase& tc = GetParam();
    PluginChain chain(0);
    for (std::int32_t latency : tc.latencies) {
        auto fx = stub();
        fx->latency = latency;
        chain.appendPlugin(std::move(fx), "");
    }
    EXPECT_EQ(chain.totalLatency(), tc.total);
    // Starts at a value no case expects, so an invalid sum must be seen to write 0 rather than
    // leave the output alone.
    std::uint32_t out = 12345;
    EXPECT_EQ(chain.computeTotalLatency(out), tc.total >= 0);
    EXPECT_EQ(out, tc.total >= 0 ? static_cast<std::uint32_t>(tc.total) : 0u);
    const std::string json = chain.toJson();
    EXPECT_EQ(json.find("\"latencyInvalid\":true") != std::string::npos, tc.total < 0) << json;
    // The total is written only when above 0: a sum of zero omits the key, and an invalid one is
    // replaced by latencyInvalid.
    EXPECT_EQ(json.find("\"totalLatency\":") != std::string::npos, tc.total > 0) << json;
}

// The limit is 96000 samples, two seconds at 48 kHz, and is itself allowed. The row with 10 and -1
// would sum to a harmless 9, so it proves that a negative latency spoils the total by itself.
INSTANTIATE_TEST_SUITE_P(PluginChain, PluginChainLatency,
                         ::testing::Values(LatencyCase{"Empty", {}, 0}, LatencyCase{"Sum", {64, 480, 0}, 544},
                                           LatencyCase{"ExactlyTwoSeconds", {48000, 48000}, 96000},
                                           LatencyCase{"SumOver", {60000, 40000}, -1},
                                           LatencyCase{"OneOver", {96001}, -1}, LatencyCase{"Negative", {10, -1}, -1},
                                           LatencyCase{"Huge", {std::numeric_limits<std::int32_t>::max()}, -1}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(PluginChainLatency, FailedAndLeavingEffectsAddNothing) {
    PluginChain chain(0);
    auto failed = stub("hosted");
    failed->failed = true;
    failed->latency = 500;
    chain.appendPlugin(std::move(failed), "f");
    auto leaving = stub("nr");
    leaving->mayReport = true;
    leaving->latency = 480;
    const std::uint32_t nr = chain.appendPlugin(std::move(leaving), "n");
    auto staying = stub("limiter");
    staying->leaves = 0;
    staying->latency = 288;
    const std::uint32_t lim = chain.appendPlugin(std::move(staying), "l");
    chain.findSlot(nr)->enabled = false;
    chain.findSlot(lim)->enabled = false;
    // Of 500 + 480 + 288, only the last counts: the first effect has failed and the second leaves
    // the graph when disabled, while the third is disabled but stays and still delays the sound.
    EXPECT_EQ(chain.totalLatency(), 288);
    const std::string json = chain.toJson();
    // The failed effect's own latency is still printed in its slot entry, although the total
    // leaves it out.
    EXPECT_NE(json.find("{\"slotId\":1,\"instanceId\":\"f\",\"typeId\":\"hosted\",\"enabled\":true,\"failed\":true,"
                        "\"latency\":500,\"params\":{}}"),
              std::string::npos)
        << json;
}

TEST(PluginChainJson, GoldenTextWithEscapes) {
    PluginChain chain(4);
    // Mixes characters that need escaping (quote, backslash, control bytes) with ones that must
    // pass through unchanged (UTF-8 bytes and the slash).
    auto fx = std::make_unique<StubEffect>("t\"y\\p\x01\x1f\b\f\n\r\t\xc3\xa9/");
    // The values probe the four-decimal format: -0.00001 rounds to zero but keeps its sign, and
    // 123456.78125 is exact in a float and lies halfway, so it rounds to the even digit and prints
    // 123456.7812.
    fx->params = {PluginParam("gain", "Gain", -1e9f, 1e9f, 1.5f), PluginParam("bad\x7f", "Bad", 0, 1, 0),
                  PluginParam("tiny", "Tiny", -1, 1, -0.00001f), PluginParam("big", "Big", 0, 1e9f, 123456.78125f)};
    // JSON has no NaN, so this value must come out as 0.0000.
    fx->params[1].value = std::numeric_limits<float>::quiet_NaN();
    fx->degrade = 2;
    fx->latency = 12;
    chain.appendPlugin(std::move(fx), "Ab_1");
    auto plain = stub("eq");
    const std::uint32_t second = chain.appendPlugin(std::move(plain), "x-2");
    chain.findSlot(second)->enabled = false;
    chain.insertSlot(2, std::make_unique<ChainSlot>());  // a slot without an effect
    // insertSlot gives out no ids of its own, so the test fills both in.
    chain.slots[2]->slotId = 9;
    chain.slots[2]->instanceId = "e";

    // Keys appear only when they say something: zero latency, no degradation and no failure are
    // left out, and a slot without an effect has no params object.
    const std::string expected =
        "{\"cable\":4,\"totalLatency\":12,\"slots\":["
        "{\"slotId\":1,\"instanceId\":\"Ab_1\",\"typeId\":\"t\\\"y\\\\p\\u0001\\u001f\\b\\f\\n\\r\\t\xc3\xa9/\","
        "\"enabled\":true,\"degraded\":true,\"degradeKind\":2,\"latency\":12,"
        "\"params\":{\"gain\":1.5000,\"bad\x7f\":0.0000,\"tiny\":-0.0000,\"big\":123456.7812}},"
        "{\"slotId\":2,\"instanceId\":\"x-2\",\"typeId\":\"eq\",\"enabled\":false,\"params\":{}},"
        "{\"slotId\":9,\"instanceId\":\"e\",\"typeId\":\"\",\"enabled\":true}"
        "]}";
    EXPECT_EQ(chain.toJson(), expected);
    EXPECT_EQ(PluginChain(7).toJson(), "{\"cable\":7,\"slots\":[]}");
}

TEST(PluginChainJson, EscapeAppendsNothingForNullOrEmpty) {
    std::string out = "x";
    escapeJsonString(out, nullptr);
    escapeJsonString(out, "");
    EXPECT_EQ(out, "x");
    // The literal is split because a hex escape takes in all hex digits that follow; written
    // together, the a would become part of the escape.
    escapeJsonString(out, "\x1b" "a");
    EXPECT_EQ(out, "x\\u001ba");
}

TEST(PluginChainRelease, NoThrowReleaseContainsAThrowingEffect) {
    StubEffect good;
    StubEffect bad;
    bad.throwOnRelease = true;
    // Both must be prepared first, since releasing an effect that is not prepared runs nothing and
    // could not throw.
    ASSERT_TRUE(good.prepare(480, 2, 48000));
    ASSERT_TRUE(bad.prepare(480, 2, 48000));
    EXPECT_TRUE(releasePluginNoThrow(good));
    EXPECT_FALSE(releasePluginNoThrow(bad));
    // The prepared flag is cleared even though the release threw, so the next call has nothing to
    // run and returns true with throwOnRelease still set.
    EXPECT_FALSE(bad.prepared.load());
    EXPECT_TRUE(releasePluginNoThrow(bad)) << "already released: nothing runs";
}

}  // namespace
}  // namespace kova::test
