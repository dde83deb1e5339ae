// Every program a reader runs in a world says at once, naming KOVA_SIM_ROOT, when the variable
// names no world, and ends non-zero; each says its usage on standard output when asked.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"

namespace {

namespace test = kova::test;

// The programs as they are built, with the arguments a reader would give them.
struct Program {
    // Joined to the build tree directory with a slash, so an entry starts without one. The same
    // program may appear twice with different arguments, as cable_tool does for play and record.
    std::string path;  // below the build tree
    std::vector<std::string> args;
};

// Built on the first call and handed out by reference afterwards. An entry added here is run under
// every setting of the first test: 19 entries and 4 settings make 76 child runs.
const std::vector<Program>& programs() {
    static const std::vector<Program> list = {
        {"bin/sim/cable_tool", {"play", "0", "--tone", "440", "--seconds", "1"}},
        {"bin/sim/cable_tool", {"record", "0", "--out", "take.wav", "--seconds", "1"}},
        {"bin/sim/cable_driver", {}},
        {"bin/sim/pipe_client", {"\\\\.\\pipe\\KovaAudioEngine", "--request", "{\"cmd\":\"getStatus\"}"}},
        {"bin/sim/audio_service", {"list"}},
        {"bin/sim/pnp_tool", {"seed", "installed"}},
        {"bin/sim/midi_tool", {"plug", "Sim Keys"}},
        {"bin/sim/installer", {"install"}},
        {"bin/sim/update_service", {}},
        {"bin/sim/steam_tool", {"log"}},
        {"bin/sim/task_runner", {"run", "x"}},
        {"bin/sim/sim_app", {}},
        {"bin/sim/world", {"reboot"}},
        {"bin/dev/kova_engine", {"--console"}},
        {"bin/product/kova_engine", {"--background"}},
        {"bin/app/KOVA.exe", {}},
        {"bin/dev/kova_updater", {"recover", "C:\\Program Files\\KOVA"}},
        {"bin/kova_devnode", {"audit-catalog"}},
        {"bin/kova_steam_setup", {"install", "D:\\Games\\KOVA", "20260205"}},
    };
    return list;
}

// One way for the variable to name no world. The value goes to the child, while the other two
// fields serve the failure label and the check of the message.
struct Setting {
    const char* what;
    std::string value;  // "\x01unset" removes the variable
    const char* said;   // what the line says besides the variable's name
};

// Runs each program under each setting and holds them all to one contract: exit code 2, a
// complaint on standard error, nothing on standard output. The checks are EXPECTs, so one failing
// pair does not hide the rest.
TEST(WorldVariable, EveryProgramSaysAtOnceWhenItNamesNoWorld) {
    test::SimWorld world;
    const std::string notAWorld = world.root() + "/not-a-world";
    // The folder has to exist and start empty: that separates this case from the missing folder,
    // and the emptiness check at the end relies on it.
    std::filesystem::create_directories(notAWorld);
    const Setting settings[] = {
        {"unset", "\x01unset", "is not set"},
        {"relative", "world", "is not an absolute path"},
        {"a folder that is no world", notAWorld, "is not a stand-in world"},
        {"a folder that does not exist", world.root() + "/gone", "is not a stand-in world"},
    };
    for (const Program& program : programs()) {
        for (const Setting& setting : settings) {
            test::ChildOptions options;
            options.env["KOVA_SIM_ROOT"] = setting.value;
            // Waiting on the world's objects would take seconds; the check answers before main.
            options.timeoutMs = 5000;
            // The message must be on standard error and standard output must stay empty, which can
            // only be told with the two kept apart.
            options.separateStreams = true;
            const test::ChildResult result =
                test::runChild(world, test::buildTreeDir() + "/" + program.path, program.args, options);
            const std::string label = program.path + " with KOVA_SIM_ROOT " + setting.what;
            EXPECT_TRUE(result.exited) << label;
            EXPECT_EQ(result.exitCode, 2u) << label;
            EXPECT_NE(result.stderrText.find("KOVA_SIM_ROOT"), std::string::npos) << label << ": " << result.stderrText;
            EXPECT_NE(result.stderrText.find(setting.said), std::string::npos) << label << ": " << result.stderrText;
            EXPECT_TRUE(result.stdoutText.empty()) << label << ": " << result.stdoutText;
        }
    }
    // Nothing was laid out where the variable pointed.
    EXPECT_TRUE(std::filesystem::is_empty(notAWorld));
    // The test itself never creates this folder, so finding it would mean that a program had made
    // it.
    EXPECT_FALSE(std::filesystem::exists(world.root() + "/gone"));
}

// The init command is the exception to the first test: a folder that does not exist yet is
// accepted here, while "world reboot" on a missing one must end with 2. A relative path is still
// refused.
TEST(WorldVariable, LayingAWorldOutNeedsOnlyAnAbsoluteFolder) {
    test::SimWorld world;
    const std::string fresh = world.root() + "/fresh";
    test::ChildOptions options;
    options.env["KOVA_SIM_ROOT"] = fresh;
    options.separateStreams = true;
    const test::ChildResult made = test::runChild(world, test::simTool("world"), {"init"}, options);
    EXPECT_EQ(made.exitCode, 0u) << made.out;
    EXPECT_TRUE(std::filesystem::is_directory(fresh + "/drives/c/Windows"));
    // The same options are used again with only the value changed, so the streams stay separate
    // for the check of the message below.
    options.env["KOVA_SIM_ROOT"] = "fresh";
    const test::ChildResult relative = test::runChild(world, test::simTool("world"), {"init"}, options);
    EXPECT_EQ(relative.exitCode, 2u);
    // Name, value and reason are matched as one string, so the message has to quote the value it
    // was given. The first test looks for name and reason separately.
    EXPECT_NE(relative.stderrText.find("KOVA_SIM_ROOT=fresh is not an absolute path"), std::string::npos)
        << relative.stderrText;
}

// A request for help has to be answered ahead of the world check: with the variable unset the exit
// code is 0 here, not 2.
TEST(WorldVariable, ToolsSayTheirUsageOnStandardOutputWithoutAWorld) {
    test::SimWorld world;
    const char* tools[] = {"cable_tool", "pipe_client", "audio_service", "pnp_tool", "midi_tool",
                           "installer",  "steam_tool",  "task_runner",   "world"};
    for (const char* tool : tools) {
        test::ChildOptions options;
        options.env["KOVA_SIM_ROOT"] = "\x01unset";
        options.separateStreams = true;
        const test::ChildResult result = test::runChild(world, test::simTool(tool), {"--help"}, options);
        EXPECT_EQ(result.exitCode, 0u) << tool;
        // Searching backwards from position 0 can match only at the very start, so this yields 0
        // for a prefix and npos otherwise. For cable_tool the output must begin with "usage:
        // cable_tool".
        EXPECT_EQ(result.stdoutText.rfind(std::string("usage: ") + tool, 0), 0u) << tool << ": " << result.stdoutText;
        EXPECT_TRUE(result.stderrText.empty()) << tool << ": " << result.stderrText;
    }
}

// Unlike the tools above, this program ends with 1 after printing its usage. The variable is not
// overridden here.
TEST(WorldVariable, TheUpdateHelperSaysItsUsageOnTheConsoleAndKeepsItsExitCode) {
    test::SimWorld world;
    test::ChildOptions options;
    options.separateStreams = true;
    const test::ChildResult result = test::runChild(world, test::buildTreeDir() + "/bin/dev/kova_updater", {"--help"}, options);
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(result.stdoutText.rfind("usage: kova_updater.exe apply <path-to-plan.json> | recover <install-directory>", 0), 0u)
        << result.stdoutText;
}

}  // namespace
