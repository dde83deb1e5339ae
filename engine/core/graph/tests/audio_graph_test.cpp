#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/core/graph/audio_graph.h"
#include "tests/support/realtime_probe.h"

namespace kova {
namespace {

using ::testing::HasSubstr;

constexpr std::uint32_t kFrames = 4096;
constexpr std::uint32_t kChannels = 2;
constexpr std::uint32_t kRate = 48000;

// What the test nodes report back; shared by all nodes of one graph.
struct Journal {
    std::array<std::uint32_t, 256> processed{};
    std::size_t processedCount = 0;
    std::vector<std::uint32_t> prepared;
    std::vector<std::uint32_t> released;
    std::vector<std::uint32_t> destroyed;

    // Prefetch stages and process calls in the order they came: (id, stage), process as -1.
    std::array<std::pair<std::uint32_t, int>, 512> events{};
    std::size_t eventCount = 0;
    void note(std::uint32_t id, int what) {
        if (eventCount < events.size()) events[eventCount++] = {id, what};
    }

    std::vector<std::uint32_t> processOrder() const {
        return {processed.begin(), processed.begin() + static_cast<std::ptrdiff_t>(processedCount)};
    }
};

// Writes `value` plus the sum of its inputs into every sample it delivers.
class TestNode : public AudioNode {
public:
    TestNode(std::uint32_t id, Journal& journal, const char* nodeName = "Test") : id_(id), journal_(journal), name_(nodeName) {}
    ~TestNode() override { journal_.destroyed.push_back(id_); }

    bool prepare(std::uint32_t, std::uint32_t, std::uint32_t) override {
        journal_.prepared.push_back(id_);
        return prepareResult;
    }
    void process(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount) override {
        if (journal_.processedCount < journal_.processed.size()) journal_.processed[journal_.processedCount++] = id_;
        journal_.note(id_, -1);
        seenCount = inputCount;
        for (std::uint32_t i = 0; i < inputCount && i < seen.size(); ++i) seen[i] = inputs[i];
        inputsWasNull = inputs == nullptr;
        if (deliver >= 0) out.frames = static_cast<std::uint32_t>(deliver);
        if (tailAfterSound != 0) {
            // An effect with latency: after sound it holds a tail, which input without frames
            // brings out.
            if (inputCount != 0 && inputs[0].frames != 0) {
                heldTail = tailAfterSound;
            } else {
                out.frames = std::min(out.frames, heldTail);
                heldTail -= out.frames;
            }
        }
        ownSeen = out.data;
        if (passOn && inputCount != 0 && inputs[0].data != nullptr) {
            out.data = inputs[0].data;
            out.frames = std::min(out.frames, inputs[0].frames);
            return;
        }
        if (!writes) return;
        for (std::uint32_t f = 0; f < out.frames; ++f) {
            for (std::uint32_t c = 0; c < out.channels; ++c) {
                float sum = value;
                for (std::uint32_t i = 0; i < inputCount; ++i)
                    if (inputs[i].data != nullptr && f < inputs[i].frames) sum += inputs[i].data[f * inputs[i].channels + c];
                out.data[f * out.channels + c] = sum;
            }
        }
    }
    void prefetchState(unsigned stage) const override { journal_.note(id_, static_cast<int>(stage)); }
    void release() override { journal_.released.push_back(id_); }
    const char* name() const override { return name_; }
    bool servicedWithoutFrames() const override { return workWithoutFrames; }
    bool writesEveryOutputSample() const override { return writesWhole; }
    bool mayProcessInPlace() const override { return inPlace; }
    bool holdsTail() const override { return heldTail != 0; }
    bool playsTailAlone() const override { return alone; }
    bool mayPassInputThrough() const override { return passes; }
    std::uint32_t numOutputs() const override { return outputs; }
    void appendResidentRegions(std::vector<ResidentRegion>& regions) const override {
        regions.push_back(ResidentRegion{&value, sizeof(value)});
    }

    float value = 0.0f;
    bool writes = true;
    bool prepareResult = true;
    int deliver = -1;  // frames to deliver, -1 = as asked
    bool workWithoutFrames = false;
    bool writesWhole = false;
    bool inPlace = false;
    std::uint32_t tailAfterSound = 0;
    std::uint32_t heldTail = 0;
    bool alone = false;
    std::uint32_t outputs = 1;
    bool passes = false;   // declares that it may pass its input through
    bool passOn = false;   // hands its first input's block on this period
    float* ownSeen = nullptr;  // the output buffer it was handed last
    std::array<AudioBlock, 24> seen{};
    std::uint32_t seenCount = 0;
    bool inputsWasNull = false;

private:
    std::uint32_t id_;
    Journal& journal_;
    const char* name_;
};

class AudioGraphTest : public ::testing::Test {
protected:
    TestNode* add(std::uint32_t id, const char* nodeName = "Test") {
        auto node = std::make_unique<TestNode>(id, journal_, nodeName);
        TestNode* raw = node.get();
        EXPECT_TRUE(graph_.addNode(id, std::move(node)));
        return raw;
    }
    void connect(std::uint32_t from, std::uint32_t to) { ASSERT_TRUE(graph_.addEdge(from, 0, to, 0)); }
    // Prepares with the engine's format and returns what the graph logged.
    std::pair<bool, std::string> prepareLogged(std::uint32_t frames = kFrames) {
        ::testing::internal::CaptureStdout();
        const bool ok = graph_.prepare(frames, kChannels, kRate);
        return {ok, ::testing::internal::GetCapturedStdout()};
    }
    float sampleOf(std::uint32_t id, std::uint32_t index) {
        const AudioBlock* block = graph_.outputBlock(id);
        return block->data[index];
    }

