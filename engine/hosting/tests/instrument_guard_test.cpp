// Guarded instrument calls: a fault or a throw inside prepare refuses the instrument and the
// thread carries on; each fault runs in a child so the guard, not a sanitizer, meets it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "engine/hosting/hosts/fault_guard.h"
#include "engine/hosting/instruments/instrument.h"

namespace kova {
namespace {

volatile std::uintptr_t gInstrumentNullField = 0x10;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
[[gnu::noinline]] int overflowTheInstrumentStack(int depth) {
    volatile char pad[4096];
    pad[0] = static_cast<char>(depth);
    return overflowTheInstrumentStack(depth + 1) + pad[0];
}
#pragma GCC diagnostic pop

class MisbehavingInstrument final : public instruments::IInstrument {
public:
    enum class Kind { Faults, Throws, OverflowsItsStack, Fine };
    explicit MisbehavingInstrument(Kind k) : kind(k) {}
    void prepare(std::uint32_t, std::uint32_t, std::uint32_t) override {
        ++prepares;
        if (kind == Kind::Faults) *reinterpret_cast<volatile int*>(gInstrumentNullField) = 1;
        if (kind == Kind::Throws) throw std::runtime_error("refused");
        if (kind == Kind::OverflowsItsStack) overflowTheInstrumentStack(0);
    }
    void reset() override {
        ++resets;
        if (kind == Kind::Faults) *reinterpret_cast<volatile int*>(gInstrumentNullField) = 1;
        if (kind == Kind::Throws) throw std::runtime_error("refused");
    }
    void render(float*, std::uint32_t, const BlockMidiEvent*, std::uint32_t) override {}
    const char* name() const override { return "Misbehaving"; }
    const char* typeId() const override { return "test:misbehaving"; }
    Kind kind;
    int prepares = 0;
    int resets = 0;
};

void exitUnless(bool condition, int code) {
    if (!condition) std::_Exit(code);
}

TEST(InstrumentGuardTest, PrepareThatThrowsIsRefusedAndNullResetDoesNothing) {
    MisbehavingInstrument throws(MisbehavingInstrument::Kind::Throws);
    EXPECT_FALSE(instruments::prepareInstrumentGuarded(throws, 48000, 2, 512));
    instruments::resetInstrumentGuarded(&throws);
    EXPECT_EQ(throws.resets, 1);
    MisbehavingInstrument fine(MisbehavingInstrument::Kind::Fine);
    EXPECT_TRUE(instruments::prepareInstrumentGuarded(fine, 48000, 2, 512));
    instruments::resetInstrumentGuarded(nullptr);
}

TEST(InstrumentGuardDeathTest, PrepareAndResetThatFaultAreContained) {
#if defined(KOVA_SANITIZED)
    GTEST_SKIP() << "fault injection meets the sanitizer's signal handling";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            MisbehavingInstrument faults(MisbehavingInstrument::Kind::Faults);
            exitUnless(!instruments::prepareInstrumentGuarded(faults, 48000, 2, 512), 2);
            instruments::resetInstrumentGuarded(&faults);
            exitUnless(faults.prepares == 1 && faults.resets == 1, 3);
            // A second fault on the same thread is contained the same way.
            exitUnless(!instruments::prepareInstrumentGuarded(faults, 48000, 2, 512), 4);
            MisbehavingInstrument fine(MisbehavingInstrument::Kind::Fine);
            exitUnless(instruments::prepareInstrumentGuarded(fine, 48000, 2, 512), 5);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

#if !defined(KOVA_SANITIZED)
// A sanitizer gives every thread a signal stack of its own, so no thread is bare there.
TEST(InstrumentGuardDeathTest, APrepareThatOverflowsItsStackIsRefusedAndTheThreadServesOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::thread control([] {
                requestPluginStackGuarantee("test control thread");
                MisbehavingInstrument overflows(MisbehavingInstrument::Kind::OverflowsItsStack);
                exitUnless(!instruments::prepareInstrumentGuarded(overflows, 48000, 2, 512), 2);
                // The guard was re-armed: a second overflow is contained the same way.
                exitUnless(!instruments::prepareInstrumentGuarded(overflows, 48000, 2, 512), 3);
                MisbehavingInstrument fine(MisbehavingInstrument::Kind::Fine);
                exitUnless(instruments::prepareInstrumentGuarded(fine, 48000, 2, 512), 4);
            });
            control.join();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(InstrumentGuardDeathTest, APrepareOverflowWhoseGuardCannotBeReArmedEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::thread control([] {
                requestPluginStackGuarantee("test control thread");
                // The handler's reserve shrinks below the guarantee, as if an earlier overflow
                // had eaten into it: the guard cannot be re-armed after this one.
                static char smaller[32768];
                stack_t reserve{};
                reserve.ss_sp = smaller;
                reserve.ss_size = sizeof smaller;
                ::sigaltstack(&reserve, nullptr);
                MisbehavingInstrument overflows(MisbehavingInstrument::Kind::OverflowsItsStack);
                (void)instruments::prepareInstrumentGuarded(overflows, 48000, 2, 512);
                std::_Exit(2);  // never reached: the process has ended inside the guard
            });
            control.join();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0x09), "");
}
#endif

}  // namespace
}  // namespace kova
