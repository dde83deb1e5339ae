// The driver probe against the stand-in driver, on a clock the test advances.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/driver/driver_ipc.h"
#include "engine/driver/tests/driver_test_support.h"
#include "engine/process/entry/driver_probe.h"
#include "tests/support/installed_engine.h"

namespace kova {
namespace {

using session_policy::Eligibility;

struct ProbeRun {
    DriverProbeResult result;
    std::vector<std::string> retries;
    std::vector<std::uint32_t> unmapFailures;
    platform::ULONGLONG elapsed = 0;
};

class DriverProbe : public test::SimWorldTest {
protected:
    // Runs the probe with a clock that only the probe's pauses move; eligibility is lost
    // from the `loseAfter`-th observation on (0 = never).
    ProbeRun probe(int loseAfter = 0) {
        ProbeRun run;
        platform::ULONGLONG now = 1000;
        // Counts each eligibility check, so a test can place the loss at an exact point in the
        // probe's sequence. Once lost, it stays lost for the rest of the run.
        int observations = 0;
        DriverProbeHooks hooks;
        hooks.eligibility = [&] {
            ++observations;
            return loseAfter && observations >= loseAfter ? Eligibility::OtherSession : Eligibility::Eligible;
        };
        hooks.clock = [&] { return now; };
        // Every pause is worth 100 ms of test time and costs no real time, so `elapsed` is the
        // number of pauses times 100.
        hooks.pause = [&] { now += 100; };
        hooks.onRetry = [&](bool connect, std::uint32_t cable) {
            run.retries.push_back(connect ? "connect" : "cable " + std::to_string(cable));
        };
        hooks.onUnmapFailure = [&](std::uint32_t cable, platform::DWORD) { run.unmapFailures.push_back(cable); };
        DriverIpc link;
        probeDriverAccess(run.result, link, hooks);
        link.disconnect();
        run.elapsed = now - 1000;
        return run;
    }
    // Views mapped right now, unlike the "map" and "open" figures, which the tests read as running
    // totals.
    std::int64_t views() { return sim::DriverControl::number(driver.ok("stats"), "views"); }

