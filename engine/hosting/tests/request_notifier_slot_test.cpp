/*
 * Tests an atomic gate that counts the callers inside it, and a slot that holds one callback with
 * its context. The gate tests work on the bare counter, first on one thread and then with a closer
 * that has to wait for a caller to leave. The slot tests go through install, notify and close,
 * with logCall counting deliveries and blockInside holding a callback open while another thread
 * clears the slot. The contexts are locals of each test, so the rule behind them is that no
 * callback runs once a clearing call has returned.
 */
#include "engine/hosting/hosts/request_notifier_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kova {
namespace {

// The fields are atomic because the last test lets four threads deliver into one log.
struct CallLog {
    std::atomic<int> calls{0};
    std::atomic<std::uint32_t> lastBits{0};
};

void logCall(void* context, std::uint32_t bits) {
    auto* log = static_cast<CallLog*>(context);
    log->lastBits.store(bits);
    log->calls.fetch_add(1);
}

// Waits for a condition with a generous bound, so a loaded machine only slows the test.
template <typename Condition>
bool eventually(Condition condition) {
    // The steady clock keeps a change of the system time from cutting the wait short or stretching
    // it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(RequestGate, EntersOnlyWhileOpenAndNotFull) {
    struct Case {
        std::int32_t start;
        bool enters;
        std::int32_t after;
    };
    // A refused entry must leave the counter as it was: with the closed bit set and 3 callers
    // inside, the value stays the same, so a later leave still balances. The third row takes the
    // last free place and the fourth finds none.
    const Case cases[] = {
        {0, true, 1},
        {5, true, 6},
        {kRequestGateFull - 1, true, kRequestGateFull},
        {kRequestGateFull, false, kRequestGateFull},
        {kRequestGateClosedBit, false, kRequestGateClosedBit},
        {kRequestGateClosedBit | 3, false, kRequestGateClosedBit | 3},
    };
    for (const Case& c : cases) {
        std::atomic<std::int32_t> gate{c.start};
        EXPECT_EQ(enterRequestGate(gate), c.enters) << c.start;
        EXPECT_EQ(gate.load(), c.after) << c.start;
    }
}

TEST(RequestGate, OpenCloseAndLeave) {
    std::atomic<std::int32_t> gate{kRequestGateClosedBit};
    EXPECT_TRUE(isRequestGateClosed(gate));
    openRequestGate(gate);
    EXPECT_FALSE(isRequestGateClosed(gate));
    ASSERT_TRUE(enterRequestGate(gate));
    leaveRequestGate(gate);
    EXPECT_EQ(gate.load(), 0);
    closeRequestGate(gate);
    EXPECT_EQ(gate.load(), kRequestGateClosedBit);
    closeRequestGate(gate);  // closing twice is harmless
    EXPECT_EQ(gate.load(), kRequestGateClosedBit);
}

TEST(RequestGate, CloseWaitsForTheCallerInside) {
    std::atomic<std::int32_t> gate{0};
    ASSERT_TRUE(enterRequestGate(gate));
    // Set only after closeRequestGate returns, so it tells a close that has begun from one that
    // has finished.
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        closeRequestGate(gate);
        closed.store(true);
    });
    // The closed bit shows while the caller is still inside, so the closer has started and is
    // waiting. Without this wait the next check could run before the closer does.
    ASSERT_TRUE(eventually([&] { return isRequestGateClosed(gate); }));
    EXPECT_FALSE(enterRequestGate(gate)) << "a closing gate admits no one";
    // Gives a close that fails to wait time to return and be caught. A slow machine cannot make
    // the check below fail by mistake.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(closed.load());
    leaveRequestGate(gate);
    closer.join();
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(gate.load(), kRequestGateClosedBit);
}

TEST(RequestNotifierSlot, StartsClosedAndCallsOnlyAnInstalledCallback) {
    RequestNotifierSlot slot;
    CallLog log;
    EXPECT_FALSE(slot.isOpen());
    EXPECT_FALSE(slot.notify(1));
    EXPECT_TRUE(slot.install(&log, &logCall));
    EXPECT_TRUE(slot.isOpen());
    EXPECT_TRUE(slot.notify(1));
    EXPECT_EQ(log.calls.load(), 1);
    EXPECT_EQ(log.lastBits.load(), 1u);
    EXPECT_FALSE(slot.install(&log, nullptr)) << "a null callback leaves the slot closed";
    EXPECT_FALSE(slot.isOpen());
    EXPECT_FALSE(slot.notify(1));
    EXPECT_EQ(log.calls.load(), 1);
}

TEST(RequestNotifierSlot, ReplacingTheCallbackReachesOnlyTheNewOne) {
    RequestNotifierSlot slot;
    CallLog first;
    CallLog second;
    slot.install(&first, &logCall);
    slot.install(&second, &logCall);
    slot.notify(1);
    EXPECT_EQ(first.calls.load(), 0);
    EXPECT_EQ(second.calls.load(), 1);
    slot.close();
    EXPECT_FALSE(slot.notify(1));
    EXPECT_EQ(second.calls.load(), 1);
}

struct BlockingCallback {
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<int> calls{0};
};

// Counts the call before raising `inside`, so a test that sees `inside` also sees the call. It
// then spins until the test sets `release`.
void blockInside(void* context, std::uint32_t) {
    auto* b = static_cast<BlockingCallback*>(context);
    b->calls.fetch_add(1);
    b->inside.store(true);
    while (!b->release.load()) std::this_thread::yield();
}

TEST(RequestNotifierSlot, ClearingWaitsForACallbackBlockedInside) {
    RequestNotifierSlot slot;
    BlockingCallback blocking;
    slot.install(&blocking, &blockInside);
    std::thread pluginThread([&] { slot.notify(1); });
    ASSERT_TRUE(eventually([&] { return blocking.inside.load(); }));
    std::atomic<bool> cleared{false};
    std::thread engine([&] {
        slot.install(nullptr, nullptr);
        cleared.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(cleared.load()) << "the callback is still running";
    // Must come before the joins: the plug-in thread sits in the callback and the engine thread
    // waits for it, so neither would end.
    blocking.release.store(true);
    engine.join();
    pluginThread.join();
    EXPECT_TRUE(cleared.load());
    EXPECT_FALSE(slot.notify(1));
    EXPECT_EQ(blocking.calls.load(), 1);
}

TEST(RequestNotifierSlot, ManyPluginThreadsAndAClosingEngineNeverOverlap) {
    RequestNotifierSlot slot;
    CallLog log;
    slot.install(&log, &logCall);
    std::atomic<bool> stop{false};
    std::atomic<int> callsAfterClose{0};
    std::atomic<bool> closedForGood{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                // Read before notify: a call that began before the close may rightly succeed. Only
                // a success that started after the slot was closed for good counts as an error.
                const bool wasClosed = closedForGood.load();
                if (slot.notify(1) && wasClosed) callsAfterClose.fetch_add(1);
            }
        });
    }
    for (int round = 0; round < 200; ++round) slot.install(&log, &logCall);
    slot.close();
    closedForGood.store(true);
    // Leaves the four threads time to try the closed slot before they are told to stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.store(true);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(callsAfterClose.load(), 0);
    EXPECT_FALSE(slot.isOpen());
}

}  // namespace
}  // namespace kova
