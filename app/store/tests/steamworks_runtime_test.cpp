// The runtime context as the machine's store-runtime policy describes it, and as a program
// outside the world's drives (this test program) takes it without one.
#include "app/store/steamworks_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/sim_world.h"

namespace kova::steam {
namespace {

class StoreRuntime : public test::SimWorldTest {
protected:
    void setPolicy(const std::string& text) {
        std::filesystem::create_directories(world.root() + "/policy");
        test::writeFile(world.root() + "/policy/store-runtime", text);
    }
};

TEST_F(StoreRuntime, PolicyWordsGiveTheirContexts) {
    struct Case {
        const char* policy;  // nullptr: none
        RuntimeKind kind;
        bool managed, available, updater, cloud;
    };
    const Case cases[] = {
        {nullptr, RuntimeKind::standalone, false, false, true, false},
        {"standalone\n", RuntimeKind::standalone, false, false, true, false},
        {"  steam \n", RuntimeKind::steam, true, true, false, true},
        {"steam_unavailable", RuntimeKind::steam_unavailable, true, false, false, false},
        {"unresolved", RuntimeKind::unresolved, false, false, false, false},
        {"Steam", RuntimeKind::unresolved, false, false, false, false},
    };
    for (const Case& c : cases) {
        if (c.policy) setPolicy(c.policy);
        const RuntimeContext context = SteamworksRuntime::detect();
        const char* label = c.policy ? c.policy : "(none)";
        EXPECT_EQ(context.kind, c.kind) << label;
        EXPECT_EQ(context.steamManaged, c.managed) << label;
        EXPECT_EQ(context.steamAvailable, c.available) << label;
        EXPECT_EQ(context.updaterAllowed, c.updater) << label;
        EXPECT_EQ(context.cloudAllowed, c.cloud) << label;
    }
}

}  // namespace
}  // namespace kova::steam
