/*
 * Checks which handler a request reaches and which locks are held while it runs, by calling
 * handleRequest directly with handlers swapped for test ones. A command from the dispatch table
 * runs under dispatchMutex and is noted in inFlight for others to read. Status is answered without
 * that mutex, and phased commands are called without it and lock for themselves. Several cases
 * then check that locks and record are free again, also after a handler has thrown.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/ipc/requests/replies.h"
#include "engine/ipc/tests/router_fixture.h"

namespace kova {
namespace {

using ipc::PipeServer;
using test::RouterTest;

const std::string kRestoreError = "{\"ok\":false,\"error\":\"engine session restore in progress\"}";
const std::string kUnknown = "{\"ok\":false,\"error\":\"unknown command\"}";

// A fixed reply, so that the comparison does not depend on the engine's state.
std::string statusReply(PipeServer&, const std::string&) { return "{\"ok\":true,\"data\":{\"status\":1}}"; }

TEST_F(RouterTest, DuringRestoreOnlyStatusAndIconsAreServed) {
    // Readiness is checked before the name is judged, so {} and text that is no JSON get the
    // restore error here, not "unknown command".
    setControlReady(false);
    server->replaceHandlerForTesting("getStatus", statusReply);
    struct Case {
        const char* request;
        std::string reply;
    } cases[] = {
        {"{\"cmd\":\"getStatus\"}", "{\"ok\":true,\"data\":{\"status\":1}}"},
        {"{\"cmd\":\"getAppIcons\",\"paths\":[\"c:/a.exe\"]}", "{\"ok\":true,\"data\":[]}"},
        {"{\"cmd\":\"listDevices\"}", kRestoreError},
        {"{\"cmd\":\"listAudioSessions\"}", kRestoreError},
        {"{\"cmd\":\"restoreChain\"}", kRestoreError},
        {"{}", kRestoreError},
        {"not json", kRestoreError},
    };
    for (const Case& c : cases) EXPECT_EQ(server->handleRequest(c.request), c.reply) << c.request;
}

TEST_F(RouterTest, NamesCompareExactlyByteForByte) {
    struct Case {
        std::string request;
        std::string reply;
    } cases[] = {
        {"{\"cmd\":\"listAudioSessions\"}", "{\"ok\":true,\"data\":[]}"},
        {"{\"cmd\":\"listInstalledApps\"}", "{\"ok\":true,\"data\":[]}"},
        {"{\"cmd\":\"listaudiosessions\"}", kUnknown},
        {"{\"cmd\":\"listAudioSessions \"}", kUnknown},
        {"{\"cmd\":\"listAudioSessions\\u0000\"}", kUnknown},
        {"{\"cmd\":\"\"}", kUnknown},
        {"{\"cable\":1}", kUnknown},
        {"{\"cmd\":3}", kUnknown},
        {"{\"cmd\":\"subscribeMeters\"}", kUnknown},
    };
    for (const Case& c : cases) EXPECT_EQ(server->handleRequest(c.request), c.reply) << c.request;
}

// A command added, removed or moved changes these numbers and positions, so they must be updated
// together with the table.
TEST_F(RouterTest, CommandTableHasTheSixtyFourNamesInOrderAndNoRoutedName) {
    const auto& table = PipeServer::dispatchTable();
    ASSERT_EQ(table.size(), 64u);
    EXPECT_STREQ(table.front().name, "getStatus");
    EXPECT_STREQ(table[26].name, "listAudioSessions");
    EXPECT_STREQ(table.back().name, "resyncMonitor");
    std::set<std::string> names;
    for (const auto& command : table) names.insert(command.name);
    // The set drops duplicates, so a size equal to the table's proves each name unique. The names
    // routed elsewhere must not appear here, or a command would have two ways to run.
    EXPECT_EQ(names.size(), 64u);
    ASSERT_EQ(PipeServer::phasedCommands().size(), 8u);
    for (const auto& phased : PipeServer::phasedCommands()) EXPECT_EQ(names.count(phased.name), 0u) << phased.name;
    EXPECT_EQ(names.count("subscribeMeters"), 0u);
    EXPECT_EQ(names.count("getAppIcons"), 0u);
}

TEST_F(RouterTest, DispatchedCommandHoldsTheLockAndTheRecordOnlyWhileItRuns) {
    bool lockHeldInside = false;
    // Copied while the handler runs, because the record is cleared again by the time handleRequest
    // returns.
    DispatchInFlight::Copy inside;
    server->replaceHandlerForTesting("setMute", [&](PipeServer& s, const std::string&) {
        lockHeldInside = !s.dispatchMutex.try_lock();
        if (!lockHeldInside) s.dispatchMutex.unlock();
        s.inFlight.read(inside);
        return makeOkReply();
    });
    EXPECT_EQ(server->handleRequest("{\"cmd\":\"setMute\",\"cable\":1}"), "{\"ok\":true}");
    EXPECT_TRUE(lockHeldInside);
    EXPECT_TRUE(inside.active);
    EXPECT_EQ(inside.command, "setMute");
    EXPECT_NE(inside.startTick, 0u);
    DispatchInFlight::Copy after;
    // The read itself still succeeds after the command; the inactive flag tells that nothing is
    // running.
    ASSERT_TRUE(server->inFlight.read(after));
    EXPECT_FALSE(after.active);
    ASSERT_TRUE(server->dispatchMutex.try_lock());
    server->dispatchMutex.unlock();
}

// The slow handler stops inside its dispatch until the test lets it go, so the status request
// meets a held lock for certain, not by luck of timing. If status needed that lock, handleRequest
// would block here and the test would hang.
TEST_F(RouterTest, StatusIsAnsweredWhileAnotherThreadHoldsTheDispatchLock) {
    std::mutex gateMutex;
    std::condition_variable gate;
    bool entered = false;
    bool release = false;
    server->replaceHandlerForTesting("loadPluginPreset", [&](PipeServer&, const std::string&) {
        std::unique_lock lock(gateMutex);
        entered = true;
        gate.notify_all();
        // The wait gives up gateMutex but not the dispatch lock around the handler, which is the
        // state the test needs. The predicate keeps a spurious wake-up from ending it early.
        gate.wait(lock, [&] { return release; });
        return makeOkReply();
    });
    bool statusTookLock = true;
    server->replaceHandlerForTesting("getStatus", [&](PipeServer& s, const std::string&) {
        // Runs on the test's thread while the slow one holds the mutex, so try_lock fails and the
        // flag stays true.
        statusTookLock = !s.dispatchMutex.try_lock();
        if (!statusTookLock) s.dispatchMutex.unlock();
        DispatchInFlight::Copy copy;
        s.inFlight.read(copy);
        return "{\"ok\":true,\"data\":{\"busy\":\"" + copy.command + "\"}}";
    });
    std::string slowReply;
    std::thread slow([&] { slowReply = server->handleRequest("{\"cmd\":\"loadPluginPreset\",\"cable\":2}"); });
    {
        // Without this wait status could be answered before the slow command had taken the lock or
        // written its record, and busy would be empty.
        std::unique_lock lock(gateMutex);
        gate.wait(lock, [&] { return entered; });
    }
    EXPECT_EQ(server->handleRequest("{\"cmd\":\"getStatus\"}"), "{\"ok\":true,\"data\":{\"busy\":\"loadPluginPreset\"}}");
    EXPECT_TRUE(statusTookLock) << "the lock was held by the slow command, not taken by status";
    {
        std::lock_guard lock(gateMutex);
        // Set under the mutex the waiter checks it with, so the notification cannot slip in
        // between its check and its sleep.
        release = true;
    }
    gate.notify_all();
    // slowReply is written by the other thread and may be read only after the join.
    slow.join();
    EXPECT_EQ(slowReply, "{\"ok\":true}");
}

// The handler may have changed something before it threw, so the reply calls the outcome uncertain
// and names the command and cable to check again, here setMute on 4.
TEST_F(RouterTest, ThrownExceptionInAHandlerIsContainedAsAnUncertainOutcome) {
    server->replaceHandlerForTesting("setMute", [](PipeServer&, const std::string&) -> std::string {
        throw std::runtime_error("boom");
    });
    testing::internal::CaptureStdout();
    const std::string reply = server->handleRequest("{\"cmd\":\"setMute\",\"cable\":4}");
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply,
              "{\"ok\":false,\"error\":\"handler fault after request acceptance\",\"reconcileRequired\":true,"
              "\"mutationOutcome\":\"dispatchOutcomeUncertain\",\"reconcileCommand\":\"setMute\","
              "\"reconcileCable\":4,\"reconcileHeavy\":false}");
    EXPECT_NE(log.find("[IPC] dispatch handler fault: 0xE06D7363 (contained; dispatch lock released)"), std::string::npos)
        << log;
    // A lock left held would block each later dispatched command; the request below shows that the
    // router still serves them.
    ASSERT_TRUE(server->dispatchMutex.try_lock());
    server->dispatchMutex.unlock();
    EXPECT_EQ(server->handleRequest("{\"cmd\":\"listAudioSessions\"}"), "{\"ok\":true,\"data\":[]}");
}

// Status changes nothing, so its fault reply has no reconcile members, unlike that of a dispatched
// command.
TEST_F(RouterTest, ThrownExceptionInStatusIsAStatusFault) {
    server->replaceHandlerForTesting("getStatus", [](PipeServer&, const std::string&) -> std::string {
        throw std::runtime_error("boom");
    });
    testing::internal::CaptureStdout();
    const std::string reply = server->handleRequest("{\"cmd\":\"getStatus\"}");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply, "{\"ok\":false,\"error\":\"status handler fault\"}");
}

// A phased handler's exception is not turned into a reply: it passes through handleRequest to the
// caller. What it held must therefore be released by the handler's own scope objects as the stack
// unwinds.
TEST_F(RouterTest, ThrownExceptionInAPhasedHandlerLeavesTheRouterWithItsLocksReleased) {
    server->replaceHandlerForTesting("restoreChain", [](PipeServer& s, const std::string&) -> std::string {
        // The heavy lock comes first, then the dispatch lock. Unwinding goes the other way, so the
        // record is cleared while the dispatch lock is still held.
        std::lock_guard heavy(s.heavyMutex);
        std::lock_guard dispatch(s.dispatchMutex);
        DispatchInFlightScope record(s.inFlight, "restoreChain", 5);
        throw std::runtime_error("boom");
    });
    EXPECT_THROW(server->handleRequest("{\"cmd\":\"restoreChain\",\"cable\":1}"), std::runtime_error);
    ASSERT_TRUE(server->heavyMutex.try_lock());
    server->heavyMutex.unlock();
    ASSERT_TRUE(server->dispatchMutex.try_lock());
    server->dispatchMutex.unlock();
    DispatchInFlight::Copy copy;
    ASSERT_TRUE(server->inFlight.read(copy));
    EXPECT_FALSE(copy.active);
}

TEST_F(RouterTest, PhasedCommandRunsOutsideTheDispatchLock) {
    bool dispatchFree = false;
    server->replaceHandlerForTesting("openPluginEditor", [&](PipeServer& s, const std::string&) {
        // Success proves that the router did not hold the mutex around the handler. It must be
        // unlocked again, or later commands would block.
        dispatchFree = s.dispatchMutex.try_lock();
        if (dispatchFree) s.dispatchMutex.unlock();
        return makeOkReply();
    });
    EXPECT_EQ(server->handleRequest("{\"cmd\":\"openPluginEditor\"}"), "{\"ok\":true}");
    EXPECT_TRUE(dispatchFree);
}

}  // namespace
}  // namespace kova
