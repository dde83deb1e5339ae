// kova_steam_setup built with the flows standing in as recorders, in a world: its command line,
// usage, exit codes and LastError, elevated and not.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kova/platform/registry/registry.h"
#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"

namespace kova::steam_setup {
namespace {

namespace fs = std::filesystem;
namespace p = kova::platform;
using kova::test::ChildResult;

const std::string kUsage =
    "Usage:\n"
    "  kova_steam_setup.exe install <INSTALLDIR> <driverBuild>\n"
    "  kova_steam_setup.exe uninstall\n";

class SetupProgram : public kova::test::SimWorldTest {
protected:
    ChildResult run(const std::vector<std::string>& args, const char* token) {
        kova::test::ChildOptions options;
        // A null token leaves KOVA_SIM_TOKEN out of the child's options, which is the plain, not
        // elevated case.
        if (token) options.env["KOVA_SIM_TOKEN"] = token;
        options.separateStreams = true;
        return kova::test::runChild(world, kova::test::buildTreeDir() + "/bin/test/dispatch/kova_steam_setup", args, options);
    }
    std::string seamCalls() const {
        const std::string path = world.hostPath("C:\\Windows\\Temp\\kova-steam-setup-seam-calls.txt");
        // A missing file reads as empty, so a row that must reach no flow simply expects "".
        return fs::exists(path) ? kova::test::readFile(path) : std::string();
    }
    // The LastError text, or "(none)".
    std::string lastError() const {
        p::HKEY key = nullptr;
        if (p::RegOpenKeyExW(p::HKEY_LOCAL_MACHINE, u"SOFTWARE\\KOVA\\Steam", 0, p::KEY_WOW64_64KEY | p::KEY_QUERY_VALUE,
                             &key) != 0)
            return "(none)";
        char16_t buffer[64] = {};
        // Two of the 128 zeroed bytes are held back, so the loop below finds a terminator even if
        // the stored value has none. A value over 126 bytes fails the query and reads as "(none)".
        p::DWORD bytes = sizeof buffer - 2;
        p::DWORD type = 0;
        const bool read = p::RegQueryValueExW(key, u"LastError", nullptr, &type, reinterpret_cast<p::BYTE*>(buffer),
                                              &bytes) == 0;
        p::RegCloseKey(key);
        if (!read) return "(none)";
        std::string text;
        for (const char16_t* c = buffer; *c; ++c) text += static_cast<char>(*c);
        return text;
    }
};

struct LineCase {
    std::vector<std::string> args;
    const char* token;
    unsigned exitCode;
    bool usage;
    std::string lastError;
    std::string seam;
};

TEST_F(SetupProgram, CommandLinesReachTheirFlowsOrTheUsage) {
    // Exit 21 goes with the usage and no recorded call, exit 27 with a flow that was reached.
    // "INSTALL" with "a" and "b" shows that the verb's letter case is ignored and that the
    // arguments reach the flow unchanged, as "install|a|b".
    const std::vector<LineCase> cases = {
        {{"install", "D:\\Games\\KOVA"}, "elevated", 21, true, "invalid_arguments", ""},
        {{"install", "D:\\Games\\KOVA"}, nullptr, 21, true, "(none)", ""},
        {{"uninstall", "now"}, "elevated", 21, true, "invalid_arguments", ""},
        {{"install", "a", "b", "c"}, "elevated", 21, true, "invalid_arguments", ""},
        {{}, "elevated", 21, true, "invalid_arguments", ""},
        {{"repair"}, "elevated,no-admins", 21, true, "(none)", ""},
        {{"INSTALL", "a", "b"}, "elevated", 27, false, "internal_error", "install|a|b\n"},
        {{"Uninstall"}, "elevated", 27, false, "internal_error", "uninstall\n"},
        {{"install", "D:\\Games\\Store\\common\\Kova", "20260205"}, "elevated", 27, false, "internal_error",
         "install|D:\\Games\\Store\\common\\Kova|20260205\n"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const LineCase& c = cases[i];
        std::string line;
        for (const std::string& arg : c.args) line += arg + " ";
        SCOPED_TRACE(line + "/ " + (c.token ? c.token : "plain"));
        // The rows share one world: without this, the first row's "invalid_arguments" would still
        // be there when the second expects "(none)".
        p::registry_host::deleteKey(p::registry_host::View::Machine64, u"SOFTWARE\\KOVA\\Steam");
        fs::remove(world.hostPath("C:\\Windows\\Temp\\kova-steam-setup-seam-calls.txt"));
        const ChildResult result = run(c.args, c.token);
        ASSERT_TRUE(result.started);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.stdoutText, "");
        if (c.usage) {
            // Only the start is compared, because the exit line follows the usage.
            EXPECT_EQ(result.stderrText.substr(0, kUsage.size()), kUsage);
        } else {
            EXPECT_EQ(result.stderrText.find("Usage:"), std::string::npos);
        }
        EXPECT_EQ(lastError(), c.lastError);
        EXPECT_EQ(seamCalls(), c.seam);
    }
}

TEST_F(SetupProgram, ConsoleLinesNameTheProgramAndTheExit) {
    const ChildResult elevated = run({"install", "D:\\x"}, "elevated");
    EXPECT_EQ(elevated.stderrText, kUsage + "kova_steam_setup: exit 21 (invalid_arguments)\n");
    const ChildResult flow = run({"uninstall"}, "elevated");
    EXPECT_EQ(flow.stderrText, "kova_steam_setup: exit 27 (internal_error)\n");
    // Not elevated, a flow's record cannot be written, and says so.
    const ChildResult plain = run({"uninstall"}, nullptr);
    // Failing to record the error adds a line but leaves the exit code at 27.
    EXPECT_EQ(plain.stderrText,
              "kova_steam_setup: could not record LastError=internal_error\n"
              "kova_steam_setup: exit 27 (internal_error)\n");
}

}  // namespace
}  // namespace kova::steam_setup
