/*
 * Runs the autosave worker against virtual time and checks the exact tick of each save. A test
 * scripts its changes and a stop, then run() calls the worker's main function on the test's own
 * thread, so minutes of waiting pass at once and nothing races with the checks. Scripted actions
 * run inside the clock's wait, where they set request flags and signal events as other threads
 * would. The saver records the clock's time for each call and can be told to fail or throw. The
 * stop has to be scripted before run(), as nothing else here ends the worker.
 */
#include "engine/process/hosted_state/hosted_state_worker.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "kova/platform/sync/sync.h"

namespace kova {
namespace {
namespace p = kova::platform;

// Virtual time: a wait returns at once when a handle is signalled, else runs the scripted
// actions that fall inside it, and otherwise lets the whole timeout pass.
class ScriptedClock final : public StateWorkerClock {
public:
    std::uint64_t now() override { return time; }
    p::DWORD wait(p::DWORD count, const p::HANDLE* handles, p::DWORD milliseconds) override {
        const std::uint64_t until = time + milliseconds;
        for (;;) {
            // A timeout of zero only polls. A wake event found signalled here is also consumed,
            // since it is an auto-reset event.
            const p::DWORD ready = p::WaitForMultipleObjects(count, handles, p::FALSE, 0);
            if (ready != p::WAIT_TIMEOUT) return ready;
            // An action due exactly at the end of the wait still runs, and may signal a handle
            // before the timeout is reported.
            if (actions.empty() || actions.begin()->first > until) break;
            auto next = actions.begin();
            // An action whose time has already passed runs late, at the current time, so the clock
            // never goes backwards.
            time = std::max(time, next->first);
            // The function is copied out and its entry erased before the call, so it runs once and
            // may itself add actions to the map.
            const std::function<void()> action = next->second;
            actions.erase(next);
            action();
        }
        time = until;
        return p::WAIT_TIMEOUT;
    }

    std::uint64_t time = 0;
    std::multimap<std::uint64_t, std::function<void()>> actions;
};

class RecordingSaver final : public HostedStateSaver {
public:
    explicit RecordingSaver(ScriptedClock& clock) : clock_(clock) {}
    bool saveChannelInstrumentState(std::uint32_t cable) override {
        // The time is noted before the throw or failure, so unsuccessful attempts show up in the
        // lists too.
        instrumentCalls[cable].push_back(clock_.time);
        if (instrumentThrows.count(cable) != 0) throw std::runtime_error("plug-in host");
        // The comma expression uses up one scripted failure and yields false. A cable without an
        // entry starts at zero and so succeeds.
        return instrumentFailuresLeft[cable] == 0 || (--instrumentFailuresLeft[cable], false);
    }
    bool saveChainStates(std::uint32_t cable) override {
        chainCalls[cable].push_back(clock_.time);
        return true;
    }
    bool saveSessionManifest() override {
        manifestCalls.push_back(clock_.time);
        return manifestFailuresLeft == 0 || (--manifestFailuresLeft, false);
    }

    std::map<std::uint32_t, std::vector<std::uint64_t>> instrumentCalls;
    std::map<std::uint32_t, std::vector<std::uint64_t>> chainCalls;
    std::map<std::uint32_t, int> instrumentFailuresLeft;
    std::set<std::uint32_t> instrumentThrows;
    std::vector<std::uint64_t> manifestCalls;
    int manifestFailuresLeft = 0;

private:
    ScriptedClock& clock_;
};

class HostedStateWorker : public ::testing::Test {
protected:
    HostedStateWorker()
        : stop(p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr)),
          wake(p::CreateEventW(nullptr, p::FALSE, p::FALSE, nullptr)),
          saver(clock) {}
    ~HostedStateWorker() override {
        p::CloseHandle(stop);
        p::CloseHandle(wake);
    }

    void at(std::uint64_t time, std::function<void()> action) { clock.actions.emplace(time, std::move(action)); }
    void stopAt(std::uint64_t time) {
        at(time, [this] { p::SetEvent(stop); });
    }
    void run() {
        auto* context = new StateWorkerContext{&saver,
                                               stop,
                                               wake,
                                               &requests.instrumentSaveRequestMask,
                                               &requests.chainSaveRequestMask,
                                               &requests.saveAllRequested,
                                               &requests.sessionDirtyTick,
                                               &clock};
        EXPECT_EQ(hostedStateWorkerMain(context), 0u);
    }
    // Drops only neighbouring repeats, which is enough because the recorded times never decrease.
    std::vector<std::uint64_t> distinct(const std::vector<std::uint64_t>& times) {
        std::vector<std::uint64_t> out;
        for (std::uint64_t t : times) {
            if (out.empty() || out.back() != t) out.push_back(t);
        }
        return out;
    }

