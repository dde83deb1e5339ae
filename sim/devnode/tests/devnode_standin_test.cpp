/*
 * Checks the scenario rules directly, then runs the device-node helper as a child process in a
 * simulated world. Each fixture test starts from a seeded device and a driver package with a
 * different version, so the version read back tells whether an install took effect. As the helper
 * is a separate process, its results are read from exit codes, its output, the live device list,
 * its files in the world and the state file's security descriptor. Scenario rules are set before
 * the calls they steer.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "kova/platform/devices/device_world.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "sim/devnode/scenario.h"
#include "tests/support/driver_package.h"
#include "tests/support/sim_world.h"

namespace kova::sim::devnode {
namespace {

namespace p = kova::platform;

TEST(DevnodeScenarioTest, RulesPickActionsPerCommandAndCall) {
    const std::vector<Rule> rules = parseScenario(
        "# a comment\n"
        "install 2 exit 15\n"
        "install * exit 0 no-state\n"
        "verify 1 hang\n"
        "verify x exit 3\n"          // not a call number
        "remove 0 exit 3\n"          // calls count from 1
        "remove 1 exit\n"            // no code
        "remove 1 explode\n"         // no such action
        "resume-endpoints 1 exit 99 broken # trailing\n");
    // The two install rules, "verify 1" and "resume-endpoints 1" remain; the comment line, the bad
    // call numbers, the missing code and the unknown action yield no rule.
    ASSERT_EQ(rules.size(), 4u);
    struct Row {
        const char* command;
        unsigned call;
        std::optional<unsigned> exit;
        bool hang, noState, broken;
    };
    // Rules are chosen, not merged: install call 2 gets exit 15 without the no-state of the "*"
    // rule, while calls 1 and 3 get both of its actions. An absent exit code is nullopt, which
    // differs from exit 0.
    const std::vector<Row> rows = {
        {"install", 1, 0u, false, true, false},   {"install", 2, 15u, false, false, false},
        {"install", 3, 0u, false, true, false},   {"verify", 1, std::nullopt, true, false, false},
        {"verify", 2, std::nullopt, false, false, false}, {"remove", 1, std::nullopt, false, false, false},
        {"resume-endpoints", 1, 99u, false, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.command) + " " + std::to_string(row.call));
        const Actions a = actionsFor(rules, row.command, row.call);
        EXPECT_EQ(a.exitCode, row.exit);
        EXPECT_EQ(a.hang, row.hang);
        EXPECT_EQ(a.noState, row.noState);
        EXPECT_EQ(a.broken, row.broken);
    }
}

class DevnodeStandInTest : public kova::test::SimWorldTest {
protected:
    static constexpr const char* kDriver = "C:\\Program Files\\KOVA\\driver";
    static constexpr const char* kInf = "C:\\Program Files\\KOVA\\driver\\kova_audio.inf";
    static constexpr const char* kState = "C:\\Program Files\\KOVA\\.kova-driver-activation-state";

    void SetUp() override {
        // A fatal assertion in SetUp keeps the test body from running in a half-built world.
        ASSERT_TRUE(kova::test::seedInstalledDevice(world));
        ASSERT_TRUE(kova::test::makeDriverPackage(world, kDriver, "1.2.3.4", "01/15/2025"));
    }
    kova::test::ChildResult devnode(const std::vector<std::string>& args) {
        kova::test::ChildOptions options;
        options.env["KOVA_SIM_TOKEN"] = "elevated";
        return kova::test::runChild(world, world.hostPath(std::string(kDriver) + "\\kova_devnode.exe"), args, options);
    }
    // Reads the first device only. With no device, running becomes false and the package is empty,
    // so version comparisons fail without touching a missing element.
    p::pnp::BoundPackage livePackage(bool& running) {
        std::vector<p::pnp::DeviceNode> nodes;
        EXPECT_TRUE(p::pnp::readDevices(nodes));
        running = !nodes.empty() && nodes.front().driverPid > 0;
        return nodes.empty() ? p::pnp::BoundPackage{} : nodes.front().package;
    }
    nlohmann::json bound() {
        std::ifstream in(world.root() + "/devnode/bound.json");
        std::stringstream text;
        text << in.rdbuf();
        // With exceptions off, a missing or unparsable file gives a discarded value, for which
        // is_object() is false. Calling value() on it would throw, so that call needs a record to
        // exist.
        return nlohmann::json::parse(text.str(), nullptr, false);
    }
    // Gives owner and DACL as one string, or an empty one if the descriptor can't be read, which
    // no expected SDDL equals. The text is copied before its buffer and the descriptor are
    // released.
    std::string stateSddl() {
        p::PSECURITY_DESCRIPTOR descriptor = nullptr;
        const std::u16string path = p::widen(kState);
        if (p::GetNamedSecurityInfoW(path.c_str(), p::SE_FILE_OBJECT, p::OWNER_SECURITY_INFORMATION | p::DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, nullptr, nullptr, &descriptor) != 0) {
            return {};
        }
        char16_t* text = nullptr;
        p::ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, p::SDDL_REVISION_1, p::OWNER_SECURITY_INFORMATION | p::DACL_SECURITY_INFORMATION, &text, nullptr);
        const std::string sddl = text ? p::narrow(text) : std::string();
        p::LocalFree(text);
        p::LocalFree(descriptor);
        return sddl;
    }
};

TEST_F(DevnodeStandInTest, InstallBindsRestartsTheDriverWritesProtectedStateAndVerifyAgrees) {
    const kova::test::ChildResult installed = devnode({"install", kInf});
    EXPECT_EQ(installed.exitCode, 0u) << installed.out;
    EXPECT_NE(installed.out.find("kova_devnode: RESULT=OK"), std::string::npos);
    bool running = false;
    const p::pnp::BoundPackage live = livePackage(running);
    EXPECT_TRUE(running);
    EXPECT_EQ(live.driverVersion, u"1.2.3.4");
    EXPECT_EQ(live.driverDate, u"01/15/2025");
    EXPECT_EQ(bound().value("driverVersion", ""), "1.2.3.4");
    // The install above names no state file, so this expects the helper to fall back to kState by
    // itself.
    EXPECT_EQ(bound().value("statePath", ""), kState);
    // Administrators own the file, inheritance is blocked, and only SYSTEM and administrators have
    // an entry, each with full access.
    EXPECT_EQ(stateSddl(), "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");

    EXPECT_EQ(devnode({"verify", "1.2.3.4", "01/15/2025", kState}).exitCode, 0u);
    EXPECT_EQ(devnode({"verify", "1.2.3.4", "01/15/2025"}).exitCode, 0u);
    // Version and date are changed one at a time, so each mismatch must yield 18 on its own.
    EXPECT_EQ(devnode({"verify", "1.2.3.5", "01/15/2025", kState}).exitCode, 18u);
    EXPECT_EQ(devnode({"verify", "1.2.3.4", "01/16/2025", kState}).exitCode, 18u);
    const std::string calls = kova::test::devnodeCalls(world);
    EXPECT_NE(calls.find("\"command\":\"install\""), std::string::npos);
    // The verify calls above number four, the last of them a mismatch, so failed calls must be
    // recorded too.
    EXPECT_NE(calls.find("\"call\":4,\"command\":\"verify\""), std::string::npos) << calls;
}

TEST_F(DevnodeStandInTest, ScenarioCodesBindOrLeaveThePreviousPackage) {
    struct Row {
        unsigned code;
        bool binds;
    };
    for (const Row row : {Row{11, true}, Row{12, true}, Row{15, false}, Row{16, false}, Row{17, false}, Row{99, false}}) {
        SCOPED_TRACE(row.code);
        // The "*" rule applies whatever call number the loop has reached.
        kova::test::setDevnodeScenario(world, "install * exit " + std::to_string(row.code) + "\n");
        // Clears the record of an earlier row, which would otherwise make a non-binding code look
        // as if it had bound. Removing a file that isn't there is no error.
        std::filesystem::remove(world.root() + "/devnode/bound.json");
        const kova::test::ChildResult r = devnode({"install", kInf, kState, "--rollback"});
        EXPECT_EQ(r.exitCode, row.code);
        bool running = false;
        EXPECT_EQ(livePackage(running).driverVersion, row.binds ? u"1.2.3.4" : u"26.8.10.5");
        EXPECT_EQ(bound().is_object(), row.binds);
        if (row.binds) {
            EXPECT_TRUE(bound().value("rollback", false));
            ASSERT_TRUE(kova::test::seedInstalledDevice(world));
        }
    }
}

TEST_F(DevnodeStandInTest, ARestartPendingBindRunsOnlyAfterTheWorldRestarts) {
    kova::test::setDevnodeScenario(world, "install 1 exit 10\n");
    EXPECT_EQ(devnode({"install", kInf}).exitCode, 10u);
    bool running = false;
    EXPECT_EQ(livePackage(running).driverVersion, u"26.8.10.5");
    // Until the restart the old package is live, and verify answers 12 here rather than the 18 of
    // a mismatch.
    EXPECT_EQ(devnode({"verify", "1.2.3.4", "01/15/2025", kState}).exitCode, 12u);
    // The restart is a run of the world tool; it has to succeed before the checks below mean
    // anything, hence the fatal assertion.
    const kova::test::ChildResult reboot = kova::test::runChild(world, kova::test::simTool("world"), {"reboot"});
    ASSERT_EQ(reboot.exitCode, 0u) << reboot.out;
    EXPECT_EQ(devnode({"verify", "1.2.3.4", "01/15/2025", kState}).exitCode, 0u);
    EXPECT_EQ(livePackage(running).driverVersion, u"1.2.3.4");
    EXPECT_TRUE(running);
}

TEST_F(DevnodeStandInTest, NoStateAndRecordedCommands) {
    kova::test::setDevnodeScenario(world, "install 1 no-state\nremove 1 exit 17\n");
    EXPECT_EQ(devnode({"install", kInf}).exitCode, 0u);
    EXPECT_FALSE(std::filesystem::exists(world.hostPath(kState)));
    // The same arguments pass after a normal install, so the missing state file alone must make
    // verify fail, even with no state path given.
    EXPECT_EQ(devnode({"verify", "1.2.3.4", "01/15/2025"}).exitCode, 18u);
    EXPECT_EQ(devnode({"resume-endpoints"}).exitCode, 0u);
    // Three other commands have run by now, yet the "remove 1" rule must apply, because calls are
    // counted per command.
    const kova::test::ChildResult busy = devnode({"remove", kInf});
    EXPECT_EQ(busy.exitCode, 17u);
    EXPECT_NE(busy.out.find("RESULT=REMOVE_BUSY"), std::string::npos);
    // A busy remove must leave the binding record in place; the second remove has no rule and
    // clears it.
    EXPECT_TRUE(bound().is_object());
    EXPECT_EQ(devnode({"remove", kInf}).exitCode, 0u);
    EXPECT_FALSE(bound().is_object());
}

}  // namespace
}  // namespace kova::sim::devnode
