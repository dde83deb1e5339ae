/*
 * Checks how the state of the installed driver is put together from registry values and the
 * shipped release file, turned into the JSON the page reads, and how a setup run is started on a
 * worker thread. The text rules come first by themselves, then the same rules through a simulated
 * registry and folder, then the runs. Values that are missing or refused become 0 or an empty
 * text, and an expected build of 0 switches off the whole question of whether the driver needs
 * attention. The log and the runtime context are shared by the whole process: tests that look at
 * the log clear it first, and the thread tests restore the context afterwards. A worker logs after
 * it has cleared the running flag, so idle does not yet mean that its line has been written.
 */
#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/store/driver_setup/driver_setup_launcher.h"
#include "app/store/driver_setup/driver_status.h"
#include "app/store/steamworks_runtime.h"
#include "kova/platform/registry/registry.h"
#include "kova/platform/text.h"
#include "tests/support/sim_world.h"

namespace kova::steam {
namespace {

namespace r = kova::platform::registry_host;

TEST(DriverStatus, DriverBuildNumbers) {
    // The last three parts must stay below 100 or they would run into their neighbour's digits.
    // The first ends at 4293: 4294.0.0.0 would still fit 32 bits, but 4294.99.99.99 would be
    // 4294999999, past 4294967295. A first part of 0 is refused, leading zeros are not. The last
    // row starts with a full-width digit, which does not count as one.
    const std::vector<std::pair<std::string, std::uint32_t>> rows = {
        {"3.2.1.0", 3020100},        {"1.0.0.0", 1000000},  {"4293.99.99.99", 4293999999u},
        {"0001.02.03.04", 1020304},  {"0.1.2.3", 0},        {"4294.0.0.0", 0},
        {"1.100.0.0", 0},            {"1.2.100.0", 0},      {"1.2.3.100", 0},
        {"1.2.3.40000", 0},          {"1.2.3", 0},          {"1.2.3.4.5", 0},
        {"1..2.3", 0},               {"1.2.3.", 0},         {".1.2.3", 0},
        {"1.2.3.4 ", 0},             {"1.2.-3.4", 0},       {"1.2.+3.4", 0},
        {"", 0},                     {"a.b.c.d", 0},        {"１.2.3.4", 0},
    };
    for (const auto& [text, build] : rows) EXPECT_EQ(parseDriverBuildNumber(text), build) << text;
}

// Registry texts are read more loosely than versions: leading white space and one plus are
// skipped, and reading stops at the first character that is no digit, so "26081005x" still counts.
// A minus or a value past 32 bits gives 0.
TEST(DriverStatus, BuildValueTexts) {
    // Overflow is judged by the value and not by the length: twenty digits that come to 7 are
    // accepted, while 4294967296, one past the largest, is not.
    const std::vector<std::pair<std::u16string, std::uint32_t>> rows = {
        {u"26081005", 26081005},   {u" 26081005", 26081005}, {u"\t+26081005", 26081005}, {u"26081005x", 26081005},
        {u"4294967295", 4294967295u}, {u"4294967296", 0},     {u"99999999999999999999999", 0},
        {u"-5", 0},                {u"-0", 0},                {u"0", 0},                 {u"", 0},
        {u"x5", 0},                {u"+", 0},                 {u" - 5", 0},              {u"00000000000000000007", 7},
    };
    for (const auto& [text, build] : rows)
        EXPECT_EQ(parseSteamBuildText(text), build) << kova::platform::narrow(text);
}

TEST(DriverStatus, KeptTexts) {
    // Characters outside the kept set are dropped one by one, and the rest closes up: "Device
    // Busy!!_x" loses D, the blank, B and both exclamation marks. Capitals are not turned into
    // small letters, and é is dropped although it is a small letter. What remains is cut to 64
    // characters, or 32 for an engine version, which keeps digits and dots.
    EXPECT_EQ(keptErrorWord(u"Device Busy!!_x"), "eviceusy_x");
    EXPECT_EQ(keptErrorWord(std::u16string(70, u'a')), std::string(64, 'a'));
    EXPECT_EQ(keptErrorWord(u"ÄBC_é"), "_");
    EXPECT_EQ(keptEngineVersion(u"v0.1.9-beta"), "0.1.9");
    EXPECT_EQ(keptEngineVersion(std::u16string(40, u'1')), std::string(32, '1'));
}

// A status in which nothing needs attention: both builds and both engine versions agree, and the
// pending build and last error keep their defaults. Each test starts from a new one and changes
// only what it is about.
SteamDriverStatus settled() {
    SteamDriverStatus status;
    status.installedBuild = 3020100;
    status.expectedBuild = 3020100;
    status.installedEngineVersion = "0.1.9";
    status.expectedEngineVersion = "0.1.9";
    return status;
}

TEST(DriverStatus, WhenTheDriverNeedsAttention) {
    struct Row {
        const char* name;
        void (*change)(SteamDriverStatus&);
        bool needed;
    };
    // The installed build only has to reach the expected one, so 3020101 is fine and 3020099 is
    // not. Engine versions are compared for being equal, but only when one is expected. Any
    // pending build asks for attention, even one equal to what is installed.
    const Row rows[] = {
        {"as shipped", [](SteamDriverStatus&) {}, false},
        {"a last error", [](SteamDriverStatus& s) { s.lastError = "device_busy"; }, true},
        {"an installed build one below", [](SteamDriverStatus& s) { s.installedBuild = 3020099; }, true},
        {"an installed build above", [](SteamDriverStatus& s) { s.installedBuild = 3020101; }, false},
        {"a pending build", [](SteamDriverStatus& s) { s.pendingBuild = 3020100; }, true},
        {"another engine", [](SteamDriverStatus& s) { s.installedEngineVersion = "0.1.8"; }, true},
        {"no engine installed", [](SteamDriverStatus& s) { s.installedEngineVersion.clear(); }, true},
        {"no engine expected", [](SteamDriverStatus& s) {
             s.expectedEngineVersion.clear();
             s.installedEngineVersion = "0.1.8";
         }, false},
        {"no release file, everything else wrong", [](SteamDriverStatus& s) {
             // 0 is what reading the release file gives when it is missing or refused. It
             // outweighs the pending build and the error, so a copy without that file does not ask
             // for a setup.
             s.expectedBuild = 0;
             s.installedBuild = 0;
             s.pendingBuild = 5;
             s.lastError = "x";
         }, false},
    };
    for (const Row& row : rows) {
        SteamDriverStatus status = settled();
        row.change(status);
        EXPECT_EQ(static_cast<bool>(steamDriverStatusJson(status, false, "")["needed"]), row.needed) << row.name;
    }
}

// Comparing the whole text checks the order of the members too, which looking them up by name
// would not. Without an outcome or an error those members are left out, not written as empty
// texts.
TEST(DriverStatus, MembersInOrderAndTheOptionalOnesOnlyWhenSet) {
    SteamDriverStatus status = settled();
    EXPECT_EQ(juce::JSON::toString(steamDriverStatusJson(status, true, ""), true),
              R"({"needed": false, "running": true, "installedBuild": 3020100, "pendingBuild": 0, )"
              R"("expectedBuild": 3020100, "installedEngineVersion": "0.1.9", "expectedEngineVersion": "0.1.9"})");
    status.lastError = "device_busy";
    // Past 2^31 - 1, so the number has to reach the JSON in something wider than a signed 32-bit
    // int; otherwise it would come out negative.
    status.installedBuild = 4293999999u;
    EXPECT_EQ(juce::JSON::toString(steamDriverStatusJson(status, false, "device_busy"), true),
              R"({"needed": true, "running": false, "lastOutcome": "device_busy", "installedBuild": 4293999999, )"
              R"("pendingBuild": 0, "expectedBuild": 3020100, "installedEngineVersion": "0.1.9", )"
              R"("expectedEngineVersion": "0.1.9", "lastError": "device_busy"})");
}

// The version is taken only from a text at inf.version under the exact schema. A number such as
// 3.2 is not converted, and a text cut before its last brace gives 0 although the version in it is
// complete.
TEST(DriverStatus, ReleaseFileTexts) {
    const std::vector<std::pair<std::string, std::uint32_t>> rows = {
        {R"({"schema":"com.kova.driver.release","inf":{"version":"3.2.1.0"}})", 3020100},
        {R"({"schema":"com.kova.driver.release","inf":{"version":"4294.0.0.0"}})", 0},
        {R"({"schema":"com.kova.driver.release","inf":{"version":"1.2.3"}})", 0},
        {R"({"schema":"com.kova.driver.release","inf":{"version":3.2}})", 0},
        {R"({"schema":"com.kova.driver.release","inf":"3.2.1.0"})", 0},
        {R"({"schema":"com.kova.driver.release"})", 0},
        {R"({"schema":"com.kova.driver.releasex","inf":{"version":"3.2.1.0"}})", 0},
        {R"({"inf":{"version":"3.2.1.0"}})", 0},
        {R"([{"schema":"com.kova.driver.release","inf":{"version":"3.2.1.0"}}])", 0},
        {R"({"schema":"com.kova.driver.release","inf":{"version":"3.2.1.0"})", 0},
        {"", 0},
    };
    for (const auto& [text, build] : rows) EXPECT_EQ(driverBuildOfReleaseText(juce::String(text)), build) << text;
}

// Codes 20 to 26 have words of their own, and their neighbours 19 and 27 show where that range
// ends. A code that is not known becomes "internal_error", so the page gets a word in every case.
TEST(DriverStatus, OutcomeWords) {
    const std::vector<std::pair<std::uint32_t, const char*>> rows = {
        {0, "ok"},
        {1, "internal_error"},
        {19, "internal_error"},
        {20, "not_elevated"},
        {21, "invalid_arguments"},
        {22, "website_install_present"},
        {23, "verification_failed"},
        {24, "device_busy"},
        {25, "device_not_started"},
        {26, "busy_retries_exhausted"},
        {27, "internal_error"},
        {1223, "elevation_declined"},
        {0xFFFFFFFFu, "internal_error"},
    };
    for (const auto& [code, word] : rows) EXPECT_STREQ(outcomeOfExitCode(code), word) << code;
}

// Adds a program folder inside the simulated world, so the release file and the registry values
// belong to one test only.
class DriverStatusWorld : public test::SimWorldTest {
protected:
    const std::u16string key = u"Software\\KOVA\\Steam";
    juce::File folder() const { return juce::File(juce::String(world.root()) + "/program"); }
    // Replaces the earlier file completely. The stream is a temporary and closes at the end of the
    // statement, so the text is on disk before the test reads it back.
    void writeRelease(const std::string& text) const {
        std::filesystem::create_directories(world.root() + "/program/driver");
        std::ofstream(world.root() + "/program/driver/kova_driver_release.json", std::ios::binary | std::ios::trunc)
            << text;
    }
};

// The same value is written in several registry types and read through one function. A DWORD and a
// text go through the same rules; other types count as missing.
TEST_F(DriverStatusWorld, RegistryValuesAreReadAsTextWhateverTheirType) {
    // The loop below deletes the key before each row and asserts that this worked, so it has to
    // exist before the first one.
    ASSERT_TRUE(r::createKey(r::View::Machine64, key));
    struct Row {
        const char* name;
        bool (*write)(const std::u16string& key);
        std::uint32_t build;
    };
    // 4293999999 is past 2^31; taken as signed it would turn into a negative text and give 0.
    const Row rows[] = {
        {"missing", [](const std::u16string&) { return true; }, 0},
        {"a REG_DWORD", [](const std::u16string& k) { return r::setDword(r::View::Machine64, k, u"InstalledDriverBuild", 26081005); }, 26081005},
        {"a REG_DWORD past 2^31", [](const std::u16string& k) { return r::setDword(r::View::Machine64, k, u"InstalledDriverBuild", 4293999999u); }, 4293999999u},
        {"a REG_SZ with a blank", [](const std::u16string& k) { return r::setString(r::View::Machine64, k, u"InstalledDriverBuild", u" 26081005"); }, 26081005},
        {"a REG_SZ -5", [](const std::u16string& k) { return r::setString(r::View::Machine64, k, u"InstalledDriverBuild", u"-5"); }, 0},
        {"a REG_SZ 4294967296", [](const std::u16string& k) { return r::setString(r::View::Machine64, k, u"InstalledDriverBuild", u"4294967296"); }, 0},
        {"a REG_BINARY", [](const std::u16string& k) {
             // As UTF-16 these two bytes would be the text "5", so the 0 comes from the type and
             // not from the contents.
             return r::setValue(r::View::Machine64, k, u"InstalledDriverBuild", 3, {'5', 0});
         }, 0},
        {"only in the 32-bit view", [](const std::u16string& k) {
             // The 64-bit key exists here but holds no value, so a fallback to the 32-bit view
             // would return 7.
             return r::createKey(r::View::Machine32, k) && r::setDword(r::View::Machine32, k, u"InstalledDriverBuild", 7);
         }, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears what the row before wrote; otherwise a row that writes nothing readable could
        // pass or fail on an old value.
        ASSERT_TRUE(r::deleteKey(r::View::Machine64, key));
        ASSERT_TRUE(r::createKey(r::View::Machine64, key));
        ASSERT_TRUE(row.write(key));
        EXPECT_EQ(readSteamBuildValue(u"InstalledDriverBuild"), row.build);
    }
}

// One reader meets a missing file, a good one, one that is too large and a folder under the file's
// name. Apart from the good one each gives 0 and not an error.
TEST_F(DriverStatusWorld, TheShippedReleaseFile) {
    EXPECT_EQ(readDriverReleaseManifest(folder()), 0u);
    writeRelease(R"({"schema":"com.kova.driver.release","version":1,"inf":{"date":"06/01/2026","version":"3.2.1.0"}})");
    EXPECT_EQ(readDriverReleaseManifest(folder()), 3020100u);
    // Padded past 1 MiB: not read at all.
    writeRelease(R"({"schema":"com.kova.driver.release","inf":{"version":"3.2.1.0"}})" + std::string(1048576, ' '));
    EXPECT_EQ(readDriverReleaseManifest(folder()), 0u);
    std::filesystem::remove(world.root() + "/program/driver/kova_driver_release.json");
    // Something exists under the name but cannot be read as a file, which must end like a missing
    // one.
    std::filesystem::create_directories(world.root() + "/program/driver/kova_driver_release.json");
    EXPECT_EQ(readDriverReleaseManifest(folder()), 0u);
}

// Takes the rules tested one by one above through the real read: the error is cut to 64
// characters, the engine version is reduced to digits and dots, and the value that is not set, the
// pending build, reads as 0. No expected engine version is written here or in the release text, so
// that one does not come from either.
TEST_F(DriverStatusWorld, TheWholeStatusFromTheRegistry) {
    ASSERT_TRUE(r::createKey(r::View::Machine64, key));
    ASSERT_TRUE(r::setDword(r::View::Machine64, key, u"InstalledDriverBuild", 3020100));
    ASSERT_TRUE(r::setString(r::View::Machine64, key, u"InstalledEngineVersion", u"v0.1.9-beta"));
    ASSERT_TRUE(r::setString(r::View::Machine64, key, u"LastError", std::u16string(70, u'b')));
    writeRelease(R"({"schema":"com.kova.driver.release","inf":{"version":"3.2.1.0"}})");
    const SteamDriverStatus status = readSteamDriverRegistry(folder());
    EXPECT_EQ(status.installedBuild, 3020100u);
    EXPECT_EQ(status.pendingBuild, 0u);
    EXPECT_EQ(status.lastError, std::string(64, 'b'));
    EXPECT_EQ(status.expectedBuild, 3020100u);
    EXPECT_EQ(status.installedEngineVersion, "0.1.9");
    EXPECT_EQ(status.expectedEngineVersion, "0.1.9");
}

// The log lines the launcher writes, from whichever thread. Installed once and never taken
// away: a worker writes its line after it has cleared the running flag.
class CapturedLog : public juce::Logger {
public:
    // The initialiser of a static local runs once even when several threads arrive together. JUCE
    // keeps only the pointer and does not own the logger, so the object is left alive for workers
    // that may still log.
    static CapturedLog& installed() {
        static CapturedLog* log = [] {
            auto* created = new CapturedLog();
            juce::Logger::setCurrentLogger(created);
            return created;
        }();
        return *log;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // Returns a copy, so the caller can compare it while workers go on adding lines.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines once there are `count` of them (the workers' last step).
    std::vector<std::string> awaitLines(std::size_t count) {
        // Waits for about ten seconds at the least (5000 times 2 ms) and then returns what there
        // is, so a caller must still check the number. The lock is taken anew for each look and
        // not held during the sleep; otherwise logMessage could not get in.
        for (int i = 0; i < 5000 && lines().size() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return lines();
    }

protected:
    // Runs on the thread that logs, which may be a worker while the test thread reads.
    void logMessage(const juce::String& message) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(message.toStdString());
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST_F(DriverStatusWorld, ARefusedReleaseFileIsNamedOnceInALineWithWhy) {
    CapturedLog& log = CapturedLog::installed();
    const std::string line = "[SteamDriver] kova_driver_release.json was refused (";
    // The positions count from 0. The first text has 63 bytes and lacks its last brace, so byte 63
    // is where it ends; in the second, 43 bytes stand before the quote that opens the empty key.
    // The last text is a good one followed by 1048576 blanks, so only its size can be what is
    // refused.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"schema":"com.kova.driver.release","inf":{"version":"3.2.1.0"})", "truncated at byte 63"},
        {R"({"schema":"com.kova.driver.release","inf":{"":"3.2.1.0"}})", "empty key at byte 43"},
        {R"({"schema":"other","inf":{"version":"3.2.1.0"}})", "no com.kova.driver.release schema with a driver version"},
        {R"({"schema":"com.kova.driver.release","inf":{"version":"3.2.1.0"}})" + std::string(1048576, ' '),
         "larger than 1048576 bytes"},
    };
    // Each row is refused for another reason than the row before, so it gets its own line although
    // the file's name stays the same. Of the two reads only one may log.
    for (const auto& [text, why] : cases) {
        log.clear();
        writeRelease(text);
        EXPECT_EQ(readDriverReleaseManifest(folder()), 0u) << why;
        EXPECT_EQ(readDriverReleaseManifest(folder()), 0u) << why;
        // Asked again and again by the page, the same refusal is said once.
        EXPECT_EQ(log.lines(), std::vector<std::string>{line + why + "); no driver build is expected"}) << why;
    }
    // A good file is read without any line, so the log speaks only of refusals.
    log.clear();
    writeRelease(R"({"schema":"com.kova.driver.release","inf":{"version":"3.2.1.0"}})");
    EXPECT_EQ(readDriverReleaseManifest(folder()), 3020100u);
    EXPECT_TRUE(log.lines().empty());
}

// Works on the process-wide runtime and the real worker threads, so each test sets the context
// itself and waits for its own runs to end.
class DriverSetupThreads : public test::SimWorldTest {
protected:
    // Replaces the context a test has set, which would otherwise stay in force for the tests after
    // it.
    void TearDown() override { SteamworksRuntime::instance().redetectForTesting(); }
    // The callback writes into a local of this function. That works because the answer is given
    // before startSteamDriverSetup returns; an answer given later would write to a variable that
    // is gone.
    static juce::var start() {
        juce::var answer;
        startSteamDriverSetup([&answer](juce::var result) { answer = std::move(result); });
        return answer;
    }
    // Has no time limit, so workers that are being held must be released first.
    static void awaitIdle() {
        while (driverSetupIsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

// Both kinds get the same error text, the standalone copy too. No worker is started, so the log
// can be checked at once without waiting.
TEST_F(DriverSetupThreads, AnUnresolvedOrStandaloneCopyStartsNothing) {
    CapturedLog& log = CapturedLog::installed();
    log.clear();
    for (const RuntimeContext& context : {RuntimeContext(RuntimeKind::standalone, false, false, true, false),
                                          RuntimeContext(RuntimeKind::unresolved, true, false, false, false)}) {
        SteamworksRuntime::instance().setContextForTests(context);
        EXPECT_EQ(juce::JSON::toString(start(), true),
                  R"({"ok": false, "error": "Steam installation context is unresolved"})");
        EXPECT_FALSE(driverSetupIsRunning());
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(DriverSetupThreads, ThePageIsAnsweredBeforeTheWorkerHasVerifiedAnything) {
    CapturedLog& log = CapturedLog::installed();
    log.clear();
    SteamworksRuntime::instance().setContextForTests(RuntimeContext(RuntimeKind::steam, true, true, false, true));
    // Stops the worker before its first step, which makes the state in between stay long enough to
    // be looked at. Without it the run could be over before the next line.
    detail::holdDriverSetupWorkersForTesting(true);
    EXPECT_EQ(juce::JSON::toString(start(), true), R"({"ok": true, "data": {"started": true}})");
    // Answered while the worker has not yet begun: running, no outcome, nothing logged.
    const juce::var during = steamDriverStatusJson(SteamDriverStatus{});
    EXPECT_TRUE(static_cast<bool>(during["running"]));
    EXPECT_FALSE(during.hasProperty("lastOutcome"));
    EXPECT_TRUE(log.lines().empty());
    // The flag is already set when the first answer is given, so a second start is refused even
    // though the worker has done nothing yet.
    EXPECT_EQ(juce::JSON::toString(start(), true), R"({"ok": false, "error": "driver setup is already running"})");
    detail::holdDriverSetupWorkersForTesting(false);
    awaitIdle();
    EXPECT_EQ(lastDriverSetupOutcome(), "helper_verification_failed");
    // Waiting for the line also keeps it from turning up in the log of the next test.
    EXPECT_EQ(log.awaitLines(1).size(), 1u);
}

// Eight threads make 20 starts each, 160 in all. How many succeed depends on timing, so the test
// fixes only the sum, that at least one got through, and that each run left exactly one line.
TEST_F(DriverSetupThreads, RunsStartedFromManyThreadsAreOneAtATime) {
    CapturedLog& log = CapturedLog::installed();
    log.clear();
    SteamworksRuntime::instance().setContextForTests(RuntimeContext(RuntimeKind::steam_unavailable, true, false, false, true));
    // This test program is no installed KOVA.exe: every run is blocked by its proof.
    std::atomic<int> started{0}, refused{0}, other{0};
    std::atomic<bool> stop{false};
    // Watches from outside while runs begin and end, to catch a status that is already idle but
    // holds a wrong outcome. Both members are read from one status object, so they belong to the
    // same look.
    std::thread reader([&] {
        while (!stop.load()) {
            const juce::var status = steamDriverStatusJson(SteamDriverStatus{});
            // A run that reads as over has its outcome.
            if (!static_cast<bool>(status["running"]) && status.hasProperty("lastOutcome")) {
                EXPECT_EQ(status["lastOutcome"].toString(), "helper_verification_failed");
            }
        }
    });
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            for (int j = 0; j < 20; ++j) {
                const juce::var answer = start();
                // Anything that is neither a start nor the known refusal lands in `other`, which
                // must stay 0.
                if (static_cast<bool>(answer["ok"]) && static_cast<bool>(answer["data"]["started"])) ++started;
                else if (answer["error"].toString() == "driver setup is already running") ++refused;
                else ++other;
            }
        });
    }
    // The order matters: when the callers are done no new run can begin, then the last one ends,
    // and only then does the reader stop, so it has seen that end as well.
    for (std::thread& caller : callers) caller.join();
    awaitIdle();
    stop.store(true);
    reader.join();
    // The first start finds no run in progress, so one success is certain; more than that is not.
    EXPECT_GE(started.load(), 1);
    EXPECT_EQ(started.load() + refused.load(), 160);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(lastDriverSetupOutcome(), "helper_verification_failed");
    // The last worker may still be about to log although the flag says idle, hence the wait for as
    // many lines as there were runs.
    const std::vector<std::string> lines = log.awaitLines(static_cast<std::size_t>(started.load()));
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(started.load()));
    for (const std::string& line : lines)
        EXPECT_EQ(line, "[steam] driver setup blocked: authenticated cohort proof unavailable");
}

}  // namespace
}  // namespace kova::steam