    test::DriverProcess driver{world, {}};
};

TEST_F(DriverProbe, AllTenCablesMapAndUnmap) {
    ASSERT_TRUE(driver.ready());
    ProbeRun run = probe();
    EXPECT_EQ(run.result.stage, 0u);
    EXPECT_EQ(run.result.eligibility, 1u);
    EXPECT_TRUE(run.result.cleanupComplete);
    EXPECT_TRUE(run.retries.empty());
    EXPECT_EQ(sim::DriverControl::number(driver.ok("stats"), "map"), 10);
    EXPECT_EQ(views(), 0);
}

// 60 failing opens at two per connect make 30 failed connects; a 100 ms pause after each gives
// exactly 3000 ms. The 30 retries are announced once.
TEST_F(DriverProbe, ADriverNotReadyForThreeSecondsRetriesOnceAnnouncedThenPasses) {
    ASSERT_TRUE(driver.ready());
    // Each failed connect opens twice: the control path and the audio fallback.
    driver.ok("open-fault error=21 count=60");
    ProbeRun run = probe();
    EXPECT_EQ(run.result.stage, 0u);
    EXPECT_EQ(run.retries, std::vector<std::string>{"connect"});
    EXPECT_EQ(run.elapsed, 3000u);
}

TEST_F(DriverProbe, FailureTable) {
    struct Case {
        std::string fault;
        std::vector<std::uint32_t> stages;  // either is right: the window may end at either check
        std::uint32_t cable;
        std::vector<std::uint32_t> errors;
        bool cleanup;
    };
    const Case cases[] = {
        {"open-fault error=1237", {2, 5}, 0, {1237, 0}, true},
        {"open-fault error=5", {2}, 0, {5}, true},
        {"fault code=0x226000 cable=4 error=5", {3}, 4, {5}, true},
        {"fault code=0x226000 cable=7 error=21", {3, 5}, 7, {21, 1460}, true},
        {"fault code=0x22A004 cable=3 error=31 count=1", {4}, 3, {31}, false},
    };
    for (const auto& c : cases) {
        // All rows share one driver, so both kinds of fault are reset first; otherwise the second
        // row's open fault would still stop the third row at the connect, before any cable.
        driver.ok("fault clear");
        driver.ok("open-fault error=0 count=0");
        driver.ok(c.fault);
        ProbeRun run = probe();
        const auto in = [](const std::vector<std::uint32_t>& v, std::uint32_t x) {
            return std::find(v.begin(), v.end(), x) != v.end();
        };
        EXPECT_TRUE(in(c.stages, run.result.stage)) << c.fault << " stage " << run.result.stage;
        EXPECT_EQ(run.result.cable, c.cable) << c.fault;
        EXPECT_TRUE(in(c.errors, run.result.error)) << c.fault << " error " << run.result.error;
        EXPECT_EQ(run.result.cleanupComplete, c.cleanup) << c.fault;
        // Test time, not real time: at most 100 pauses before the probe gives up.
        EXPECT_LE(run.elapsed, 10000u) << c.fault;
        // Read after the helper has disconnected the link, so it holds even for the last row,
        // whose cleanup is reported incomplete.
        EXPECT_EQ(views(), 0) << c.fault;  // nothing left mapped
    }
}

TEST_F(DriverProbe, LosingTheConsoleWhileMappingRefusesAndUnmapsEverything) {
    ASSERT_TRUE(driver.ready());
    // Two observations around the connect, two around each cable: the 7th is cable 2's first.
    ProbeRun run = probe(7);
    // Checks 3 to 6 covered cables 0 and 1, so those two were already mapped and have to be
    // released on the refusal.
    EXPECT_EQ(run.result.stage, 1u);
    EXPECT_EQ(run.result.eligibility, 3u);
    EXPECT_EQ(run.result.cable, 2u);
    EXPECT_TRUE(run.result.cleanupComplete);
    EXPECT_EQ(views(), 0);
}

// Only the eligibility hook is set. The probe has to reject the setup before it touches the
// driver, hence the open count of 0.
TEST_F(DriverProbe, MissingHooksAreABadSetup) {
    DriverIpc link;
    DriverProbeHooks hooks;
    hooks.eligibility = [] { return Eligibility::Eligible; };
    DriverProbeResult result;
    probeDriverAccess(result, link, hooks);
    EXPECT_EQ(result.stage, 6u);
    EXPECT_EQ(sim::DriverControl::number(driver.ok("stats"), "open"), 0);
}

// The program's --driver-probe, placed as installed.
TEST_F(DriverProbe, TheProgramExitsZeroOnlyWithAllTenCables) {
    ASSERT_TRUE(driver.ready());
    const std::string engine = test::installEngine(world, test::productEngine());
    auto pass = test::runChild(world, engine, {"--driver-probe"});
    EXPECT_EQ(pass.exitCode, 0u) << pass.out;
    EXPECT_NE(pass.out.find("[driver-probe] PASS: standard-user MAP+UNMAP succeeded for all 10 cables.\n"),
              std::string::npos)
        << pass.out;
    EXPECT_EQ(views(), 0);

    // Cable 9 is the last of the ten, so the failure comes with nine cables already done; the exit
    // code still has to be 1.
    driver.ok("fault code=0x226000 cable=9 error=5");
    auto nine = test::runChild(world, engine, {"--driver-probe"});
    EXPECT_EQ(nine.exitCode, 1u);
    EXPECT_NE(nine.out.find("[driver-probe] ERROR: controller probe failed (stage 3, cable 9, error 5, cleanup "
                            "complete).\n"),
              std::string::npos)
        << nine.out;
    EXPECT_EQ(views(), 0);

    // The two runs above have already opened the driver, so the refusal is judged by this count
    // staying unchanged rather than by zero.
    const auto opened = sim::DriverControl::number(driver.ok("stats"), "open");
    test::ChildOptions elevated;
    elevated.env["KOVA_SIM_TOKEN"] = "elevated";
    auto refused = test::runChild(world, engine, {"--driver-probe"}, elevated);
    EXPECT_EQ(refused.exitCode, 1u);
    EXPECT_NE(refused.out.find("[driver-probe] ERROR: unsafe/non-representative token: elevated tokens are forbidden "
                               "for the shipping engine (error 0)."),
              std::string::npos)
        << refused.out;
    EXPECT_EQ(sim::DriverControl::number(driver.ok("stats"), "open"), opened);
}

}  // namespace
}  // namespace kova
