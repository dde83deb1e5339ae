// The standard user's probe: the installed engine's --driver-probe started with the signed-in
// user's shell token, against the stand-in driver of the world's device node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/driver_package.h"
#include "updater/driver/devnode_runs.h"
#include "updater/driver/tests/replacement/driver_fixture.h"

namespace kova::updater::driver_test {
namespace {

class DriverProbeTest : public DriverWorldTest {
public:
    // One row's probe hangs until its limit.
    std::string timeScale() const override { return "40"; }
};

// Two refusals that come before a probe can start, with different results: a missing engine gives
// 1, while an installed engine without a signed-in user gives 2, which the log words as a
// deferral.
TEST_F(DriverProbeTest, WithoutAnEngineOrASignedInUserThereIsNoProbe) {
    std::size_t from = messages().size();
    EXPECT_EQ(runStandardUserDriverProbe(kInstallW), 1);
    EXPECT_EQ(linesSince(from).back(), "driver probe refused a missing, untrusted or unpinnable installed engine");
    installProbeStandIn();
    from = messages().size();
    EXPECT_EQ(runStandardUserDriverProbe(kInstallW), 2);
    EXPECT_EQ(linesSince(from).back(), "driver probe deferred: no authenticated medium-integrity Windows Explorer token "
                                       "is available in an interactive session");
    EXPECT_TRUE(calls("--driver-probe").empty());
}

TEST_F(DriverProbeTest, TheProbesAnswerDecides) {
    installProbeStandIn();
    signIn();
    struct Row {
        const char* what;
        std::string scenario;
        std::string fault;
        int result;
        std::string line;
    };
    // The fault code 1314 is decimal and comes back in hexadecimal: 5*256 + 2*16 + 2 is 0x522. In
    // the last row the engine itself ends with 0, yet an exit code that cannot be read counts as
    // exit 1, so an unknown answer is not taken for a pass.
    const std::vector<Row> rows = {
        {"passes", "--driver-probe * exit 0", "", 0, "standard-user driver probe mapped and unmapped all ten cables"},
        {"refuses", "--driver-probe * exit 3", "", 1, "standard-user driver probe rejected activation (exit 3)"},
        {"hangs", "--driver-probe * hang", "", 1, "standard-user driver probe timed out; terminating it"},
        {"cannot start", "--driver-probe * exit 0", "CreateProcessWithTokenW 1314", 2,
         "driver probe deferred: standard-user process creation failed (0x00000522)"},
        {"exit code unreadable", "--driver-probe * exit 0", "GetExitCodeProcess 5", 1,
         "standard-user driver probe rejected activation (exit 1)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        test::setDevnodeScenario(world, row.scenario + "\n");
        setPolicy("process-fault", row.fault);
        const std::size_t from = messages().size();
        EXPECT_EQ(runStandardUserDriverProbe(kInstallW), row.result);
        setPolicy("process-fault", "");
        const auto lines = linesSince(from);
        ASSERT_FALSE(lines.empty());
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The updater's own session number follows and is left open.
        EXPECT_EQ(lines.front().rfind("driver probe selected standard-user session 1 (updater session ", 0), 0u)
            << lines.front();
        EXPECT_TRUE(has(lines, row.line)) << lines.back();
    }
    // The probe ran as the shell's account, in the engine's folder, with the probe's argument.
    const auto probes = calls("--driver-probe");
    ASSERT_FALSE(probes.empty());
    // The record is searched as raw JSON text, so each quote and backslash of the command line is
    // escaped once for JSON and again for C++.
    EXPECT_NE(probes.front().find("\"commandLine\":\"\\\"C:\\\\Program Files\\\\KOVA\\\\engine\\\\kova_engine.exe\\\" "
                                  "--driver-probe\""),
              std::string::npos)
        << probes.front();
}

TEST_F(DriverProbeTest, TheRealEngineMapsTheCablesOfTheBoundDriverAndABrokenDeviceFails) {
    installRealEngine();
    signIn("");
    ASSERT_EQ(installCurrentDriverPackage(kInstallW), 0);
    std::size_t from = messages().size();
    EXPECT_EQ(runStandardUserDriverProbe(kInstallW), 0);
    EXPECT_TRUE(has(linesSince(from), "standard-user driver probe mapped and unmapped all ten cables")) << linesSince(from).back();

    // A bind that leaves the device refusing its opens.
    test::setDevnodeScenario(world, "install * broken\n");
    // The install still returns 0 although the device refuses its opens; here it is the probe that
    // notices the broken device.
    ASSERT_EQ(installCurrentDriverPackage(kInstallW), 0);
    from = messages().size();
    EXPECT_EQ(runStandardUserDriverProbe(kInstallW), 1);
    EXPECT_TRUE(has(linesSince(from), "standard-user driver probe rejected activation (exit 1)")) << linesSince(from).back();
}

}  // namespace
}  // namespace kova::updater::driver_test
