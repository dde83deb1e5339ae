/*
 * Checks console attachment and debug strings, mostly by running the probe program as a child in a
 * simulated world. The child's output and exit code show what it could write, while log files
 * under the world's root show what the layer recorded. A successful attach leaves the process id
 * in the attach log, and the refused ones leave that log empty. Debug strings go to a separate
 * log, with the writer's process id before each. The last test stands outside the fixture because
 * it needs the world's environment variable unset.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kova/platform/processes/session.h"
#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

using test::simTool;

class ConsoleTest : public test::SimWorldTest {
protected:
    // The tests compare this text whole, so a second attach, or a refused one that was logged,
    // would fail them.
    std::string attachLog() const { return test::readFile(world.root() + "/log/console-attach.log"); }
};

// A GUI program's output goes nowhere until it attaches to its parent's console.
TEST_F(ConsoleTest, GuiProgramWritesOnlyAfterAttaching) {
    test::Child child(world, simTool("platform_probe"), {"console"});
    test::ChildResult result = child.wait();
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.out.find("before attach"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("attached"), std::string::npos) << result.out;
    EXPECT_EQ(attachLog(), std::to_string(child.pid()) + "\n");
}

TEST_F(ConsoleTest, ParentWithoutConsoleGivesInvalidHandle) {
    // The exec replaces the shell with the probe, so the exit code and exit record are the probe's
    // own. The redirections take all three standard streams away from the parent's side, which
    // leaves no console to attach to.
    std::string command = "exec '" + simTool("platform_probe") + "' console </dev/null >/dev/null 2>&1";
    test::ChildResult result = test::runChild(world, "/bin/sh", {"-c", command});
    EXPECT_EQ(result.exitCode, ERROR_INVALID_HANDLE);
    EXPECT_TRUE(result.hadExitRecord);
    EXPECT_EQ(attachLog(), "");
}

TEST_F(ConsoleTest, AttachRefusals) {
    // The error differs by request: this process id is an invalid parameter, while asking for the
    // parent's console from a process that still has one is access denied.
    EXPECT_FALSE(AttachConsole(1234));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // This test program never gave up its console.
    EXPECT_FALSE(AttachConsole(ATTACH_PARENT_PROCESS));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(reopenConsoleStream("CONOUT$", "w", stdout), nullptr);
    EXPECT_EQ(attachLog(), "");
}

TEST_F(ConsoleTest, DebugStringsGoToTheDebugLog) {
    OutputDebugStringW(u"[KOVA] engine could not open ANY log file; running without diagnostics\n");
    // A line break inside the text becomes a space and the closing CR LF becomes one newline, so
    // each string takes one line in the log. U+00E9 is written as the UTF-8 bytes C3 A9.
    OutputDebugStringW(u"two\nlines \u00E9\r\n");
    std::string pid = std::to_string(::getpid());
    EXPECT_EQ(test::readFile(world.root() + "/log/debug.log"),
              pid + " [KOVA] engine could not open ANY log file; running without diagnostics\n" + pid +
                  " two lines \xC3\xA9\n");
    test::ChildResult other = test::runChild(world, simTool("platform_probe"), {"debug", "from a child"});
    // Searched instead of compared whole, because the log already holds this process's two lines
    // and the child's id isn't known here. The leading space is the one that follows the id.
    EXPECT_NE(test::readFile(world.root() + "/log/debug.log").find(" from a child\n"), std::string::npos);
}

TEST(ConsoleNoWorldTest, DebugStringWithoutWorldIsDropped) {
    const char* root = std::getenv("KOVA_SIM_ROOT");
    // Copied before the variable is removed, since the pointer from getenv may not survive that.
    std::string saved = root ? root : "";
    ::unsetenv("KOVA_SIM_ROOT");
    OutputDebugStringW(u"nowhere");
    OutputDebugStringW(nullptr);
    if (root) ::setenv("KOVA_SIM_ROOT", saved.c_str(), 1);
    // The calls return nothing, so reaching this point is the whole check, for a null string as
    // well.
    SUCCEED();
}

}  // namespace
}  // namespace kova::platform