    Journal journal_;  // outlives the graph: nodes report their destruction into it
    AudioGraph graph_;
};

TEST_F(AudioGraphTest, EmptyGraphPreparesAndProcessesNothing) {
    auto [ok, log] = prepareLogged();
    EXPECT_TRUE(ok);
    EXPECT_THAT(log, HasSubstr("[AudioGraph] Prepared: 0 nodes, 0 edges, order:\n"));
    EXPECT_TRUE(graph_.isReady());
    graph_.process(480);
    EXPECT_EQ(graph_.outputBlock(0), nullptr);
}

struct CycleCase {
    const char* label;
    std::vector<std::uint32_t> nodes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    const char* logLine;
};

class AudioGraphCycleTest : public AudioGraphTest, public ::testing::WithParamInterface<CycleCase> {};

TEST_P(AudioGraphCycleTest, CycleRefusesThePreparationAndProcessingStops) {
    const CycleCase& c = GetParam();
    for (std::uint32_t id : c.nodes) add(id);
    // A graph that worked before must stop running once a rebuild finds a cycle.
    ASSERT_TRUE(prepareLogged().first);
    for (const auto& e : c.edges) connect(e.first, e.second);
    auto [ok, log] = prepareLogged();
    EXPECT_FALSE(ok);
    EXPECT_THAT(log, HasSubstr(c.logLine));
    EXPECT_FALSE(graph_.isReady());
    EXPECT_EQ(graph_.outputBlock(c.nodes.front()), nullptr);
    journal_.processedCount = 0;
    graph_.process(480);
    EXPECT_EQ(journal_.processedCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    AudioGraphCycles, AudioGraphCycleTest,
    ::testing::Values(CycleCase{"self_edge", {1, 2}, {{1, 1}}, "[AudioGraph] Cycle detected! sorted=1 nodes=2\n"},
                      CycleCase{"two_nodes", {1, 2}, {{1, 2}, {2, 1}}, "[AudioGraph] Cycle detected! sorted=0 nodes=2\n"},
                      CycleCase{"cycle_behind_a_source",
                                {1, 2, 3, 4},
                                {{1, 2}, {2, 3}, {3, 2}, {3, 4}},
                                "[AudioGraph] Cycle detected! sorted=1 nodes=4\n"}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST_F(AudioGraphTest, ProcessingOrderFollowsEveryEdgeAndIsLogged) {
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> edges = {
        {50, 10}, {10, 30}, {50, 30}, {20, 30}, {30, 5}, {1000, 5}, {7, 1000}, {50, 7}};
    for (std::uint32_t id : {5u, 7u, 10u, 20u, 30u, 50u, 1000u}) add(id, id == 30 ? "Mixer" : "Test");
    for (const auto& e : edges) connect(e.first, e.second);
    auto [ok, log] = prepareLogged();
    ASSERT_TRUE(ok);
    graph_.process(480);

    const std::vector<std::uint32_t> order = journal_.processOrder();
    ASSERT_EQ(order.size(), 7u);
    auto position = [&](std::uint32_t id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
    for (const auto& e : edges) EXPECT_LT(position(e.first), position(e.second)) << e.first << "->" << e.second;

    std::string expected = "[AudioGraph] Prepared: 7 nodes, 8 edges, order:";
    for (std::uint32_t id : order) expected += " " + std::to_string(id) + (id == 30 ? "(Mixer)" : "(Test)");
    EXPECT_THAT(log, HasSubstr(expected + "\n"));
}

// The order a graph runs (and logs) is the one the standard hash tables give: Kahn's queue
// seeded in the node table's order. Pinned against those tables for a graph shaped like the
// engine's, on a first build and on rebuilds in the same graph.
std::vector<std::uint32_t> standardTableOrder(const std::unordered_map<std::uint32_t, int>& registry,
                                              const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges) {
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> successors;
    std::unordered_map<std::uint32_t, std::size_t> inDegree;
    for (const auto& entry : registry) {
        successors[entry.first];
        inDegree[entry.first] = 0;
    }
    for (const auto& e : edges) {
        successors[e.first].push_back(e.second);
        ++inDegree[e.second];
    }
    std::vector<std::uint32_t> order;
    std::vector<std::uint32_t> queue;
    for (const auto& entry : inDegree)
        if (entry.second == 0) queue.push_back(entry.first);
    for (std::size_t at = 0; at < queue.size(); ++at) {
        order.push_back(queue[at]);
        for (std::uint32_t next : successors[queue[at]])
            if (--inDegree[next] == 0) queue.push_back(next);
    }
    return order;
}

TEST_F(AudioGraphTest, OrderIsTheStandardTablesOrderOnEveryRebuild) {
    std::vector<std::uint32_t> ids;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    for (std::uint32_t c = 0; c < 10; ++c) {
        std::uint32_t last = 100 + c;
        ids.push_back(last);
        for (std::uint32_t i = 0; i < 20; ++i) {
            const std::uint32_t effect = (c + 10) * 100 + i;
            ids.push_back(effect);
            edges.emplace_back(last, effect);
            last = effect;
        }
        edges.emplace_back(last, 500);
    }
    ids.push_back(500);
    ids.push_back(601);
    ids.push_back(600);
    edges.emplace_back(500, 601);
    edges.emplace_back(601, 600);

    std::unordered_map<std::uint32_t, int> reference;
    for (int round = 0; round < 3; ++round) {
        for (std::uint32_t id : ids) {
            add(id);
            reference.try_emplace(id, 0);
        }
        for (const auto& e : edges) connect(e.first, e.second);
        const std::vector<std::uint32_t> expectedOrder = standardTableOrder(reference, edges);
        auto [ok, log] = prepareLogged();
        ASSERT_TRUE(ok);
        std::string expected = "order:";
        for (std::uint32_t id : expectedOrder) expected += " " + std::to_string(id) + "(Test)";
        EXPECT_THAT(log, HasSubstr(expected + "\n")) << "round " << round;
        journal_.processedCount = 0;
        graph_.process(64);
        EXPECT_EQ(journal_.processOrder(), expectedOrder) << "round " << round;
        // The same history for the reference table: emptied from its front, buckets kept.
        if (round == 0) graph_.clear();
        else graph_.clearForRebuild();
        while (!reference.empty()) reference.erase(reference.begin());
        graph_.dropSpareBuffers();
    }
}

TEST_F(AudioGraphTest, ClearForRebuildReleasesNowAndDestroysOnlyWhenSparesAreDropped) {
    for (std::uint32_t id : {1u, 2u, 3u}) add(id);
    connect(1, 2);
    ASSERT_TRUE(prepareLogged().first);
    graph_.clearForRebuild();
    EXPECT_FALSE(graph_.isReady());
    std::vector<std::uint32_t> released = journal_.released;
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_TRUE(journal_.destroyed.empty()) << "nothing is destroyed inside the park";

    // The same ids can be registered and run while the old nodes wait.
    add(1)->value = 3.0f;
    add(2);
    connect(1, 2);
    ASSERT_TRUE(prepareLogged().first);
    graph_.process(8);
    EXPECT_EQ(sampleOf(2, 0), 3.0f);
    EXPECT_TRUE(journal_.destroyed.empty());

    graph_.dropSpareBuffers();
    std::vector<std::uint32_t> destroyed = journal_.destroyed;
    std::sort(destroyed.begin(), destroyed.end());
    EXPECT_EQ(destroyed, (std::vector<std::uint32_t>{1, 2, 3})) << "the new graph's nodes stay";
    graph_.process(8);
    EXPECT_EQ(sampleOf(2, 0), 3.0f);
}

TEST_F(AudioGraphTest, SourcesArriveInEdgeOrderUpToSixteen) {
    add(100);
    TestNode* sink = add(200);
    std::vector<std::uint32_t> sources;
    for (std::uint32_t i = 0; i < 17; ++i) sources.push_back(17 - i);  // ids unrelated to edge order
    for (std::uint32_t id : sources) {
        add(id)->value = static_cast<float>(id);
        connect(id, 200);
    }
    connect(100, 200);  // an 18th source, also beyond the limit
    ASSERT_TRUE(prepareLogged().first);
    graph_.process(64);

    ASSERT_EQ(sink->seenCount, 16u);
    float expectedSum = 0.0f;
    for (std::uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(sink->seen[i].data, graph_.outputBlock(sources[i])->data) << i;
        expectedSum += static_cast<float>(sources[i]);
    }
    EXPECT_EQ(sampleOf(200, 0), expectedSum);
}

TEST_F(AudioGraphTest, DuplicateEdgeHandsTheSameBlockTwice) {
    add(1)->value = 0.25f;
    TestNode* sink = add(2);
    connect(1, 2);
    connect(1, 2);
    auto [ok, log] = prepareLogged();
    ASSERT_TRUE(ok);
    EXPECT_THAT(log, HasSubstr("2 nodes, 2 edges"));
    graph_.process(32);
    ASSERT_EQ(sink->seenCount, 2u);
    EXPECT_EQ(sink->seen[0].data, sink->seen[1].data);
    EXPECT_EQ(sampleOf(2, 63), 0.5f);
}

TEST_F(AudioGraphTest, NodeThatWritesNothingYieldsSilenceOfTheAskedFrames) {
    TestNode* node = add(1);
    node->value = 0.75f;
    ASSERT_TRUE(prepareLogged().first);
    graph_.process(480);
    ASSERT_EQ(sampleOf(1, 0), 0.75f);

    node->writes = false;
    graph_.process(256);
    const AudioBlock* block = graph_.outputBlock(1);
    EXPECT_EQ(block->frames, 256u);
    for (std::uint32_t i = 0; i < 256 * kChannels; ++i) ASSERT_EQ(block->data[i], 0.0f) << i;
    // Beyond the period the old samples may stay; nobody reads them.
    EXPECT_EQ(block->data[256 * kChannels], 0.75f);
}

class AudioGraphWholeWriterTest : public AudioGraphTest, public ::testing::WithParamInterface<int> {};

// A node that writes its whole output is not cleared ahead of the call; what lies past the
// frames it leaves is still silence for its consumers, whatever it held the period before.
TEST_P(AudioGraphWholeWriterTest, FramesPastTheDeliveredOnesAreSilent) {
    TestNode* node = add(1);
    node->writesWhole = true;
    TestNode* sink = add(2);
    connect(1, 2);
    ASSERT_TRUE(prepareLogged().first);
    node->value = 0.75f;
    graph_.process(480);
    ASSERT_EQ(sampleOf(1, 479 * kChannels + 1), 0.75f);

    const std::uint32_t delivered = static_cast<std::uint32_t>(GetParam());
    node->value = 0.25f;
    node->deliver = GetParam();
    graph_.process(480);
    const AudioBlock* block = graph_.outputBlock(1);
    EXPECT_EQ(block->frames, delivered);
    for (std::uint32_t i = 0; i < delivered * kChannels; ++i) ASSERT_EQ(block->data[i], 0.25f) << i;
    for (std::uint32_t i = delivered * kChannels; i < 480 * kChannels; ++i) ASSERT_EQ(block->data[i], 0.0f) << i;
    EXPECT_EQ(sink->seen[0].frames, delivered);
}

INSTANTIATE_TEST_SUITE_P(AudioGraphWholeWriters, AudioGraphWholeWriterTest, ::testing::Values(480, 100, 0),
                         [](const auto& testInfo) { return "delivers_" + std::to_string(testInfo.param); });

struct InPlaceCase {
    const char* label;
    std::vector<std::uint32_t> inPlace;  // nodes that may work in place
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    std::vector<std::uint32_t> sharing;  // nodes handed their (only) input's buffer
    std::vector<std::pair<std::uint32_t, float>> results;  // a node's output block after the period
};

class AudioGraphInPlaceTest : public AudioGraphTest, public ::testing::WithParamInterface<InPlaceCase> {};

// Node n adds n to the sum of its inputs; whether a node writes its producer's buffer or its
// own, its consumers see what it computed. A shared buffer holds its chain's last output.
TEST_P(AudioGraphInPlaceTest, OnlyASoleConsumerOfAnInPlaceProducerSharesItsBufferAndResultsStay) {
    const InPlaceCase& c = GetParam();
    std::unordered_map<std::uint32_t, TestNode*> nodes;
    for (std::uint32_t id = 1; id <= 4; ++id) {
        nodes[id] = add(id);
        nodes[id]->value = static_cast<float>(id);
        nodes[id]->writesWhole = true;
        nodes[id]->inPlace = std::find(c.inPlace.begin(), c.inPlace.end(), id) != c.inPlace.end();
    }
    for (const auto& [from, to] : c.edges) connect(from, to);
    ASSERT_TRUE(prepareLogged(480).first);
    for (int period = 0; period < 2; ++period) {
        graph_.process(480);
        for (const auto& [from, to] : c.edges) {
            const bool shares = std::find(c.sharing.begin(), c.sharing.end(), to) != c.sharing.end();
            const AudioBlock& input = nodes[to]->seen[0];
            EXPECT_EQ(input.data == graph_.outputBlock(to)->data, shares) << from << "->" << to;
        }
    }
    for (const auto& [id, value] : c.results) {
        for (std::uint32_t i = 0; i < 480 * kChannels; ++i) ASSERT_EQ(sampleOf(id, i), value) << id << " at " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    AudioGraphInPlace, AudioGraphInPlaceTest,
    ::testing::Values(
        InPlaceCase{"none_may", {}, {{1, 2}, {2, 3}, {1, 4}}, {}, {{1, 1.0f}, {2, 3.0f}, {3, 6.0f}, {4, 5.0f}}},
        InPlaceCase{"a_chain_shares_past_a_fan_out", {1, 2, 3, 4}, {{1, 2}, {2, 3}, {1, 4}}, {3},
                    {{1, 1.0f}, {2, 6.0f}, {3, 6.0f}, {4, 5.0f}}},
        InPlaceCase{"a_producer_that_may_not_keeps_its_buffer", {1, 3, 4}, {{1, 2}, {2, 3}, {1, 4}}, {},
                    {{1, 1.0f}, {2, 3.0f}, {3, 6.0f}, {4, 5.0f}}},
        InPlaceCase{"a_consumer_that_may_not_keeps_its_own", {1, 2, 4}, {{1, 2}, {2, 3}, {1, 4}}, {},
                    {{1, 1.0f}, {2, 3.0f}, {3, 6.0f}, {4, 5.0f}}},
        InPlaceCase{"a_whole_chain", {1, 2, 3, 4}, {{1, 2}, {2, 3}, {3, 4}}, {2, 3, 4}, {{4, 10.0f}, {1, 10.0f}}}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

struct DeliveryCase {
    const char* label;
    int delivered;          // what the source leaves in its block
    std::uint32_t expected; // what the consumers then see
};

class AudioGraphDeliveryTest : public AudioGraphTest, public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(AudioGraphDeliveryTest, ConsumersSeeTheFramesTheSourceDelivered) {
    const DeliveryCase& c = GetParam();
    TestNode* source = add(1);
    source->value = 1.0f;
    source->deliver = c.delivered;
    TestNode* middle = add(2);
    TestNode* last = add(3);
    connect(1, 2);
    connect(2, 3);
    ASSERT_TRUE(prepareLogged().first);
    middle->deliver = -1;
    graph_.process(480);

    EXPECT_EQ(graph_.outputBlock(1)->frames, c.expected);
    ASSERT_EQ(middle->seenCount, 1u);
    EXPECT_EQ(middle->seen[0].frames, c.expected);
    EXPECT_FALSE(middle->inputsWasNull);
    EXPECT_EQ(last->seen[0].frames, 480u);  // the middle node was asked for the full period again
    // The next period asks for the full count again.
    source->deliver = -1;
    graph_.process(480);
    EXPECT_EQ(middle->seen[0].frames, 480u);
}

INSTANTIATE_TEST_SUITE_P(AudioGraphDeliveries, AudioGraphDeliveryTest,
                         ::testing::Values(DeliveryCase{"full", 480, 480}, DeliveryCase{"short", 100, 100},
                                           DeliveryCase{"nothing", 0, 0},
                                           // A faster stream delivers more than the period asks, up to
                                           // the prepared block; its converter consumes them all.
                                           DeliveryCase{"more_than_asked", 961, 961}),
                         [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST_F(AudioGraphTest, SourceNodeGetsNullInputs) {
    TestNode* source = add(1);
    ASSERT_TRUE(prepareLogged().first);
    graph_.process(16);
    EXPECT_EQ(source->seenCount, 0u);
    EXPECT_TRUE(source->inputsWasNull);
}

TEST_F(AudioGraphTest, TakenIdRefusesAndDestroysTheNewNode) {
    TestNode* first = add(4);
    first->value = 3.0f;
    EXPECT_FALSE(graph_.addNode(4, std::make_unique<TestNode>(99, journal_)));
    EXPECT_EQ(journal_.destroyed, std::vector<std::uint32_t>{99});
    EXPECT_FALSE(graph_.addNode(5, nullptr));

    EXPECT_FALSE(graph_.addEdge(4, 0, 6, 0));
    EXPECT_FALSE(graph_.addEdge(6, 0, 4, 0));
    auto [ok, log] = prepareLogged();
    ASSERT_TRUE(ok);
    EXPECT_THAT(log, HasSubstr("1 nodes, 0 edges, order: 4(Test)\n"));
    graph_.process(8);
    EXPECT_EQ(sampleOf(4, 0), 3.0f);
}

TEST_F(AudioGraphTest, OutputBlockIsNullWhenUnknownOrNotReady) {
    add(3);
    add(9);
    EXPECT_EQ(graph_.outputBlock(3), nullptr);  // not prepared yet
    ASSERT_TRUE(prepareLogged().first);
    for (std::uint32_t id : {0u, 2u, 4u, 8u, 10u, 0xFFFFFFFFu}) EXPECT_EQ(graph_.outputBlock(id), nullptr) << id;
    const AudioBlock* block = graph_.outputBlock(9);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->channels, kChannels);
    EXPECT_EQ(block->sampleRate, kRate);
    EXPECT_NE(graph_.outputBlock(3), block);
}

TEST_F(AudioGraphTest, RefusingNodeFailsThePreparation) {
    add(1);
    add(7, "Refuser")->prepareResult = false;
    add(8);
    connect(1, 7);
    auto [ok, log] = prepareLogged();
    EXPECT_FALSE(ok);
    EXPECT_THAT(log, HasSubstr("[AudioGraph] Node 7 (Refuser) prepare failed\n"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("Prepared:")));
    EXPECT_FALSE(graph_.isReady());
    graph_.process(480);
    EXPECT_EQ(journal_.processedCount, 0u);
    EXPECT_EQ(journal_.prepared.back(), 7u);  // preparation stopped at the refusing node
}

TEST_F(AudioGraphTest, ClearReleasesThenDestroysEveryNodeAndAllowsARebuild) {
    for (std::uint32_t id : {1u, 2u, 3u}) add(id);
    connect(1, 2);
    ASSERT_TRUE(prepareLogged().first);
    graph_.clear();
    EXPECT_FALSE(graph_.isReady());
    std::vector<std::uint32_t> released = journal_.released;
    std::vector<std::uint32_t> destroyed = journal_.destroyed;
    std::sort(released.begin(), released.end());
    std::sort(destroyed.begin(), destroyed.end());
    EXPECT_EQ(released, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(destroyed, (std::vector<std::uint32_t>{1, 2, 3}));

    add(1)->value = 2.0f;
    auto [ok, log] = prepareLogged();
    ASSERT_TRUE(ok);
    EXPECT_THAT(log, HasSubstr("1 nodes, 0 edges"));
    graph_.process(4);
    EXPECT_EQ(sampleOf(1, 7), 2.0f);
}

// A rebuilt graph hands a buffer back only to the node of the same id and the same format;
// every other node starts from zeroed samples.
struct RebuildCase {
    const char* name;
    std::uint32_t id;
    std::uint32_t frames;
    std::uint32_t channels;
    std::uint32_t rate;
    bool dropSpareFirst;
    bool reused;
};

class AudioGraphRebuildTest : public AudioGraphTest, public ::testing::WithParamInterface<RebuildCase> {};

TEST_P(AudioGraphRebuildTest, OnlyAnUnchangedNodeGetsItsBufferBack) {
    const RebuildCase& c = GetParam();
    add(1)->value = 7.0f;
    ASSERT_TRUE(prepareLogged().first);
    graph_.process(kFrames);
    const float* before = graph_.outputBlock(1)->data;
    ASSERT_EQ(before[kFrames * kChannels - 1], 7.0f);

    graph_.clear();
    if (c.dropSpareFirst) graph_.dropSpareBuffers();
    TestNode* next = add(c.id);
    next->writes = false;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(graph_.prepare(c.frames, c.channels, c.rate));
    ::testing::internal::GetCapturedStdout();
    graph_.dropSpareBuffers();

    const AudioBlock* block = graph_.outputBlock(c.id);
    ASSERT_NE(block, nullptr);
    // A freed buffer's address may come back; only a kept one is compared.
    if (!c.dropSpareFirst) {
        EXPECT_EQ(block->data == before, c.reused);
    }
    if (!c.reused) {
        const std::size_t samples = std::size_t{c.frames} * c.channels;
        EXPECT_EQ(std::count(block->data, block->data + samples, 0.0f), static_cast<std::ptrdiff_t>(samples));
    }
    // Whatever the buffer held, the period's frames reach the consumer as the node left them.
    graph_.process(480);
    EXPECT_EQ(std::count(block->data, block->data + 480 * c.channels, 0.0f), static_cast<std::ptrdiff_t>(480 * c.channels));
}

INSTANTIATE_TEST_SUITE_P(
    AudioGraphRebuilds, AudioGraphRebuildTest,
    ::testing::Values(RebuildCase{"SameIdAndFormat", 1, kFrames, kChannels, kRate, false, true},
                      RebuildCase{"OtherId", 2, kFrames, kChannels, kRate, false, false},
                      RebuildCase{"FewerChannels", 1, kFrames, 1, kRate, false, false},
                      RebuildCase{"SameSizeOtherLayout", 1, kFrames / 2, kChannels * 2, kRate, false, false},
                      RebuildCase{"OtherRate", 1, kFrames, kChannels, 44100, false, false},
                      RebuildCase{"SpareDropped", 1, kFrames, kChannels, kRate, true, false},
                      RebuildCase{"OtherIdSpareDropped", 2, kFrames, kChannels, kRate, true, false}),
    [](const ::testing::TestParamInfo<RebuildCase>& param) { return std::string(param.param.name); });

TEST_F(AudioGraphTest, ResidentRegionsCoverBuffersAndNodeMemory) {
    std::vector<ResidentRegion> regions;
    TestNode* a = add(1);
    TestNode* b = add(2);
    connect(1, 2);
    graph_.appendResidentRegions(regions);
    EXPECT_TRUE(regions.empty());  // nothing to lock before a successful preparation

    ASSERT_TRUE(prepareLogged().first);
    graph_.appendResidentRegions(regions);
    auto holds = [&](const void* base, std::size_t bytes) {
        return std::any_of(regions.begin(), regions.end(),
                           [&](const ResidentRegion& r) { return r.base == base && r.bytes == bytes; });
    };
    for (std::uint32_t id : {1u, 2u}) {
        const AudioBlock* block = graph_.outputBlock(id);
        EXPECT_TRUE(holds(block->data, std::size_t{kFrames} * kChannels * sizeof(float))) << id;
        EXPECT_TRUE(holds(block, sizeof(AudioBlock))) << id;
    }
    EXPECT_TRUE(holds(&a->value, sizeof(float)));
    EXPECT_TRUE(holds(&b->value, sizeof(float)));
}

// A period without frames: the nodes with work of their own then (a device sink draining
// into the device) run, with every input empty; the rest are not called, and every block
// reads as empty afterwards, as after a run of no frames.
TEST_F(AudioGraphTest, APeriodWithoutFramesRunsOnlyTheNodesThatWorkWithoutFrames) {
    TestNode* source = add(1);
    source->value = 1.0f;
    add(2);
    TestNode* sink = add(3);
    sink->workWithoutFrames = true;
    TestNode* other = add(4);
    connect(1, 2);
    connect(2, 3);
    connect(1, 4);
    ASSERT_TRUE(prepareLogged().first);
    graph_.process(480);
    ASSERT_EQ(sink->seen[0].frames, 480u);
    journal_.processedCount = 0;

    graph_.serviceWithoutFrames();
    EXPECT_EQ(journal_.processOrder(), std::vector<std::uint32_t>{3});
    ASSERT_EQ(sink->seenCount, 1u);
    EXPECT_EQ(sink->seen[0].frames, 0u);
    EXPECT_EQ(other->seen[0].frames, 480u) << "not called";
    for (std::uint32_t id = 1; id <= 4; ++id) EXPECT_EQ(graph_.outputBlock(id)->frames, 0u) << id;

    // Not ready: nothing runs.
    graph_.clear();
    journal_.processedCount = 0;
    graph_.serviceWithoutFrames();
    EXPECT_EQ(journal_.processedCount, 0u);
}

// A chain's tail needs whole periods (its cable's recording side takes it); the master path's
// (a limiter's lookahead, then the sink's converter) plays out alone: only its nodes run, each
// tail feeding the next, until neither holds anything, and the rest of the graph is not called.
TEST_F(AudioGraphTest, TheMasterPathsTailPlaysOutAloneAndAtOnce) {
    TestNode* source = add(1);
    source->value = 0.25f;
    TestNode* chain = add(2);
    chain->tailAfterSound = 100;
    TestNode* recording = add(3);
    TestNode* limiter = add(4);
    limiter->tailAfterSound = 120;
    limiter->alone = true;
    TestNode* sink = add(5);
    sink->tailAfterSound = 64;
    sink->alone = true;
    connect(1, 2);
    connect(2, 3);
    connect(2, 4);
    connect(4, 5);
    ASSERT_TRUE(prepareLogged().first);
    graph_.process(480);
    EXPECT_TRUE(graph_.holdsTail()) << "the chain's";
    EXPECT_TRUE(graph_.holdsAloneTail());

    // The stream stops: a period plays the chain's tail, and the master path takes it in.
    source->deliver = 0;
    graph_.process(480);
    EXPECT_EQ(recording->seen[0].frames, 100u);
    EXPECT_FALSE(graph_.holdsTail()) << "what is left plays alone";
    ASSERT_TRUE(graph_.holdsAloneTail());

    journal_.processedCount = 0;
    kova::test::RealtimeProbe probe;
    graph_.playOutAloneTails(1024);
    const auto counts = probe.stop();
    EXPECT_EQ(journal_.processOrder(), (std::vector<std::uint32_t>{4, 5, 4, 5}));
    EXPECT_EQ(sink->seen[0].frames, 0u) << "the limiter's tail, then the sink's own";
    EXPECT_EQ(graph_.outputBlock(5)->frames, 0u);
    EXPECT_FALSE(graph_.holdsAloneTail());
    for (std::uint32_t id = 1; id <= 5; ++id) EXPECT_EQ(graph_.outputBlock(id)->frames, 0u) << id;
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.locks, 0u);

    // Nothing held: nothing runs.
    journal_.processedCount = 0;
    graph_.playOutAloneTails(1024);
    EXPECT_EQ(journal_.processedCount, 0u);
}

// The limiter's tail, longer than the frames a run may take, comes out over several runs.
TEST_F(AudioGraphTest, AnAloneTailLongerThanARunTakesSeveral) {
    add(1)->deliver = 0;
    TestNode* limiter = add(2);
    limiter->tailAfterSound = 250;
    limiter->heldTail = 250;
    limiter->alone = true;
    TestNode* sink = add(3);
    sink->alone = true;
    connect(1, 2);
    connect(2, 3);
    ASSERT_TRUE(prepareLogged().first);
    graph_.playOutAloneTails(100);
    EXPECT_EQ(journal_.processOrder(), (std::vector<std::uint32_t>{2, 3, 2, 3, 2, 3}));
    EXPECT_EQ(sink->seen[0].frames, 50u);
    EXPECT_FALSE(graph_.holdsAloneTail());
}

// A node that hands its input's block on: its consumers and its output block read the input's
// samples; the next period it has its own buffer again, and nothing past the frames it handed
// on is cleared in the input's buffer.
TEST_F(AudioGraphTest, ANodeThatPassesItsInputThroughGetsItsOwnBufferBackEveryPeriod) {
    TestNode* source = add(1);
    source->value = 0.5f;
    source->writesWhole = true;
    TestNode* fade = add(2);
    fade->value = 2.0f;
    fade->passes = true;
    fade->writesWhole = true;
    TestNode* sink = add(3);
    connect(1, 2);
    connect(2, 3);
    ASSERT_TRUE(prepareLogged().first);
    graph_.process(480);
    float* own = fade->ownSeen;
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(sampleOf(2, 0), 2.5f);

    // It hands on 300 of the source's 480 frames.
    fade->passOn = true;
    fade->deliver = 300;
    graph_.process(480);
    const AudioBlock* passed = graph_.outputBlock(2);
    EXPECT_EQ(passed->data, graph_.outputBlock(1)->data);
    EXPECT_EQ(passed->frames, 300u);
    EXPECT_EQ(sink->seen[0].data, graph_.outputBlock(1)->data);
    EXPECT_EQ(sink->seen[0].frames, 300u);
    for (std::uint32_t i = 0; i < 300 * kChannels; ++i) ASSERT_EQ(sink->seen[0].data[i], 0.5f) << i;
    EXPECT_EQ(sampleOf(3, 0), 0.5f);
    // The source's frames past those 300 stay as the source wrote them.
    for (std::uint32_t i = 300 * kChannels; i < 480 * kChannels; ++i) ASSERT_EQ(sampleOf(1, i), 0.5f) << i;

    fade->passOn = false;
    fade->deliver = -1;
    graph_.process(480);
    EXPECT_EQ(fade->ownSeen, own);
    EXPECT_EQ(graph_.outputBlock(2)->data, own);
    EXPECT_EQ(sampleOf(2, 479 * kChannels), 2.5f);

    // A period without frames hands the own buffer back as well.
    fade->passOn = true;
    graph_.process(480);
    graph_.serviceWithoutFrames();
    EXPECT_EQ(graph_.outputBlock(2)->data, own);
}

// A node without outputs (a device sink) is processed with the period's frames but has no
// buffer: nothing to clear or lock for it.
TEST_F(AudioGraphTest, ANodeWithoutOutputsGetsNoBuffer) {
    TestNode* source = add(1);
    source->value = 0.5f;
    TestNode* sink = add(2);
    sink->outputs = 0;
    sink->writes = false;
    connect(1, 2);
    ASSERT_TRUE(prepareLogged().first);
    graph_.process(480);
    EXPECT_EQ(graph_.outputBlock(2)->data, nullptr);
    EXPECT_EQ(sink->ownSeen, nullptr);
    EXPECT_EQ(sink->seen[0].frames, 480u);
    EXPECT_EQ(sink->seen[0].data[0], 0.5f);
    std::vector<ResidentRegion> regions;
    graph_.appendResidentRegions(regions);
    for (const ResidentRegion& r : regions) EXPECT_TRUE(r.base != nullptr || r.bytes == 0);
}

TEST(AudioGraphRealtime, ProbeSeesAllocationsAndLocks) {
    std::mutex m;
    kova::test::RealtimeProbe probe;
    auto p = std::make_unique<int>(1);
    { std::lock_guard<std::mutex> lock(m); }
    const auto counts = probe.stop();
    EXPECT_GE(counts.allocations, 1u);
    EXPECT_GE(counts.locks, 1u);
}

TEST_F(AudioGraphTest, ProcessNeitherAllocatesNorLocks) {
    for (std::uint32_t id = 1; id <= 6; ++id) add(id)->value = 0.125f;
    for (std::uint32_t id = 1; id <= 5; ++id) connect(id, 6);
    connect(1, 2);
    ASSERT_TRUE(prepareLogged().first);

    kova::test::RealtimeProbe probe;
    for (std::uint32_t period = 0; period < 200; ++period) {
        graph_.process(period % 2 == 0 ? 480 : 4096);
        if (!graph_.isReady() || graph_.outputBlock(6) == nullptr) break;
    }
    graph_.serviceWithoutFrames();
    const auto counts = probe.stop();
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.locks, 0u);
    EXPECT_FLOAT_EQ(sampleOf(6, 0), 0.125f * 7);
}

// Each node is asked for its prefetch stages in order, stage s at the turn of the node
// kPrefetchStages - s places ahead of it, so every stage comes a step after the one before
// and the last one during the turn of the node just ahead; nodes near the front get only
// the stages that fit. Once a period, and never after the node's own turn.
TEST_F(AudioGraphTest, PrefetchStagesComeOneStepApartAheadOfEachNodesTurn) {
    constexpr std::uint32_t kNodes = AudioNode::kPrefetchStages + 3;
    for (std::uint32_t id = 1; id <= kNodes; ++id) {
        add(id);
        if (id > 1) connect(id - 1, id);
    }
    ASSERT_TRUE(prepareLogged().first);
    for (int period = 0; period < 2; ++period) {
        SCOPED_TRACE(period);
        journal_.eventCount = 0;
        graph_.process(480);
        // The events of each step: the stages asked during node t's turn, then t's process.
        std::vector<std::vector<std::pair<std::uint32_t, int>>> steps(1);
        for (std::size_t i = 0; i < journal_.eventCount; ++i) {
            steps.back().push_back(journal_.events[i]);
            if (journal_.events[i].second == -1) steps.emplace_back();
        }
        ASSERT_EQ(steps.size(), kNodes + 1);
        EXPECT_TRUE(steps.back().empty());
        for (std::uint32_t turn = 1; turn <= kNodes; ++turn) {
            std::vector<std::pair<std::uint32_t, int>> expected;
            for (unsigned stage = 0; stage < AudioNode::kPrefetchStages; ++stage) {
                const std::uint32_t target = turn + AudioNode::kPrefetchStages - stage;
                if (target <= kNodes) expected.emplace_back(target, static_cast<int>(stage));
            }
            expected.emplace_back(turn, -1);
            EXPECT_EQ(steps[turn - 1], expected) << "turn of node " << turn;
        }
    }
}

}  // namespace
}  // namespace kova
