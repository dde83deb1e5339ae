// Guarded instrument calls: a fault or a throw inside prepare refuses the instrument and the
// thread carries on; each fault runs in a child so the guard, not a sanitizer, meets it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "engine/hosting/instrument.h"

namespace kova {
namespace {

volatile std::uintptr_t gInstrumentNullField = 0x10;

class MisbehavingInstrument final : public instruments::IInstrument {
public:
    enum class Kind { Faults, Throws, Fine };
    explicit MisbehavingInstrument(Kind k) : kind(k) {}
    void prepare(std::uint32_t, std::uint32_t, std::uint32_t) override {
        ++prepares;
        if (kind == Kind::Faults) *reinterpret_cast<volatile int*>(gInstrumentNullField) = 1;
        if (kind == Kind::Throws) throw std::runtime_error("refused");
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

}  // namespace
}  // namespace kova
