// The update client's state: the status record, the page's requests in each state, the
// schedule of periodic checks on the clock seam (across a wrap of the 32-bit counter), the
// start pass, the store edition, and statuses reaching the message thread in order. The check,
// apply and outcome work are recording seams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/services/update_client.h"
#include "app/store/steamworks_runtime.h"
#include "kova/json/json_format.h"
#include "tests/support/message_queue.h"

namespace {

using kova::steam::RuntimeContext;
using kova::steam::SteamworksRuntime;

class CounterClock final : public ServiceClock {
public:
    // Both time readings come from this one field, so time moves when a test writes to it. wait()
    // and sleep() return at once, so the code under test never blocks on this clock.
    juce::uint32 counter = 0;
    juce::int64 monotonicMs() override { return counter; }
    juce::uint32 millisecondCounter() override { return counter; }
    juce::int64 wallMs() override { return 1700000000000; }
    bool wait(juce::WaitableEvent&, int) override { return false; }
    void sleep(int) override {}
};

class UpdateClientTest : public ::testing::Test {
protected:
    UpdateClientTest() {
        // The runtime context is shared by the whole process. It is reset here and again in the
        // destructor, so a context set by storeEdition() can't leak into the next test.
        SteamworksRuntime::instance().setContextForTests({});
        client.postToMessageThread = messages.poster();
        UpdateClient::Work work;
        work.runCheck = [this](UpdateClient& self, bool requested) {
            calls.push_back(requested ? "check requested" : "check");
            self.noteCheckStarted();
            // Lets a test act in the middle of a check, for example as the page asking for another
            // one.
            if (duringCheck) duringCheck(self);
        };
        work.doApply = [this](UpdateClient&, bool userStarted) {
            calls.push_back(userStarted ? "apply by user" : "apply");
        };
        work.runOutcomePass = [this](UpdateClient&) { calls.push_back("outcome"); };
        client.setWorkForTesting(work);
    }
    ~UpdateClientTest() override { SteamworksRuntime::instance().setContextForTests({}); }

    // Sets the state and one staged engine update together under the client's lock. The update is
    // there whatever the state is, so a test that sees no apply can't owe that to an empty list.
    void stage(UpdateClientState state) {
        client.withLocked(
            [state](UpdateClient::Locked& members) {
                members.state = state;
                members.staged = {StagedUpdate{"engine", "0.2.0", "0.1.9", "fixes", "/v1/update/download/engine/0.2.0",
                                               std::string(64, 'a'), 1024, ""}};
            },
            false);
    }

    // Makes the process look like a Steam run whose updater is not allowed. The client reads this
    // context when it is called, so it can be switched after the client was built.
    void storeEdition() {
        RuntimeContext store;
        store.kind = kova::steam::RuntimeKind::steam;
        store.updaterAllowed = false;
        SteamworksRuntime::instance().setContextForTests(store);
    }

