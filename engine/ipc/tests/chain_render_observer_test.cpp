// While chain commands run over the pipe, the render thread runs either the whole old chain
// or the whole new one in a block, never a mix: probes in the chain note, block by block,
// which of them processed, and the trace must split into whole passes of the old order
// followed by whole passes of the new one.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "chain_pipe_fixture.h"

namespace kova::test {
namespace {

using Order = std::vector<std::uint32_t>;

bool matchesAt(const Order& trace, std::size_t at, const Order& order) {
    if (order.empty() || at + order.size() > trace.size()) return false;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (trace[at + i] != order[i]) return false;
    }
    return true;
}

bool isPrefixAt(const Order& trace, std::size_t at, const Order& order) {
    const std::size_t left = trace.size() - at;
    if (left >= order.size()) return false;
    for (std::size_t i = 0; i < left; ++i) {
        if (trace[at + i] != order[i]) return false;
    }
    return true;
}

// The trace starts with the tail of a pass (of either order); then whole passes of `before`,
// then whole passes of `after` and the start of one. A render thread that met no block
// between the first trace entry and the park shows only passes of `after`.
bool splitsIntoWholePasses(const Order& trace, const Order& before, const Order& after) {
    if (before.empty() || after.empty()) return false;
    const std::size_t n = trace.size();
    // newFrom[i]: from i on, whole passes of `after` and a prefix of one; oldFrom[i]: passes of
    // `before` first, then that.
    std::vector<char> newFrom(n + 1, 0);
    std::vector<char> oldFrom(n + 1, 0);
    for (std::size_t i = n + 1; i-- > 0;) {
        newFrom[i] = i == n || isPrefixAt(trace, i, after) || (matchesAt(trace, i, after) && newFrom[i + after.size()]);
        oldFrom[i] = newFrom[i] || (matchesAt(trace, i, before) && oldFrom[i + before.size()]);
    }
    const auto tailOf = [&](const Order& order, std::size_t count) {
        if (count >= order.size() || count > n) return false;
        return std::equal(trace.begin(), trace.begin() + static_cast<std::ptrdiff_t>(count), order.end() - static_cast<std::ptrdiff_t>(count));
    };
    for (std::size_t start = 0; start < std::max(before.size(), after.size()); ++start) {
        if ((tailOf(before, start) || tailOf(after, start)) && oldFrom[start]) return true;
    }
    return false;
}

TEST(WholePassSplitTest, TellsWholePassesFromMixes) {
    const Order a = {1, 2, 3};
    const Order b = {2, 3, 1};
    EXPECT_TRUE(splitsIntoWholePasses({3, 1, 2, 3, 1, 2, 3, 2, 3, 1, 2}, a, b));
    EXPECT_TRUE(splitsIntoWholePasses({1, 2, 3, 1, 2, 3, 4, 1, 2, 3, 4}, a, {1, 2, 3, 4}));
    EXPECT_FALSE(splitsIntoWholePasses({1, 2, 3, 1, 3, 2, 3, 1}, a, b));         // a pass of neither
    EXPECT_FALSE(splitsIntoWholePasses({1, 2, 3, 2, 3, 1, 1, 2, 3}, a, b));      // back to the old chain
    EXPECT_TRUE(splitsIntoWholePasses({2, 3, 1, 2, 3, 1}, a, b));                // no block before the change
}

std::string describe(const Order& before, const Order& after, const Order& trace) {
    std::string text = "before:";
    for (std::uint32_t id : before) text += " " + std::to_string(id);
    text += "\nafter:";
    for (std::uint32_t id : after) text += " " + std::to_string(id);
    text += "\ntrace:";
    for (std::size_t i = 0; i < trace.size() && i < 400; ++i) text += " " + std::to_string(trace[i]);
    return text;
}

class ChainRenderObserverTest : public ChainPipeTest {};

TEST_F(ChainRenderObserverTest, EveryBlockRunsTheOldChainOrTheNewOne) {
    driverCommand("render-start 0 source=silence");
    for (const char* id : {"p1", "p2", "p3"}) {
        ASSERT_EQ(call(std::string(R"({"cmd":"addPlugin","cable":0,"typeId":"test_probe","instanceId":")") + id + "\"}")
                      .rfind("{\"ok\":true", 0),
                  0u);
    }
    ASSERT_TRUE(waitForTrace(60)) << "the probes do not run";

    const std::vector<std::string> commands = {
        R"({"cmd":"addPlugin","cable":0,"typeId":"test_probe","instanceId":"p4"})",
        R"({"cmd":"insertPlugin","cable":0,"typeId":"test_probe","position":1,"instanceId":"p5"})",
        R"({"cmd":"movePlugin","cable":0,"slotId":1,"instanceId":"p1","position":4})",
        R"({"cmd":"setPluginEnabled","cable":0,"slotId":2,"instanceId":"p2","enabled":false})",
        R"({"cmd":"setPluginEnabled","cable":0,"slotId":2,"instanceId":"p2","enabled":true})",
        R"({"cmd":"removePlugin","cable":0,"slotId":3,"instanceId":"p3"})",
        R"({"cmd":"setPluginParams","cable":0,"slotId":4,"instanceId":"p4","params":[{"paramId":"shape","value":2},{"paramId":"size","value":5}]})",
        R"({"cmd":"movePlugin","cable":0,"slotId":5,"instanceId":"p5","position":0})",
    };
    for (const std::string& command : commands) {
        const Order before = probeOrder(0);
        const std::uint32_t from = renderTrace().size();
        const std::string reply = call(command);
        ASSERT_EQ(reply.rfind("{\"ok\":true", 0), 0u) << command << " " << reply;
        const Order after = probeOrder(0);
        ASSERT_TRUE(waitForTrace(static_cast<std::uint32_t>(20 * after.size()))) << command;
        const Order trace = renderTrace().between(from, renderTrace().size());
        EXPECT_TRUE(splitsIntoWholePasses(trace, before, after))
            << command << ": a block ran a mixed chain\n" << describe(before, after, trace);
    }
    driverCommand("render-stop 0");
}

// restoreChain creates the whole new chain before one swap: every block runs the old probes
// or the new ones, however many restores follow each other.
TEST_F(ChainRenderObserverTest, EveryBlockRunsTheChainBeforeOrAfterARestore) {
    driverCommand("render-start 0 source=silence");
    const auto restoreOf = [](int count, int round) {
        std::string plugins;
        for (int i = 0; i < count; ++i) {
            if (i > 0) plugins += ",";
            plugins += R"({"typeId":"test_probe","instanceId":"r)" + std::to_string(round) + "-" + std::to_string(i) + "\"}";
        }
        return R"({"cmd":"restoreChain","cable":0,"plugins":[)" + plugins + "]}";
    };
    ASSERT_EQ(call(restoreOf(3, 0)).rfind("{\"ok\":true", 0), 0u);
    ASSERT_TRUE(waitForTrace(60)) << "the probes do not run";

    const int sizes[] = {4, 2, 5, 1, 3, 3};
    for (int round = 1; round <= static_cast<int>(std::size(sizes)); ++round) {
        const std::string command = restoreOf(sizes[round - 1], round);
        const Order before = probeOrder(0);
        const std::uint32_t from = renderTrace().size();
        const std::string reply = call(command);
        ASSERT_EQ(reply.rfind("{\"ok\":true", 0), 0u) << command << " " << reply;
        const Order after = probeOrder(0);
        ASSERT_EQ(after.size(), static_cast<std::size_t>(sizes[round - 1]));
        ASSERT_TRUE(waitForTrace(static_cast<std::uint32_t>(20 * after.size()))) << command;
        const Order trace = renderTrace().between(from, renderTrace().size());
        EXPECT_TRUE(splitsIntoWholePasses(trace, before, after))
            << command << ": a block ran a mixed chain\n" << describe(before, after, trace);
    }
    driverCommand("render-stop 0");
}

}  // namespace
}  // namespace kova::test
