// Every tool of the stand-in world asked for "--help" (and "-h") prints its usage on standard
// output and ends with 0 at once, without a world or a display and without starting what it
// stands in for (a server, a client, a window).
#include <gtest/gtest.h>

#include <string>

#include "tests/support/bounded_command.h"
#include "tests/support/build_paths.h"

namespace {

// The tools a person runs in a world, and the stand-ins that tests start by name. Left out:
// the stand-ins that copy another program's command line exactly (pnputil, devnode_standin,
// app_stub, exit_with, user_setup_stub), whose answer to an unknown argument is that
// program's.
const char* const kTools[] = {
    "world",        "cable_tool",     "audio_service", "pipe_client",   "midi_tool",   "sim_app",
    "cable_driver", "update_service", "steam_client",  "steam_tool",    "pnp_tool",    "installer",
    "task_runner",  "desktop_shot",   "bare_page",     "fake_engine",   "x_owner_window", "x_grab_key",
    "job_holder",   "streamdeck_token", "fs_probe",    "hold_file",     "stop_event_waiter",
};

class ToolHelp : public ::testing::TestWithParam<const char*> {};

TEST_P(ToolHelp, PrintsItsUsageAndEndsAtOnce) {
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        // No world, no display, and standard input left open: a tool that served or waited
        // instead would be ended by the bound.
        const std::string command = "exec env -u KOVA_SIM_ROOT -u DISPLAY -u WAYLAND_DISPLAY " +
                                    kova::test::buildTreeDir() + "/bin/sim/" + GetParam() + " " + flag +
                                    " 2>/dev/null </dev/zero";
        const kova::test::BoundedRun run = kova::test::runBounded(command, 5);
        ASSERT_TRUE(run.ok()) << kova::test::describe(run, command, 5);
        EXPECT_EQ(run.output.rfind(std::string("usage: ") + GetParam(), 0), 0u) << run.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolHelp, ::testing::ValuesIn(kTools),
                         [](const ::testing::TestParamInfo<const char*>& tool) { return std::string(tool.param); });

}  // namespace