    // The clock and the queue stand before the client because the client is built with a pointer
    // to the clock and posts through the queue. Members are destroyed in reverse order, so both
    // outlive it.
    CounterClock clock;
    kova::test::MessageQueue messages;
    UpdateClient client{nullptr, &clock};
    std::vector<std::string> calls;
    std::function<void(UpdateClient&)> duringCheck;
};

// Compares the whole JSON text, so a changed member order fails as surely as a wrong value.
// Members that were not set are left out instead of written as null or empty text; the components
// array is the exception and appears even when empty.
TEST_F(UpdateClientTest, TheStatusRecordHoldsOnlyWhatIsSetInItsOrder) {
    struct Row {
        const char* name;
        std::function<void(UpdateClient::Locked&)> change;
        const char* status;
    };
    const Row rows[] = {
        {"fresh", [](UpdateClient::Locked&) {}, R"({"state":"idle","components":[]})"},
        {"every member",
         [](UpdateClient::Locked& m) {
             m.state = UpdateClientState::error;
             m.error = "download_failed";
             // The record shows the component, both versions and the notes of a staged update. The
             // size of 1 given here must not appear in the expected text.
             m.staged = {StagedUpdate{"app", "0.2.0", "0.1.9", "n", "", "", 1, ""}};
             m.lastResult = "ok";
             m.lastApply = "not_attempted";
             m.lastApplyUserStarted = true;
             m.lastCheckedMs = 1700000000123;
         },
         R"({"state":"error","components":[{"component":"app","from":"0.1.9","to":"0.2.0","notes":"n"}],)"
         R"("error":"download_failed","lastResult":"ok","lastApply":"not_attempted","lastApplyUserStarted":true,)"
         R"("lastCheckedMs":1700000000123})"},
        {"user-started next to failed",
         [](UpdateClient::Locked& m) {
             m.lastApply = "failed";
             // The user-started flag is written next to "not_attempted" alone. This row and the
             // deferred one set it to true and expect it to be missing from the text.
             m.lastApplyUserStarted = true;
         },
         R"({"state":"idle","components":[],"lastApply":"failed"})"},
        {"user-started next to deferred",
         [](UpdateClient::Locked& m) {
             m.lastApply = "deferred";
             m.lastApplyUserStarted = true;
         },
         R"({"state":"idle","components":[],"lastApply":"deferred"})"},
        {"not attempted by the schedule",
         [](UpdateClient::Locked& m) { m.lastApply = "not_attempted"; },
         R"({"state":"idle","components":[],"lastApply":"not_attempted"})"},
        {"applying", [](UpdateClient::Locked& m) { m.state = UpdateClientState::applying; },
         R"({"state":"applying","components":[]})"},
    };
    for (const Row& row : rows) {
        UpdateClient fresh(nullptr, &clock);
        fresh.withLocked(row.change, false);
        EXPECT_EQ(kova::json::toString(fresh.getStatus()), row.status) << row.name;
    }
}

// A check is accepted in every listed state except applying. An apply needs the ready state and a
// staged update together: ready with nothing staged refuses it, and so does the error state with
// an update staged.
TEST_F(UpdateClientTest, RequestsInEachState) {
    struct Row {
        UpdateClientState state;
        bool staged;
        bool check, apply;
    };
    const Row rows[] = {
        {UpdateClientState::idle, false, true, false},        {UpdateClientState::ready, true, true, true},
        {UpdateClientState::ready, false, true, false},       {UpdateClientState::error, true, true, false},
        {UpdateClientState::checking, false, true, false},    {UpdateClientState::downloading, true, true, false},
        {UpdateClientState::applying, true, false, false},
    };
    for (const Row& row : rows) {
        UpdateClient fresh(nullptr, &clock);
        fresh.withLocked(
            [&](UpdateClient::Locked& m) {
                m.state = row.state;
                if (row.staged) m.staged = {StagedUpdate{"app", "0.2.0", "0.1.9", "", "", "", 1, ""}};
            },
            false);
        const char* word = updateClientStateWord(row.state);
        // Both requests go to the same client, check first. The ready row with an update expects
        // true twice, so a waiting check must not block an apply.
        EXPECT_EQ(fresh.requestCheck(), row.check) << word;
        EXPECT_EQ(fresh.requestApply(), row.apply) << word;
    }
}

// An accepted request is no promise of a new check. The page gets true while a download runs, yet
// the next tick starts nothing, and the request is not kept for later once the state is idle
// again.
TEST_F(UpdateClientTest, ACheckAskedForDuringADownloadStartsNothingNew) {
    stage(UpdateClientState::downloading);
    EXPECT_TRUE(client.requestCheck());
    client.tick();
    EXPECT_TRUE(calls.empty());
    // The recheck had no held-back version behind it: dropped.
    stage(UpdateClientState::idle);
    client.tick();
    EXPECT_TRUE(calls.empty());
}

TEST_F(UpdateClientTest, ARecheckOffersAHeldBackVersionAgain) {
    duringCheck = [](UpdateClient& self) {
        // This flag makes the difference from the test before. With a failed version held back,
        // the request made during the download survives, so the second tick runs a requested check
        // instead of dropping it.
        self.setSuppressedFailedVersion(true);
        self.setState(UpdateClientState::downloading, "");
        EXPECT_TRUE(self.requestCheck());  // the page asks while the check runs
        self.setState(UpdateClientState::ready, "");
    };
    ASSERT_TRUE(client.requestCheck());
    client.tick();
    // The second check should record itself and not ask for yet another one.
    duringCheck = nullptr;
    client.tick();
    EXPECT_EQ(calls, (std::vector<std::string>{"check requested", "check requested"}));
}

// With both requests waiting, one tick does one piece of work: the apply goes first and the check
// is left for the second tick. The order of the two requests doesn't matter, since the check wins
// nothing by being asked for separately.
TEST_F(UpdateClientTest, ARequestedApplyRunsBeforeAnyCheck) {
    stage(UpdateClientState::ready);
    ASSERT_TRUE(client.requestApply());
    ASSERT_TRUE(client.requestCheck());
    client.tick();
    client.tick();
    EXPECT_EQ(calls, (std::vector<std::string>{"apply by user", "check requested"}));
}

TEST_F(UpdateClientTest, PeriodicChecksFollowTheFailureCountAcrossACounterWrap) {
    const juce::uint32 minute = 60000;
    // Indexed by the number of failures in a row: none gives 360 minutes, then 2, 5, 15 and 60,
    // and from the fifth failure on it is 360 again.
    const juce::uint32 intervals[] = {360 * minute, 2 * minute, 5 * minute, 15 * minute,
                                      60 * minute,  360 * minute, 360 * minute};
    // No periodic check before the first check has read the installed versions.
    clock.counter = 0xFFFFFFFFu - 1000u;
    client.noteCheckStarted();
    // 400 minutes is longer than the longest interval, so the silence can come only from periodic
    // checks not being enabled yet.
    clock.counter += 400 * minute;
    client.tick();
    EXPECT_TRUE(calls.empty());
    client.setPeriodicChecksEnabled(true);
    for (int failures = 0; failures <= 6; ++failures) {
        EXPECT_EQ(updateCheckIntervalMs(failures), intervals[failures]) << failures;
        client.setConsecutiveFailures(failures);
        calls.clear();
        clock.counter = 0xFFFFFFFFu - 1000u;  // the counter wraps inside every interval
        client.noteCheckStarted();
        // With one failure the interval is 120000 ms. The counter starts 1001 short of wrapping
        // and lands on 118998, which is 119999 elapsed in unsigned arithmetic and not yet due.
        // Comparing the raw counter values would go wrong here, as the later one is smaller.
        clock.counter += intervals[failures] - 1;
        client.tick();
        EXPECT_TRUE(calls.empty()) << failures;
        // The bound is inclusive: a check is due at exactly the interval, not one millisecond
        // after it.
        clock.counter += 1;
        client.tick();
        EXPECT_EQ(calls, std::vector<std::string>{"check"}) << failures;
        // A requested check does not wait for the interval.
        client.requestCheck();
        // The periodic check has just restarted the interval and the clock has not moved, so the
        // second call can come only from the request.
        client.tick();
        EXPECT_EQ(calls.size(), 2u) << failures;
    }
    // Never while a hand-off runs.
    stage(UpdateClientState::applying);
    calls.clear();
    // Six failures are still set, so the interval is 360 minutes and a check would be due after
    // 400. The applying state alone holds it back.
    clock.counter += 400 * minute;
    client.tick();
    EXPECT_TRUE(calls.empty());
}

// Neither the clock nor the periodic switch is touched, so the start pass checks without waiting
// for an interval. A request made beforehand doesn't add a second check; it turns the one check
// into a requested one.
TEST_F(UpdateClientTest, TheStartPassReadsTheOutcomeThenAlwaysChecks) {
    client.runStartupPass();
    ASSERT_TRUE(client.requestCheck());
    client.runStartupPass();
    EXPECT_EQ(calls, (std::vector<std::string>{"outcome", "check", "outcome", "check requested"}));
}

TEST_F(UpdateClientTest, TheStoreEditionNeverChecksNorApplies) {
    // A staged update in the ready state would normally allow both requests, so the refusals below
    // come from the store context.
    stage(UpdateClientState::ready);
    client.setPeriodicChecksEnabled(true);
    storeEdition();
    EXPECT_FALSE(client.requestCheck());
    EXPECT_FALSE(client.requestApply());
    // About 24.8 days, far beyond the longest interval, so the schedule gives no reason to stay
    // silent.
    clock.counter += 0x7FFFFFFFu;
    // In the store edition even the outcome pass is skipped, as the empty call list shows.
    client.runStartupPass();
    client.tick();
    EXPECT_TRUE(calls.empty());
    UpdateClient::Work work;
    work.handOffStagedDriverAtQuit = [this](UpdateClient&) {
        calls.push_back("hand-off");
        return true;
    };
    client.setWorkForTesting(work);
    EXPECT_FALSE(client.handOffStagedDriverAtQuit());
    // The same client with the same work now hands off, which shows that the earlier false came
    // from the context and that the seam was not reached.
    SteamworksRuntime::instance().setContextForTests({});
    EXPECT_TRUE(client.handOffStagedDriverAtQuit());
    EXPECT_EQ(calls, std::vector<std::string>{"hand-off"});
}

TEST_F(UpdateClientTest, StatusesReachTheMessageThreadInOrderAndNotAfterTheClientIsGone) {
    std::vector<std::string> heard;
    client.onStatus = [&heard](const juce::String& text) { heard.push_back(text.toStdString()); };
    client.setState(UpdateClientState::checking, "");
    client.setState(UpdateClientState::downloading, "");
    client.setState(UpdateClientState::error, "download_failed");
    EXPECT_TRUE(heard.empty());  // nothing runs on the service thread itself
    // The statuses wait in the queue until it is run here. Each text holds the state at the time
    // of its own setState() call, not the latest one.
    messages.runUntil([&] { return heard.size() == 3; }, 5000);
    EXPECT_EQ(heard, (std::vector<std::string>{R"({"state":"checking","components":[]})",
                                               R"({"state":"downloading","components":[]})",
                                               R"({"state":"error","components":[],"error":"download_failed"})"}));
    {
        UpdateClient gone(nullptr, &clock);
        gone.postToMessageThread = messages.poster();
        // The copied callback writes to the list that outlives this client, so a late delivery
        // would show up as a fourth entry.
        gone.onStatus = client.onStatus;
        gone.setState(UpdateClientState::checking, "");
    }
    messages.runFor(100);
    EXPECT_EQ(heard.size(), 3u);
}

}  // namespace
