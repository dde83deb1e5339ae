// The status lane's engine start: holds, back-off, log lines and the launch itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "app/bridge/engine_client/engine_lane.h"
#include "app/bridge/tests/install_test_support.h"
#include "kova/platform/processes/process_create.h"
#include "tests/support/message_queue.h"

namespace {

using kova::test::InstallationTest;

// The tests count these texts as whole log lines, so a change of wording in the client has to be
// made here as well.
const std::string kHoldLine =
    "[EngineClient] engine spawn held: an update is in progress (.kova-maintenance is held by a live process)";
const std::string kStagedLine =
    "[EngineClient] a driver update is staged but not yet active; starting the engine against the resident driver";
const std::string kMissingLine = "[EngineClient] no engine to start at C:\\Program Files\\KOVA\\engine\\kova_engine.exe";
const std::string kFailedLine = "[EngineClient] could not launch C:\\Program Files\\KOVA\\engine\\kova_engine.exe";

std::string startedLine(int attempt) {
    return "[EngineClient] started the engine (attempt " + std::to_string(attempt) + ")";
}

class StartGuard : public InstallationTest {
protected:
    // Asks for one start decision at a made-up time. The back-off and the counter belong to the
    // test, so a ladder of minutes runs without waiting and without a lane.
    bool spawn(juce::uint32 nowMs) { return EngineClient::spawnEngine(backoff, spawnCount, nowMs); }
    // The started programs write their own records, which may appear after spawn() has returned.
    // The final comparison is for equality, so a surplus start that is already recorded fails too.
    bool waitForStarts(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (starts().size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return starts().size() == count;
    }
    void writeMarker(const std::string& text) { kova::test::writeFile(kova::test::installPath(world, ".kova-maintenance"), text); }

    EngineClient::SpawnBackoff backoff;
    juce::uint32 spawnCount = 0;
};

TEST_F(StartGuard, StartsFollowTheLadderAcrossTheCounterWrap) {
    installFakeEngine("--start-mode exit");
    // 5000 ms in, the counter has wrapped and reads 904, less than at the first start. Only an
    // unsigned difference still gives 5000 there.
    const juce::uint32 base = 0xFFFFF000u;  // the millisecond counter wraps 4 s in
    struct Step {
        juce::uint32 atMs;  // after the first decision
        bool starts;
    };
    // The gaps between starts are 5, 10, 20 and 40 s and then 60 s each time. Most starts have a
    // refused try 1 ms earlier, and such a refusal does not push the next start back.
    const Step steps[] = {{0, true},          {4999, false},   {5000, true},    {14999, false}, {15000, true},
                          {34999, false},     {35000, true},   {74999, false},  {75000, true},  {134999, false},
                          {135000, true},     {194999, false}, {195000, true},  {255000, true}, {315000, true},
                          {374999, false},    {375000, true}};
    int started = 0;
    for (const Step& step : steps) {
        EXPECT_EQ(spawn(base + step.atMs), step.starts) << step.atMs;
        if (step.starts) ++started;
    }
    EXPECT_EQ(spawnCount, 10u);
    ASSERT_TRUE(waitForStarts(10)) << starts().size();
    // A record holds the command line up to the first tab, so only that part is compared.
    for (const std::string& line : starts()) EXPECT_EQ(line.substr(0, line.find('\t')), std::string(kEngineProgram) + " --background");
    for (int attempt = 1; attempt <= 10; ++attempt) {
        // Of the ten starts, the first, third and tenth are logged, once each; the others leave no
        // line.
        EXPECT_EQ(log.count(startedLine(attempt)), attempt == 1 || attempt == 3 || attempt == 10 ? 1 : 0) << attempt;
    }
}

TEST_F(StartGuard, AMissingProgramIsToldOnceYetTheSpacingGrows) {
    // The tries at 1000, 6000 and 16000 get as far as looking for the program. The one at 5999
    // comes only 4999 ms after the first and is turned away by the spacing.
    EXPECT_FALSE(spawn(1000));
    EXPECT_FALSE(spawn(5999));
    EXPECT_FALSE(spawn(6000));
    // The first try leaves the step at 0, and each later one that is due raises it by one, even
    // though nothing was started.
    EXPECT_EQ(backoff.step, 1);
    EXPECT_FALSE(spawn(16000));
    EXPECT_EQ(backoff.step, 2);
    EXPECT_EQ(log.count(kMissingLine), 1);
    // Only real starts are counted, so the attempt number in the log does not move on for a
    // missing program.
    EXPECT_EQ(spawnCount, 0u);
}

TEST_F(StartGuard, AFailedLaunchIsToldEveryTime) {
    installFakeEngine("--start-mode exit");
    for (juce::uint32 at : {0u, 5000u}) {
        // The fault is armed again for each pass, so both launches fail. The second pass is at
        // 5000, just when the first spacing has run out.
        kova::platform::failNextProcessCall(kova::platform::ProcessCallFault::CreateProcess, 8);
        EXPECT_FALSE(spawn(at));
    }
    EXPECT_EQ(log.count(kFailedLine), 2);
    EXPECT_EQ(spawnCount, 0u);
    // A failed launch uses up the back-off like a successful one, while the count of starts stays
    // at 0.
    EXPECT_EQ(backoff.step, 1);
}

TEST_F(StartGuard, LeaseTable) {
    installFakeEngine("--start-mode exit");
    kova::test::LeaseOwner alive;
    kova::test::LeaseOwner exited;
    // Process id and start time are read before the process ends, so the lease can name an owner
    // that no longer exists.
    const unsigned exitedPid = exited.pid();
    const unsigned long long exitedStart = exited.startTime();
    exited.end();
    kova::test::LeaseOwner denied;
    denied.protect(world);
    // Builds a lease marker. A start of 0 leaves ownerStartTime out, and any other value is
    // written as text rather than as a number.
    const auto lease = [](unsigned pid, unsigned long long start) {
        std::string text = R"({"schema":"com.kova.maintenance","version":1,"mode":"apply","ownerPid":)" + std::to_string(pid);
        if (start) text += R"(,"ownerStartTime":")" + std::to_string(start) + "\"";
        return text + "}";
    };
    struct Row {
        std::string name;
        std::string marker;  // "" none, "/" a folder
        bool held;
    };
    // When in doubt the lease holds: a folder, unreadable text or an owner that cannot be opened
    // all block the start. It is released only with no marker, an exited owner, or a living
    // process whose start time differs from the recorded one, here by 1.
    const Row rows[] = {
        {"absent", "", false},
        {"folder", "/", true},
        {"unparsable", "{not a lease", true},
        {"owner alive", lease(alive.pid(), alive.startTime()), true},
        {"owner alive, no start time", lease(alive.pid(), 0), true},
        {"owner exited", lease(exitedPid, exitedStart), false},
        {"pid reused", lease(alive.pid(), alive.startTime() + 1), false},
        {"pid 0", lease(0, 0), true},
        {"pid 4", lease(4, 0), true},
        {"OpenProcess denied", lease(denied.pid(), 0), true},
    };
    const std::string marker = kova::test::installPath(world, ".kova-maintenance");
    for (const Row& row : rows) {
        // The last row may have left a file or a folder, and remove_all clears either.
        std::filesystem::remove_all(marker);
        if (row.marker == "/") std::filesystem::create_directory(marker);
        else if (!row.marker.empty()) kova::test::writeFile(marker, row.marker);
        EXPECT_EQ(EngineClient::isMaintenanceLeaseHeld(), row.held) << row.name;
        // A hold consumes no back-off: the next attempt may start at once.
        backoff = {};
        EXPECT_EQ(spawn(0), !row.held) << row.name;
        EXPECT_EQ(backoff.spawnedBefore, !row.held) << row.name;
    }
    // Seven rows hold, with free ones in between, yet the line is written once. The back-off is
    // reset for each row, so the memory of having told it is kept elsewhere.
    EXPECT_EQ(log.count(kHoldLine), 1);
}

TEST_F(StartGuard, AnInterruptedUpdateHoldsButAUserWritableJournalDoesNot) {
    installFakeEngine("--start-mode exit");
    const std::string journal = std::string(kova::test::kInstallRoot) + "\\.kova-update-transaction.json";
    // The same "swapping" state is written twice and only the last argument differs: with false
    // the journal is ignored, with true it holds the start.
    kova::test::writeUpdateJournal(journal, "swapping", false);
    EXPECT_FALSE(EngineClient::isMaintenanceLeaseHeld());
    kova::test::writeUpdateJournal(journal, "swapping", true);
    EXPECT_TRUE(EngineClient::isMaintenanceLeaseHeld());
    EXPECT_FALSE(spawn(0));
    EXPECT_FALSE(backoff.spawnedBefore);
    kova::test::writeUpdateJournal(journal, "committed", true);
    EXPECT_FALSE(EngineClient::isMaintenanceLeaseHeld());
    // This is the same moment as the refused try above, so the hold has cost no waiting time.
    EXPECT_TRUE(spawn(0));
}

TEST_F(StartGuard, TheRebootHintIsAFileAndIsToldOnce) {
    installFakeEngine("--start-mode exit");
    const std::string beside = kova::test::installPath(world, ".kova-driver-reboot-required");
    const std::string local = host(std::string(kova::test::SimWorld::kLocalAppData) + "\\KOVA\\Updates\\driver-reboot-required.marker");
    // Folders are put in both places first, to show that only a file counts as the hint.
    std::filesystem::create_directories(beside);
    std::filesystem::create_directories(local);
    EXPECT_TRUE(spawn(0));
    EXPECT_EQ(log.count(kStagedLine), 0) << "folders of those names do not count";
    std::filesystem::remove(local);
    kova::test::writeFile(local, "");
    EXPECT_TRUE(spawn(5000));
    EXPECT_EQ(log.count(kStagedLine), 1);
    std::filesystem::remove(beside);
    kova::test::writeFile(beside, "");
    // The second marker adds no further line, so the two places share one notice. The hint never
    // stops a start: all three tries succeed, at times the ladder allows.
    EXPECT_TRUE(spawn(15000));
    EXPECT_EQ(log.count(kStagedLine), 1);
    EXPECT_EQ(spawnCount, 3u);
}

TEST_F(StartGuard, TheStoreEditionLooksUnderProgramFiles) {
    // The application runs from elsewhere, with a copy of the engine beside it.
    runFrom("C:\\Games\\KOVA");
    installFakeEngine("--start-mode exit", "C:\\Games\\KOVA\\engine\\kova_engine.exe");
    EXPECT_TRUE(spawn(0));
    // A store copy started by the store client (the installation's own detection is the
    // runtime's tests' business).
    kova::steam::SteamworksRuntime::instance().setContextForTests(
        kova::steam::RuntimeContext(kova::steam::RuntimeKind::steam, true, true, false, true));
    // An engine still lies beside the application, but with this context only the one under
    // Program Files counts, and that is missing. The failed try takes its turn on the ladder, so
    // the next is due 10 s later, at 15000.
    EXPECT_FALSE(spawn(5000));
    EXPECT_EQ(log.count(kMissingLine), 1);
    installFakeEngine("--start-mode exit");
    EXPECT_TRUE(spawn(15000));
    ASSERT_TRUE(waitForStarts(2));
    // The two engines write their records themselves, so a loaded machine may swap them.
    std::vector<std::string> programs;
    for (const std::string& line : starts()) programs.push_back(line.substr(0, line.find('\t')));
    std::sort(programs.begin(), programs.end());
    EXPECT_EQ(programs, (std::vector<std::string>{"C:\\Games\\KOVA\\engine\\kova_engine.exe --background",
                                                  std::string(kEngineProgram) + " --background"}));
    // The lease is read there too.
    kova::test::writeFile(kova::test::installPath(world, ".kova-maintenance"), "{");
    EXPECT_TRUE(EngineClient::isMaintenanceLeaseHeld());
}

TEST_F(StartGuard, TheStatusLaneStartsALateEngineOnceAndReachesIt) {
    installFakeEngine("--start-mode late --start-delay 800");
    kova::test::MessageQueue messages;
    EngineClient client(messages.poster());
    client.start();
    // The callbacks write to these by reference, so each request is waited for before the next is
    // sent.
    bool answered = false, ok = false;
    client.send(R"({"cmd":"getStatus"})", [&](bool replyOk, const juce::String&) {
        answered = true;
        ok = replyOk;
    });
    // The first answer may come before the engine listens; the page keeps polling.
    ASSERT_TRUE(messages.runUntil([&] { return answered; }, 20000));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ok && std::chrono::steady_clock::now() < deadline) {
        answered = false;
        client.send(R"({"cmd":"getStatus"})", [&](bool replyOk, const juce::String&) {
            answered = true;
            ok = replyOk;
        });
        ASSERT_TRUE(messages.runUntil([&] { return answered; }, 20000));
        if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(ok);
    EXPECT_TRUE(client.isConnected());
    // The client is stopped before the starts are counted, so the number is final.
    client.stop();
    EXPECT_EQ(starts().size(), 1u) << "the fast reconnects reach the engine before a second start is due";
    EXPECT_EQ(log.count(startedLine(1)), 1);
}

}  // namespace
