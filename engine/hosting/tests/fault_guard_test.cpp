#include "engine/hosting/hosts/fault_guard.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "engine/hosting/hosts/juce_host.h"
#include "tests/support/sim_world.h"
#include "tests/support/test_vst3_module.h"

namespace kova {
namespace {

namespace tv = sim::test_vst3;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
[[gnu::noinline]] int overflowTheStack(int depth) {
    volatile char pad[4096];
    pad[0] = static_cast<char>(depth);
    return overflowTheStack(depth + 1) + pad[0];
}
#pragma GCC diagnostic pop

TEST(FaultGuard, OutcomesOfAGuardedCall) {
    EXPECT_TRUE(runGuarded([] {}).completed);
    EXPECT_TRUE(runGuarded({}).completed);
    const GuardedOutcome threw = runGuarded([] { throw std::runtime_error("plug-in"); });
    EXPECT_TRUE(threw.threw);
    EXPECT_FALSE(threw.completed);
    const GuardedOutcome faulted = runGuarded([] {
        int* volatile unmapped = reinterpret_cast<int*>(std::uintptr_t{16});
        *unmapped = 1;
    });
    EXPECT_TRUE(faulted.faulted);
    EXPECT_EQ(faulted.exceptionCode, 0xC0000005u);
}

#if !defined(KOVA_SANITIZED)
// A sanitizer gives every thread a signal stack of its own, so no thread is bare there.
TEST(FaultGuard, AStackOverflowWhoseGuardCannotBeReArmedEndsTheProcessAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::thread plugin([] {
                requestPluginStackGuarantee("test thread");
                (void)runGuarded([] {
                    // The handler's reserve shrinks below the guarantee, as if the
                    // overflow had eaten into it: the guard cannot be re-armed.
                    static char smaller[32768];
                    stack_t reserve{};
                    reserve.ss_sp = smaller;
                    reserve.ss_size = sizeof smaller;
                    ::sigaltstack(&reserve, nullptr);
                    overflowTheStack(0);
                });
            });
            plugin.join();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0x09), "");
}
#endif

// On the message thread, which keeps a reserved handler stack, an overflow in plug-in code
// is contained like any other fault and the thread serves on.
class FaultGuardVst3Test : public test::SimWorldTest {
protected:
    void TearDown() override { JuceHost::instance().stop(); }
    test::TestVst3Module module{world};
};

TEST_F(FaultGuardVst3Test, AStackOverflowInPluginCodeOnTheMessageThreadIsContained) {
    ASSERT_TRUE(module.ok());
    JuceHost& host = JuceHost::instance();
    ASSERT_TRUE(host.start());
    module.failIn(tv::kCreate, tv::Fault::StackOverflow, tv::kSine, 2);
    std::string error;
    EXPECT_EQ(host.instantiateVst3Instrument(module.path(), "", 48000.0, 512, 2, &error), nullptr);
    EXPECT_EQ(error, "plugin crashed during instantiation");
    module.failIn(tv::kCreate, tv::Fault::None, tv::kSine, 2);
    EXPECT_NE(host.instantiateVst3Instrument(module.path(), "", 48000.0, 512, 2, &error), nullptr);
}

}  // namespace
}  // namespace kova
