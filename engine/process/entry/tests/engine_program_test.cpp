// Drives the real kova_engine programs in a stand-in world.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/driver/tests/driver_test_support.h"
#include "kova/platform/processes/console_session.h"
#include "tests/support/installed_engine.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

using test::ChildOptions;
using test::runChild;

// The two engine programs differ in what they accept: the product one refuses --console and
// --route-test with exit code 2, while the development one carries them out.
enum class Flavour { Product, Development };

// One row of the launch table: the program, its options, and the exit code and text it has to end
// with.
struct LaunchCase {
    Flavour flavour;
    std::vector<std::string> args;
    unsigned exitCode;
    std::string expectedText;  // must appear in the output ("" = no output at all)
};

// Starts with a space because each row puts "ERROR: " and the name of the refused mode in front of
// it.
const std::string kRefusal = " is available only in an unprovisioned development build. Use the normal supervised "
                             "--background product path.\n";

// The world starts without speakers or a cable driver, so an engine launched in it fails to start
// unless the test adds them. Tests use that to reach the failure paths quickly.
class EngineProgram : public test::SimWorldTest {
protected:
    std::string program(Flavour f) const { return f == Flavour::Product ? test::productEngine() : test::devEngine(); }
    std::string logDir() const { return world.kovaDataDir(); }
    // A driver whose cables cannot be mapped: background mode gets past its driver wait
    // and fails to start the engine.
    std::unique_ptr<test::DriverProcess> unmappableDriver() {
        // The readiness check does not end the test, because a function that returns a value
        // cannot use a fatal assertion. The caller keeps the returned pointer for as long as its
        // engine runs need the driver.
        auto driver = std::make_unique<test::DriverProcess>(world, std::vector<std::string>{"fault code=0x226000 error=5"});
        EXPECT_TRUE(driver->ready()) << driver->output();
        return driver;
    }
};

