/*
 * Checks that a guard turns a hardware fault in the work it runs into an exception code for the
 * caller, with 0 for work that ran to its end. The faults are real ones: a write near address
 * zero, a division by zero and a recursion that uses up the stack. guardedCall lets C++ exceptions
 * through, while realtimeGuardedCall returns them as a code too. Overflows run on a thread of
 * their own, which sets a stack guarantee first. Death tests cover faults and signals that must
 * still end the process.
 */
#include "kova/platform/faults/guarded_call.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <stdexcept>
#include <thread>

namespace kova::platform {
namespace {

// A field of a null object: not null itself, so no sanitizer stops the access before the
// hardware does.
volatile std::uintptr_t gNullField = 0x10;

// The address is read from a volatile and the store is volatile too, so the compiler can neither
// reason about the address nor drop the write.
void writeThroughNull() { *reinterpret_cast<volatile int*>(gNullField) = 1; }

// Volatile, so the compiler can't fold the limit into the recursion. With 16 KiB a frame, 1 << 30
// levels would take 16 TiB, so the stack runs out long before the limit is met.
volatile int gDepthLimit = 1 << 30;

// The addition after the recursive call keeps it from being a tail call, which could become a loop
// that uses no stack. The volatile frame keeps the 16 KiB in each level.
int recurseDeep(int depth) {
    volatile char frame[16384];
    frame[0] = static_cast<char>(depth);
    if (depth > gDepthLimit) return frame[0];
    return recurseDeep(depth + 1) + frame[0];
}

TEST(GuardedCall, AccessViolationComesBackAsItsCode) {
    EXPECT_EQ(guardedCall([] { writeThroughNull(); }), EXCEPTION_ACCESS_VIOLATION);
    int ran = 0;
    EXPECT_EQ(guardedCall([&] { ++ran; }), 0u) << "a guard after a fault works as before";
    EXPECT_EQ(ran, 1);
}

#if defined(__x86_64__)
TEST(GuardedCall, IntegerDivideByZeroHasItsCode) {
    // In assembly: the compiler and the sanitizers treat a C++ division by zero as undefined.
    EXPECT_EQ(guardedCall([] {
                  // Clearing ecx gives the divisor 0, and cltd extends the 1 in eax into edx, so
                  // idivl divides 1 by 0 and traps. The clobber list tells the compiler which
                  // registers are lost.
                  asm volatile("xorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\tcltd\n\tidivl %%ecx" ::: "eax", "ecx", "edx");
              }),
              EXCEPTION_INT_DIVIDE_BY_ZERO);
}
#endif

TEST(GuardedCall, InnermostGuardTakesTheFault) {
    DWORD inner = 0;
    bool outerGoesOn = false;
    const DWORD outer = guardedCall([&] {
        // The inner guard uses up the fault and returns normally, so the outer work goes on to its
        // next statement and the outer call reports 0.
        inner = guardedCall([] { writeThroughNull(); });
        outerGoesOn = true;
    });
    EXPECT_EQ(inner, EXCEPTION_ACCESS_VIOLATION);
    EXPECT_TRUE(outerGoesOn);
    EXPECT_EQ(outer, 0u);
}

TEST(GuardedCall, ExceptionsPassThroughAndLeaveNoGuardBehind) {
    EXPECT_THROW(guardedCall([] { throw std::runtime_error("thrown"); }), std::runtime_error);
    // A stale guard would catch this fault in the wrong frame; the new guard must.
    EXPECT_EQ(guardedCall([] { writeThroughNull(); }), EXCEPTION_ACCESS_VIOLATION);
}

TEST(GuardedCall, TwoStackOverflowsInARowAreBothContained) {
    DWORD first = 0;
    DWORD second = 0;
    int rearmedFirst = -1;
    int rearmedSecond = -1;
    ULONG previous = 0;
    BOOL guaranteed = FALSE;
    std::thread worker([&] {
        // The size goes in and out: the call replaces 65536 with the guarantee that held before,
        // which is 0 on a new thread.
        ULONG size = 65536;
        guaranteed = SetThreadStackGuarantee(&size);
        previous = size;
        first = guardedCall([] { recurseDeep(0); });
        // The overflow has used up the guard at the end of the stack. It has to be armed again
        // before the next overflow, and 1 reports that this worked.
        rearmedFirst = _resetstkoflw();
        second = guardedCall([] { recurseDeep(0); });
        rearmedSecond = _resetstkoflw();
    });
    // The worker writes plain locals, so they may be read only after the join.
    worker.join();
    EXPECT_TRUE(guaranteed);
    EXPECT_EQ(previous, 0u);
    EXPECT_EQ(first, EXCEPTION_STACK_OVERFLOW);
    EXPECT_EQ(rearmedFirst, 1);
    EXPECT_EQ(second, EXCEPTION_STACK_OVERFLOW);
    EXPECT_EQ(rearmedSecond, 1);
}

TEST(GuardedCall, StackGuaranteeReportsThePreviousOne) {
    std::thread worker([] {
        ULONG size = 65536;
        ASSERT_TRUE(SetThreadStackGuarantee(&size));
        // The first call has overwritten size with the earlier guarantee, so the new request has
        // to be stored again.
        size = 32768;
        ASSERT_TRUE(SetThreadStackGuarantee(&size));
        EXPECT_EQ(size, 65536u) << "a smaller request keeps the larger guarantee";
        SetLastError(0);
        EXPECT_FALSE(SetThreadStackGuarantee(nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    });
    worker.join();
}

TEST(RealtimeGuardedCall, FaultsAndExceptionsComeBackAsCodes) {
    std::thread renderLike([] {
        ULONG size = 65536;
        ASSERT_TRUE(SetThreadStackGuarantee(&size));
        struct Case {
            const char* what;
            void (*work)();
            DWORD code;
        };
        const Case cases[] = {
            {"returns", [] {}, 0u},
            {"access violation", [] { writeThroughNull(); }, EXCEPTION_ACCESS_VIOLATION},
            {"C++ exception", [] { throw std::runtime_error("thrown"); }, EXCEPTION_CPP_THROW},
            {"stack overflow", [] { recurseDeep(0); }, EXCEPTION_STACK_OVERFLOW},
            // Without a saved mask, a signal left blocked by the first fault would end the
            // process at the second one.
            {"access violation again", [] { writeThroughNull(); }, EXCEPTION_ACCESS_VIOLATION},
            {"overflow again", [] { recurseDeep(0); }, EXCEPTION_STACK_OVERFLOW},
        };
        // The cases run in order on one thread, so each fault also tests what the one before left
        // behind.
        for (const Case& c : cases) {
            EXPECT_EQ(realtimeGuardedCall(c.work), c.code) << c.what;
        }
        sigset_t blocked;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
        // The null set above makes pthread_sigmask report the mask without changing it.
        EXPECT_EQ(::sigismember(&blocked, SIGSEGV), 0) << "the fault path left SIGSEGV blocked";
    });
    renderLike.join();
}

TEST(RealtimeGuardedCall, NestsInsideAControlGuard) {
    DWORD inner = 0;
    const DWORD outer = guardedCall([&] { inner = realtimeGuardedCall([] { writeThroughNull(); }); });
    EXPECT_EQ(inner, EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(outer, 0u);
    EXPECT_EQ(guardedCall([] { writeThroughNull(); }), EXCEPTION_ACCESS_VIOLATION) << "no stale guard left";
}

class GuardedCallDeathTest : public ::testing::Test {
protected:
    // In this style the death test child runs the test binary afresh instead of going on from a
    // bare fork, which matters once a process has had threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Outside a guard, and for signals nobody raised by faulting, the crash handler still ends
// the process.
TEST_F(GuardedCallDeathTest, UnguardedFaultStillEndsTheProcess) {
    // The guard that returned before the fault must not catch it: the process has to die by
    // SIGSEGV.
    EXPECT_EXIT(
        {
            guardedCall([] {});
            writeThroughNull();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
}

TEST_F(GuardedCallDeathTest, RaisedSignalIsNoGuardedFault) {
    EXPECT_EXIT(guardedCall([] { ::raise(SIGSEGV); }), ::testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
}  // namespace kova::platform
