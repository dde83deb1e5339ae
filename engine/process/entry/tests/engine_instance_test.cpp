// The process-wide engine: made on first use, the same one ever after, and its state
// published for the render-statistics reader.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "engine/core/engine.h"
#include "engine/process/entry/launch_modes.h"

namespace kova {
namespace {

TEST(EngineInstance, FirstUseMakesTheOneEngineAndPublishesItsState) {
    std::vector<std::future<Engine*>> callers;
    for (int i = 0; i < 4; ++i) callers.push_back(std::async(std::launch::async, [] { return engineInstance(); }));
    Engine* engine = engineInstance();
    ASSERT_NE(engine, nullptr);
    for (auto& caller : callers) EXPECT_EQ(caller.get(), engine);
    ASSERT_NE(engine->impl(), nullptr);
    EXPECT_EQ(activeEngineImpl().load(), engine->impl());
}

}  // namespace
}  // namespace kova