    p::HANDLE stop;
    p::HANDLE wake;
    ScriptedClock clock;
    RecordingSaver saver;
    HostedStateRequests requests;
};

TEST_F(HostedStateWorker, ABurstOfChangesSavesTheManifestOnce750MsAfterTheLast) {
    for (std::uint64_t t = 100; t <= 600; t += 100) {
        at(t, [this, t] { markSessionDirty(requests, wake, t, false); });
    }
    stopAt(5000);
    run();
    // Each change restarts the 750 ms delay, so the last one at 600 gives 600 + 750 = 1350. A save
    // per change would have begun at 850.
    EXPECT_EQ(saver.manifestCalls, (std::vector<std::uint64_t>{1350}));
    EXPECT_EQ(requests.sessionDirtyTick.load(), 0u);
}

TEST_F(HostedStateWorker, ChangesDuringARestoreAreNotStamped) {
    at(100, [this] { markSessionDirty(requests, wake, 100, true); });
    stopAt(5000);
    run();
    EXPECT_TRUE(saver.manifestCalls.empty());
}

TEST_F(HostedStateWorker, AFailedManifestSaveIsRetried750MsLaterWithoutBackingOff) {
    saver.manifestFailuresLeft = 2;
    // The stamp is 1 although the action runs at 0, because a tick of zero means that nothing is
    // dirty. The attempts then follow at 751, 1501 and 2251.
    at(0, [this] { markSessionDirty(requests, wake, 1, false); });
    stopAt(10000);
    run();
    EXPECT_EQ(saver.manifestCalls, (std::vector<std::uint64_t>{751, 1501, 2251}));
    EXPECT_TRUE(saver.instrumentCalls.empty());
}

TEST_F(HostedStateWorker, AFailingCableAloneIsRetriedWithGrowingBackoffThenReset) {
    saver.instrumentFailuresLeft[3] = 9;
    at(0, [this] { hostedStateChanged(requests, wake, 1, 3); });
    // After the success the back-off is back at 1 s: one more failure at 200000 retries at 201000.
    at(200000, [this] {
        saver.instrumentFailuresLeft[3] = 1;
        hostedStateChanged(requests, wake, 1, 3);
    });
    stopAt(230000);
    run();
    // The gaps double from 1 s to 32 s, which leads from 0 to 63000. Equal ticks are merged
    // because a retry and a full pass can fall on the same one, and this list is about times, not
    // the number of calls.
    EXPECT_EQ(distinct(saver.instrumentCalls[3]),
              (std::vector<std::uint64_t>{0, 1000, 3000, 7000, 15000, 31000, 63000, 123000, 183000, 200000, 201000}));
    // Other cables only in the full passes (every 60 s, the first at 63000 after the ladder).
    EXPECT_EQ(saver.instrumentCalls[4], (std::vector<std::uint64_t>{63000, 123000, 183000}));
    EXPECT_EQ(requests.instrumentSaveRequestMask.load(), 0u);
}

TEST_F(HostedStateWorker, AStopDuringBackoffEndsTheWorkerAtOnce) {
    saver.instrumentFailuresLeft[3] = 1000;
    at(0, [this] { hostedStateChanged(requests, wake, 1, 3); });
    stopAt(500);
    run();
    // The retry was due at 1000, so a clock standing at 500 shows that the stop cut the wait
    // short. The failed request is still in the mask, as bit 3.
    EXPECT_EQ(clock.time, 500u);
    EXPECT_EQ(saver.instrumentCalls[3], (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(requests.instrumentSaveRequestMask.load(), 1u << 3);
}

TEST_F(HostedStateWorker, TheFullPassRunsEvery60SecondsEvenWhenNothingIsDirty) {
    stopAt(150000);
    run();
    for (std::uint32_t cable = 0; cable < 10; ++cable) {
        EXPECT_EQ(saver.instrumentCalls[cable], (std::vector<std::uint64_t>{60000, 120000})) << cable;
        EXPECT_EQ(saver.chainCalls[cable], (std::vector<std::uint64_t>{60000, 120000})) << cable;
    }
}

TEST_F(HostedStateWorker, RequestKindsAndAThrowingSave) {
    saver.instrumentThrows.insert(5);
    at(10, [this] {
        hostedStateChanged(requests, wake, 0, 2);
        hostedStateChanged(requests, wake, 1, 10);  // ignored
    });
    // Kind 2 asks for all cables, so the out-of-range cable number 99 does not matter here,
    // whereas cable 10 above is dropped for kind 1.
    at(20, [this] { hostedStateChanged(requests, wake, 2, 99); });
    stopAt(20500);
    testing::internal::CaptureStdout();
    run();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(saver.chainCalls[2].front(), 10u);
    EXPECT_EQ(saver.instrumentCalls[0], (std::vector<std::uint64_t>{20}));
    EXPECT_NE(out.find("[Engine] Instrument-state autosave threw (cable 5)"), std::string::npos) << out;
    // Cable 5 is bit 5, hence 0x020. The exception counts as a failed save of that cable and does
    // not end the worker.
    EXPECT_NE(out.find("(instrument cables 0x020, effect cables 0x000); retrying those only"), std::string::npos) << out;
    // The thrower is retried alone after the first back-off.
    EXPECT_EQ(saver.instrumentCalls[5], (std::vector<std::uint64_t>{20, 1020, 3020, 7020, 15020}));
}

}  // namespace
}  // namespace kova
