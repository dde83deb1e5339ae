// Built with -fnon-call-exceptions, as the code that unwinding guards protect must be.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "kova/platform/faults/guarded_call.h"

namespace kova::platform {
namespace {

// Raises real faults and exceptions inside unwindingGuardedCall and guardedCall and checks what
// comes back: the fault's code, or 0 when the callable ran to its end. The tests fault by storing
// through this near-null address or by exhausting the stack. faultHoldingLock keeps a lock, a
// counter and a heap string alive at the store, so its caller can tell from outside whether the
// destructors ran. The address is volatile so that the compiler cannot see a constant bad pointer
// and drop the store.
volatile std::uintptr_t gNullField = 0x10;

struct DestructionCounter {
    int* count;
    ~DestructionCounter() { ++*count; }
};

void faultHoldingLock(std::mutex& mutex, int& destroyed) {
    std::lock_guard lock(mutex);
    DestructionCounter counter{&destroyed};
    std::string text(200, 'x');  // heap memory the unwind must free
    *reinterpret_cast<volatile int*>(gNullField) = static_cast<int>(text.size());
}

// clang takes -fnon-call-exceptions but gives a faulting store no unwind entry, so the
// destructors between a fault and its guard run only in g++ builds (the plain tree checks them).
#if defined(__clang__)
constexpr bool kFaultsUnwindDestructors = false;
#else
constexpr bool kFaultsUnwindDestructors = true;
#endif

TEST(UnwindingGuard, FaultUnwindsThroughDestructorsAndReleasesLocks) {
    if (!kFaultsUnwindDestructors) GTEST_SKIP() << "this compiler does not unwind through a faulting instruction";
    std::mutex mutex;
    int destroyed = 0;
    EXPECT_EQ(unwindingGuardedCall([&] { faultHoldingLock(mutex, destroyed); }), EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(destroyed, 1);
    ASSERT_TRUE(mutex.try_lock()) << "the lock_guard was destroyed by the unwind";
    // Must be released here, because the second fault locks the same mutex on this thread.
    mutex.unlock();
    // The same thread takes a second fault the same way.
    EXPECT_EQ(unwindingGuardedCall([&] { faultHoldingLock(mutex, destroyed); }), EXCEPTION_ACCESS_VIOLATION);
    // The counter is not reset between the two faults, so 2 means one destruction for each.
    EXPECT_EQ(destroyed, 2);
    int ran = 0;
    EXPECT_EQ(unwindingGuardedCall([&] { ++ran; }), 0u);
    EXPECT_EQ(ran, 1);
}

TEST(UnwindingGuard, ExceptionsPassThroughAndLeaveNoGuardBehind) {
    EXPECT_THROW(unwindingGuardedCall([] { throw std::runtime_error("thrown"); }), std::runtime_error);
    // A store right after the exception shows that this guard, and not one left over from the call
    // above, takes the fault.
    EXPECT_EQ(guardedCall([] { *reinterpret_cast<volatile int*>(gNullField) = 1; }), EXCEPTION_ACCESS_VIOLATION);
}

TEST(UnwindingGuard, NestsWithJumpingGuardsInnermostFirst) {
    DWORD inner = 0;
    const DWORD outer = unwindingGuardedCall([&] {
        inner = guardedCall([] { *reinterpret_cast<volatile int*>(gNullField) = 1; });
    });
    EXPECT_EQ(inner, EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(outer, 0u);

    // The same nesting the other way round: the inner guard uses up the fault, so the outer one
    // sees its callable finish and returns 0.
    DWORD unwound = 0;
    const DWORD jumped = guardedCall([&] {
        unwound = unwindingGuardedCall([] { *reinterpret_cast<volatile int*>(gNullField) = 1; });
    });
    EXPECT_EQ(unwound, EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(jumped, 0u);
}

TEST(UnwindingGuard, WorksOnAFreshThread) {
    if (!kFaultsUnwindDestructors) GTEST_SKIP() << "this compiler does not unwind through a faulting instruction";
    DWORD code = 0;
    std::mutex mutex;
    int destroyed = 0;
    std::thread worker([&] { code = unwindingGuardedCall([&] { faultHoldingLock(mutex, destroyed); }); });
    worker.join();
    EXPECT_EQ(code, EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(destroyed, 1);
}

// At over 8 KiB a frame, 2^30 levels would need more than 8 TiB, so the stack ends long before
// this limit.
volatile int gDepthLimit = 1 << 30;

int recurseHoldingStrings(int depth) {
    std::string owned(32, static_cast<char>('a' + depth % 26));
    volatile char frame[8192];
    frame[0] = owned[0];
    if (depth > gDepthLimit) return frame[0];
    // Adding to the result after the call keeps it from becoming a tail call, which would reuse
    // one frame and never overflow.
    return recurseHoldingStrings(depth + 1) + frame[0] + static_cast<int>(owned.size());
}

TEST(UnwindingGuardDeathTest, StackOverflowFailsFast) {
#if defined(KOVA_SANITIZED)
    GTEST_SKIP() << "the sanitizer takes the overflow first";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The low byte of STATUS_STACK_BUFFER_OVERRUN.
    EXPECT_EXIT(unwindingGuardedCall([] { recurseHoldingStrings(0); }), ::testing::ExitedWithCode(0x09), "");
}

}  // namespace
}  // namespace kova::platform
