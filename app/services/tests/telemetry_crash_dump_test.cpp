// End to end: the installed engine dies of a fault while the machine keeps local crash dumps;
// the telemetry thread's scan finds its dump and the service receives claim, status and body.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "app/services/telemetry/telemetry.h"
#include "app/services/tests/pipeline_fixture.h"
#include "app/store/steamworks_runtime.h"
#include "tests/support/fast_service_clock.h"
#include "tests/support/installed_engine.h"

namespace {

using kova::test::PipelineTest;
namespace fs = std::filesystem;

// The stages run in order on one pipeline: crash consent is confirmed step by step, an engine
// process is killed, its dump is checked on disk, and only then is the scan called. Each stage
// asserts before the next, so a failure shows which one broke.
TEST_F(PipelineTest, AnEngineKilledByAFaultLeavesADumpThatIsClaimedAndUploaded) {
    kova::steam::SteamworksRuntime::instance().setContextForTests({});
    nowMs = juce::Time::currentTimeMillis() - 5000;  // the consent is older than the crash
    auto pipeline = std::make_shared<TelemetryPipeline>(hooks());
    ASSERT_TRUE(pipeline->setChoices(false, true));
    steps(*pipeline);
    ASSERT_EQ(pipeline->snapshot().state, "ready");
    // The dump gets its file time from the real clock, so the pipeline's clock must follow real
    // time here and not the fixed start time other tests use.
    nowMs = juce::Time::currentTimeMillis();
    service.clearLog();

    // This file switches local dumps on. The test below leaves it out and gets no CrashDumps
    // directory.
    fs::create_directories(world.root() + "/policy");
    std::ofstream(world.root() + "/policy/crashdumps") << "on\n";
    const std::string engine = kova::test::installEngine(world, kova::test::productEngine());
    const std::string log = world.kovaDataDir() + "/engine.log";
    int pid = 0;
    {
        kova::test::Child child(world, engine, {"--background"});
        pid = child.pid();
        // The log line with this pid shows that the engine is up. Without the wait, the signal
        // could hit a process that has not got that far.
        ASSERT_TRUE(kova::test::waitForFileText(log, "(pid " + std::to_string(pid) + ", session", 30000));
        child.kill(SIGSEGV);
        const auto ended = child.wait(10000);
        EXPECT_EQ(ended.signal, SIGSEGV);
    }
    const std::string dump = world.kovaDataDir() + "/CrashDumps/kova_engine.exe." + std::to_string(pid) + ".dmp";
    ASSERT_TRUE(fs::exists(dump)) << dump;
    const std::string bytes = kova::test::readFile(dump);
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes.substr(0, 4), "MDMP");

    kova::test::FastServiceClock clock;
    TelemetrySeams seams;
    seams.pipeline = pipeline;
    seams.clock = &clock;
    Telemetry telemetry(seams);
    nowMs = juce::Time::currentTimeMillis() + 1000;
    // The session is never started, so the scan runs on this thread and its requests are in the
    // log when it returns.
    telemetry.collectCrashDumps();
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0], "POST /v2/telemetry/crash-claims");
    // The prefix is 26 characters long. The claim id after it differs from run to run and is not
    // compared.
    EXPECT_EQ(requests[1].substr(0, 26), "GET /v2/telemetry/crashes/");
    EXPECT_EQ(requests[2].substr(requests[2].size() - 5), "/body");
    ASSERT_EQ(service.records.claims.size(), 1u);
    EXPECT_EQ(service.records.claims.begin()->second.body, bytes);
    EXPECT_EQ(service.records.claims.begin()->second.component, "engine");
    EXPECT_EQ(service.records.claims.begin()->second.state, "committed");
    // The next scan sends nothing more; the file stays until it is fourteen days old.
    telemetry.collectCrashDumps();
    EXPECT_EQ(service.requests().size(), 3u);
    EXPECT_TRUE(fs::exists(dump));
}

// The same kill as above without the policy file, so the policy is the only difference between the
// two results.
TEST_F(PipelineTest, WithoutTheCrashDumpPolicyAFaultLeavesNoDump) {
    const std::string engine = kova::test::installEngine(world, kova::test::productEngine());
    const std::string log = world.kovaDataDir() + "/engine.log";
    kova::test::Child child(world, engine, {"--background"});
    ASSERT_TRUE(kova::test::waitForFileText(log, "(pid " + std::to_string(child.pid()) + ", session", 30000));
    child.kill(SIGSEGV);
    child.wait(10000);
    EXPECT_FALSE(fs::exists(world.kovaDataDir() + "/CrashDumps"));
}

}  // namespace
