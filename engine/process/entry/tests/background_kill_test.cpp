// Killing the background engine at random moments of its start and stop, many times:
// the next engine still comes up, takes the singleton, and finds its files whole.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "engine/driver/tests/driver_test_support.h"
#include "engine/process/manifest/latency_preference.h"
#include "engine/process/manifest/preferred_output.h"
#include "tests/support/installed_engine.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

using test::Child;
using test::runChild;

constexpr const char* kSpeakers = "{0.0.0.00000000}.{kill-speakers}";

// Every line but a cut last one starts with its "hh:mm:ss.mmm " stamp.
bool logLinesWhole(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    std::size_t consumed = 0;
    while (std::getline(lines, line)) {
        // The added 1 stands for the newline. On an unfinished last line it overshoots: "ab" has
        // size 2 but counts 3, so the test below is >= and not ==.
        consumed += line.size() + 1;
        const bool last = consumed >= text.size();
        if (last && text.back() != '\n') break;
        // The stamp takes 13 characters, the final space at index 12 included; the size is tested
        // first so the indexing stays in range.
        if (line.size() < 13 || line[2] != ':' || line[5] != ':' || line[8] != '.' || line[12] != ' ') return false;
    }
    return true;
}

class BackgroundKill : public test::SimWorldTest {};

// Twelve engines are killed, then a thirteenth must start and stop with exit code 0, and both
// preferences must load as saved before the first round.
TEST_F(BackgroundKill, KilledAtRandomMomentsItAlwaysComesBackWithItsFilesWhole) {
    ASSERT_TRUE(test::addDefaultSpeakers(world, kSpeakers));
    test::DriverProcess driver(world, {});
    ASSERT_TRUE(driver.ready());
    const std::string engine = test::installEngine(world, test::productEngine());
    ASSERT_TRUE(saveLatencyPreference({40, false}));
    ASSERT_TRUE(savePreferredOutput(u"{0.0.0.00000000}.{kill-speakers}", u"Speakers"));
    const std::string log = world.kovaDataDir() + "/engine.log";

    std::mt19937 random(20261217);  // fixed: a failure replays
    for (int round = 0; round < 12; ++round) {
        Child child(world, engine, {"--background"});
        // Even rounds kill 0 to 599 ms after launch; odd rounds wait for a running engine, ask it
        // to stop and kill it 0 to 119 ms after that request returns.
        if (round % 2 == 0) {
            // Somewhere in the start: before, during or after the singleton, log, driver wait and mapping.
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 600));
        } else {
            // The pid ties the wait to this round's child, because the log can still hold lines of
            // earlier rounds.
            ASSERT_TRUE(test::waitForFileText(log, "(pid " + std::to_string(child.pid()) + ", session", 30000));
            ASSERT_TRUE(test::waitForFileText(log, "Engine running.", 30000)) << test::readFile(log);
            runChild(world, engine, {"--stop"});
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 120));
        }
        // The child may already have ended by itself in a stop round; the kill then has nothing
        // left to interrupt.
        child.kill(SIGKILL);
        child.wait(10000);
        EXPECT_TRUE(logLinesWhole(test::readFile(log))) << "round " << round;
        EXPECT_TRUE(logLinesWhole(test::readFile(log + ".old"))) << "round " << round;
    }

    Child last(world, engine, {"--background"});
    ASSERT_TRUE(test::waitForFileText(log, "(pid " + std::to_string(last.pid()) + ", session", 30000));
    ASSERT_TRUE(test::waitForFileText(log, "Engine running.", 30000)) << test::readFile(log);
    EXPECT_EQ(runChild(world, engine, {"--stop"}).exitCode, 0u);
    auto result = last.wait(30000);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0u);
    // With the last engine gone, the driver must count no mapped views, including any from the
    // killed ones.
    EXPECT_EQ(sim::DriverControl::number(driver.ok("stats"), "views"), 0);

    const LatencyPreference latency = loadLatencyPreference();
    EXPECT_EQ(latency.targetMs, 40u);
    EXPECT_FALSE(latency.adaptive);
    const PreferredOutputLoad output = loadPreferredOutput();
    EXPECT_EQ(output.state, PreferredOutputState::Loaded);
    EXPECT_EQ(output.output.deviceId, u"{0.0.0.00000000}.{kill-speakers}");
}

}  // namespace
}  // namespace kova
