// When the render thread cannot be parked, no chain command changes anything: the effects
// that were to enter are dropped, the chain keeps its order and slots, and values set before
// a rebuild that did not happen are put back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chain_pipe_fixture.h"
#include "ended_render_thread.h"
#include "handler_test_support.h"
#include "router_fixture.h"

namespace kova::test {
namespace {

// Calls the request handler directly, without a pipe, on a chain that holds an eq in slot 1 and a
// probe in slot 2. SetUp builds that chain first and only then puts an EndedRenderThread on the
// engine, which makes later graph changes fail. The test takes one snapshot of the chain, sends
// each command that needs a rebuild, and compares both the error text and a new snapshot. It ends
// with two changes that succeed because they need no rebuild.
class ChainParkFailureTest : public RouterTest {
protected:
    void SetUp() override {
        RouterTest::SetUp();
        registerTestEffects();
        // Built while nothing renders: the mutations run at once.
        for (const char* add : {R"({"cmd":"addPlugin","cable":0,"typeId":"eq","instanceId":"eq-1"})",
                                R"({"cmd":"addPlugin","cable":0,"typeId":"test_probe","instanceId":"probe-1"})"}) {
            // rfind with position 0 matches only at the start, so this tests for a prefix.
            ASSERT_EQ(server->handleRequest(add).rfind("{\"ok\":true", 0), 0u);
        }
        // Has to come last: with it in place the two adds above would be refused as not committed.
        ended = std::make_unique<EndedRenderThread>(*engine->impl());
    }
    void TearDown() override {
        // Released first, because it was built on the engine's impl, which must still exist at
        // that point.
        ended.reset();
        RouterTest::TearDown();
    }
    // Flattens the chain in slot order, so a move, a toggle or a changed value shows up as a
    // different list. An enabled probe gives "probe-1+" followed by its three values; a disabled
    // one would give "probe-1-". Values are compared as text with six decimals.
    std::vector<std::string> chainState() {
        std::vector<std::string> state;
        for (const auto& slot : engine->impl()->chains[0]->slots) {
            state.push_back(slot->instanceId + (slot->enabled ? "+" : "-"));
            for (std::uint32_t i = 0; i < slot->plugin->numParameters(); ++i) {
                state.push_back(std::to_string(slot->plugin->parameter(i)->value));
            }
        }
        return state;
    }

    std::unique_ptr<EndedRenderThread> ended;
};

TEST_F(ChainParkFailureTest, NothingChangesWhenTheRenderThreadCannotPark) {
    const std::vector<std::string> before = chainState();
    const std::string probe = R"("cable":0,"slotId":2,"instanceId":"probe-1")";
    // The setPluginParams row mixes "level", which needs no rebuild, with the structural "shape"
    // and "size". Level must therefore return to its old value too, not just the two that caused
    // the rebuild.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {R"({"cmd":"addPlugin","cable":0,"typeId":"gate"})", errorReply("graph mutation was not committed")},
        {R"({"cmd":"insertPlugin","cable":0,"typeId":"gate","position":0})", errorReply("plugin insert was not committed")},
        {R"({"cmd":"movePlugin",)" + probe + R"(,"position":0})", errorReply("plugin move was not committed")},
        {R"({"cmd":"setPluginEnabled",)" + probe + R"(,"enabled":false})", errorReply("plugin enable change was not committed")},
        {R"({"cmd":"removePlugin",)" + probe + "}", errorReply("plugin removal was not committed")},
        {R"({"cmd":"setPluginParam",)" + probe + R"(,"paramId":"shape","value":4})", errorReply("param not set: graph rebuild was not committed")},
        {R"({"cmd":"setPluginParams",)" + probe +
             R"(,"params":[{"paramId":"level","value":0.5},{"paramId":"shape","value":4},{"paramId":"size","value":6}]})",
         errorReply("params not set: graph rebuild was not committed")},
        {R"({"cmd":"loadPluginPreset","cable":0,"slotId":1,"instanceId":"eq-1","presetIndex":1})", errorReply("graph mutation was not committed")},
        {R"({"cmd":"restoreChain","cable":0,"plugins":[{"typeId":"gate","instanceId":"g1"},{"typeId":"test_probe"}]})",
         errorReply("plugin-chain restore was not committed")},
    };
    for (const auto& [request, reply] : rows) {
        EXPECT_EQ(server->handleRequest(request), reply) << request;
        // The snapshot from before the first row serves for them all, so a change left by one
        // command would fail its own row and those after it.
        EXPECT_EQ(chainState(), before) << request;
    }
    // A value that needs no rebuild is set without a park.
    EXPECT_EQ(server->handleRequest(R"({"cmd":"setPluginParam",)" + probe + R"(,"paramId":"level","value":0.25})"), kOkReply);
    // The eq can be switched off without a rebuild, whereas the same command on the probe was
    // refused above, since a probe may report latency and leaves the graph when disabled. Both
    // successful changes follow the loop because they alter the snapshot.
    EXPECT_EQ(server->handleRequest(R"({"cmd":"setPluginEnabled","cable":0,"slotId":1,"instanceId":"eq-1","enabled":false})"), kOkReply);
}

}  // namespace
}  // namespace kova::test