// Runs each row as a process of its own in one shared world. No row leaves an engine behind, which
// is why the --stop rows find none running.
TEST_F(EngineProgram, LaunchModeTable) {
    // Background mode ends at once, silently, while nobody sits at the console.
    ASSERT_TRUE(platform::setActiveConsoleSession(0xFFFFFFFFu));
    // The rows fix which option wins. --stop beats --console and --background in either order but
    // yields to --driver-probe. Options match exactly and by case, so --Stop and --stop-now count
    // as legacy service mode. --plugin-probe-child counts only as the first argument: behind "x"
    // it is refused like an unknown option.
    const LaunchCase cases[] = {
        {Flavour::Product, {"--console"}, 2, "ERROR: --console" + kRefusal},
        {Flavour::Product, {}, 2, ""},  // not attached: a GUI program started without options prints nowhere
        {Flavour::Product, {"--route-test", "1", "2"}, 2, "ERROR: --route-test" + kRefusal},
        {Flavour::Product, {"--background", "--route-test"}, 2, "ERROR: --route-test" + kRefusal},
        {Flavour::Product, {"--Stop"}, 2, "ERROR: legacy service mode" + kRefusal},
        {Flavour::Product, {"--stop-now"}, 2, "ERROR: legacy service mode" + kRefusal},
        {Flavour::Product, {"--stop"}, 0, "KOVA engine is not running in this session.\n"},
        {Flavour::Product, {"--console", "--stop"}, 0, "KOVA engine is not running in this session.\n"},
        {Flavour::Product, {"--stop", "--background"}, 0, "KOVA engine is not running in this session.\n"},
        {Flavour::Product, {"--stop", "--driver-probe"}, 1, "[driver-probe]"},
        {Flavour::Product, {"x", "--plugin-probe-child", "a", "b", "c"}, 2, "ERROR: legacy service mode" + kRefusal},
        {Flavour::Product, {"--plugin-probe-child", "vst3", "C:/x.vst3"}, 0x5A7A1001u, ""},
        {Flavour::Development, {"--plugin-probe-child"}, 0x5A7A1001u, ""},
        {Flavour::Development, {"--console"}, 1, "ERROR: Failed to start engine.\n"},
        {Flavour::Development, {"--route-test", "12"}, 2, "usage: kova_engine.exe --route-test <pid> <cable>\n"},
        {Flavour::Development, {"--route-test", "abc", "3"}, 1,
         "[route-test] supported=1 applied=0\nACTIVATION OK: IAudioPolicyConfig opened on this Windows build.\n"
         "No KOVA render endpoint for cable 3"},
        {Flavour::Development, {"--stop", "--console"}, 0, "KOVA engine is not running in this session.\n"},
        {Flavour::Development, {"--background", "--console"}, 1, ""},
        {Flavour::Development, {"--unknown"}, 1, "Usage: kova_engine.exe [--background | --stop | --driver-probe | --console]\n"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        auto result = runChild(world, program(c.flavour), c.args);
        // Fatal, unlike the checks below: with no process started there is no result to judge, and
        // later rows would most likely fail the same way.
        ASSERT_TRUE(result.started);
        EXPECT_TRUE(result.hadExitRecord) << label;
        EXPECT_EQ(result.exitCode, c.exitCode) << label << "\n" << result.out;
        if (c.expectedText.empty()) {
            // A row with no expected text and exit code 1 leaves the output unchecked, as for
            // --background with --console. With any other exit code an empty text means that
            // nothing may be printed.
            if (c.exitCode != 1) {
                EXPECT_EQ(result.out, "") << label;
            }
        } else {
            // Looks for the text anywhere, since other lines can come first: console mode prints
            // its banner before it reports that the engine failed to start.
            EXPECT_NE(result.out.find(c.expectedText), std::string::npos) << label << "\n" << result.out;
        }
    }
}

// The child is given a format but no path. It has to end with its own exit code and print nothing,
// even though the arguments are wrong.
TEST_F(EngineProgram, ProbeChildWithWrongArgumentsNeverAttachesAConsole) {
    auto result = runChild(world, test::productEngine(), {"--plugin-probe-child", "clap"});
    EXPECT_EQ(result.exitCode, 0x5A7A1001u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(test::readFile(world.root() + "/log/console-attach.log"), "");
    // The counter-check: --stop does attach a console and leaves an entry in the same log, so the
    // empty log above really means that the child attached none.
    auto stop = runChild(world, test::productEngine(), {"--stop"});
    EXPECT_NE(test::readFile(world.root() + "/log/console-attach.log"), "");
}

// Exit code 1 is expected because the world has no driver. The stamp has the form 12:34:56.789 and
// a space, which puts colons at 2 and 5, the dot at 8 and the space at 12; the check looks at the
// start of the output.
TEST_F(EngineProgram, ConsoleModePrintsItsBannerAndStampedLines) {
    auto result = runChild(world, test::devEngine(), {"--console"});
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_NE(result.out.find("KOVA Audio Engine \xE2\x80\x94 console mode\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Press Ctrl+C to stop.\n\n"), std::string::npos);
    // Every line of the log starts with its stamp.
    EXPECT_TRUE(result.out.size() > 13 && result.out[2] == ':' && result.out[5] == ':' && result.out[8] == '.' &&
                result.out[12] == ' ')
        << result.out;
}

TEST_F(EngineProgram, DevelopmentBuildWithoutOptionsPrintsTheUsage) {
    auto result = runChild(world, test::devEngine(), {});
    EXPECT_EQ(result.exitCode, 1u);
    // Each line is looked for by itself, so a failure names the one that is absent; their order is
    // not checked.
    for (const char* line : {"KOVA Audio Engine\n",
                             "Usage: kova_engine.exe [--background | --stop | --driver-probe | --console]\n",
                             "  --background Run as the per-user background engine (shipping mode)\n",
                             "  --stop       Stop the running background engine in this session\n",
                             "  --driver-probe Verify standard-user access to all driver cables\n",
                             "  --console    Unprovisioned development builds only\n",
                             "  (no args)    Development Windows service (legacy/test rigs)\n"}) {
        EXPECT_NE(result.out.find(line), std::string::npos) << line;
    }
}

TEST_F(EngineProgram, StopSignalsTheEngineOfThisSessionOnly) {
    test::Child engine(world, test::simTool("stop_event_waiter"), {"Local\\KovaAudioEngineStop", "10000"});
    ASSERT_TRUE(engine.waitForOutput("ready", 5000)) << engine.output();

    ChildOptions otherSession;
    otherSession.env["KOVA_SIM_SESSION"] = "2";
    // The foreign session goes first, while the waiter is still waiting. After the real stop the
    // event would be gone and this check would pass for the wrong reason.
    auto other = runChild(world, test::productEngine(), {"--stop"}, otherSession);
    EXPECT_EQ(other.exitCode, 0u);
    EXPECT_NE(other.out.find("KOVA engine is not running in this session.\n"), std::string::npos);

    auto stop = runChild(world, test::productEngine(), {"--stop"});
    EXPECT_EQ(stop.exitCode, 0u);
    EXPECT_NE(stop.out.find("Stop signal sent.\n"), std::string::npos) << stop.out;
    auto waited = engine.wait(5000);
    EXPECT_EQ(waited.exitCode, 0u);
    // The text tells an end by the signal from an end by the waiter's own timeout.
    EXPECT_NE(waited.out.find("signalled"), std::string::npos);
}

// A killed process runs no cleanup of its own, but Windows drops a named event with its last
// handle, so a dead engine must not look like a running one.
TEST_F(EngineProgram, StopAfterTheEngineDiedFindsNothing) {
    test::Child engine(world, test::simTool("stop_event_waiter"), {"Local\\KovaAudioEngineStop", "10000"});
    ASSERT_TRUE(engine.waitForOutput("ready", 5000));
    engine.kill(SIGKILL);
    // Waits until the process is really gone; otherwise --stop could still find its event.
    engine.wait(5000);
    auto stop = runChild(world, test::productEngine(), {"--stop"});
    EXPECT_NE(stop.out.find("KOVA engine is not running in this session.\n"), std::string::npos) << stop.out;
}

TEST_F(EngineProgram, BackgroundClaimsTheLogAndKeepsThePreviousOne) {
    const std::string dir = logDir();
    auto driver = unmappableDriver();
    auto first = runChild(world, test::productEngine(), {"--background"});
    EXPECT_EQ(first.exitCode, 1u);  // the engine cannot start yet
    // Read before the second run, because that run replaces the file; the copy is what
    // engine.log.old is compared with.
    std::string log = test::readFile(dir + "/engine.log");
    EXPECT_NE(log.find("KOVA Audio Engine - background mode (pid "), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR: Failed to start engine.\n"), std::string::npos) << log;
    // The first run found no earlier log, so there was nothing to set aside.
    EXPECT_FALSE(test::fileExists(dir + "/engine.log.old"));

    auto second = runChild(world, test::productEngine(), {"--background"});
    // The earlier log has to survive whole, character for character, while the new run writes a
    // fresh one.
    EXPECT_EQ(test::readFile(dir + "/engine.log.old"), log);
    EXPECT_NE(test::readFile(dir + "/engine.log"), "");
}

TEST_F(EngineProgram, LogHeldWithoutSharingGoesToTheFallbackLog) {
    const std::string dir = logDir();
    // Written before the holder opens it, so that there is a previous log that could be lost.
    test::writeFile(dir + "/engine.log", "previous run\n");
    auto driver = unmappableDriver();
    ChildOptions keepStdin;
    // The holder's input stays open until the test closes it at the end, so the log is held during
    // the whole engine run.
    keepStdin.closeStdin = false;
    test::Child viewer(world, test::simTool("hold_file"),
                       {"C:\\Users\\user\\AppData\\Local\\KOVA\\engine.log", "r", "-", "-1"}, keepStdin);
    ASSERT_TRUE(viewer.waitForOutput("held", 5000)) << viewer.output();

    auto started = std::chrono::steady_clock::now();
    // Started as a Child because its process id is needed: it is part of the name of the fallback
    // log.
    test::Child engine(world, test::productEngine(), {"--background"});
    auto result = engine.wait(20000);
    auto elapsed = std::chrono::steady_clock::now() - started;
    // The engine must not give up on the log at the first refusal; the run has to last at least
    // 1.5 seconds, counted from before the launch.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1500));
    EXPECT_EQ(test::readFile(dir + "/engine.log"), "previous run\n");
    // For process id 1234 this is engine.1234.fallback.log, and the message inside has to name the
    // same file.
    std::string fallback = test::readFile(dir + "/engine." + std::to_string(engine.pid()) + ".fallback.log");
    EXPECT_NE(fallback.find("[log] engine.log could not be claimed (still open in another process); this run logs to "
                            "engine." + std::to_string(engine.pid()) +
                            ".fallback.log and the previous run's log is left intact\n"),
              std::string::npos)
        << fallback;
    // The held log must not have been set aside either, so no old copy may appear.
    EXPECT_FALSE(test::fileExists(dir + "/engine.log.old"));
    viewer.closeStdin();
}

TEST_F(EngineProgram, BackgroundWithoutLocalAppDataWritesNoFiles) {
    auto driver = unmappableDriver();
    ChildOptions options;
    options.env["LOCALAPPDATA"] = "\x01unset";
    const std::string local = world.hostPath("C:\\Users\\user\\AppData\\Local");
    // Listed after the driver is up, so whatever exists by then is not blamed on the engine.
    const std::vector<std::string> before = test::listDir(local);  // the profile's own folders
    auto result = runChild(world, test::productEngine(), {"--background"}, options);
    EXPECT_EQ(result.exitCode, 1u);
    // Compares the names in the Local folder itself: with no LOCALAPPDATA the engine must not fall
    // back to making its folder there.
    EXPECT_EQ(test::listDir(local), before);
}

}  // namespace
}  // namespace kova

namespace kova {
namespace {

// The README's run command: the development engine in a world with the stand-in cable
// driver and one output device runs until Enter.
TEST_F(EngineProgram, ConsoleModeRunsTheEngineInADefaultWorldUntilEnter) {
    const std::string speakers = "{0.0.0.00000000}.{run-speakers}";
    ASSERT_TRUE(test::addDefaultSpeakers(world, speakers));
    // Declared before the engine and so destroyed after it: the cables stay available until the
    // engine has ended.
    test::Child driver(world, test::simTool("cable_driver"), {});
    ASSERT_TRUE(driver.waitForOutput("ready", 10000)) << driver.output();

    ChildOptions keepStdin;
    keepStdin.closeStdin = false;
    // Installed where the real engine goes, as the run command does, so its probe children start.
    test::Child engine(world, test::installEngine(world, test::devEngine()), {"--console"}, keepStdin);
    ASSERT_TRUE(engine.waitForOutput("Engine running. Press Enter to stop...\n", 20000)) << engine.output();
    // The count shows that the engine mapped the driver's full set of cables, not merely that it
    // started.
    EXPECT_NE(engine.output().find("10 driver cable(s) mapped"), std::string::npos) << engine.output();
    engine.writeStdin("\n");
    auto result = engine.wait(20000);
    // Exit code 0 and the closing line show an orderly stop by Enter, in contrast to the 1 of a
    // failed start.
    EXPECT_EQ(result.exitCode, 0u) << result.out;
    EXPECT_NE(result.out.find("Engine stopped.\n"), std::string::npos) << result.out;
    // A run that stopped in order must not leave a fault report in the data folder.
    EXPECT_FALSE(test::fileExists(logDir() + "/engine-fault.json"));
}

}  // namespace
}  // namespace kova
