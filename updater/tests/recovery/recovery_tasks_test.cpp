// Arming and clearing recoveries in stand-in worlds: the helper is the recovery probe, signed by
// the release signer and installed as an installation's kova_updater.exe; the world's task
// service and its reboot and logon run what was armed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "kova/platform/registry/registry.h"
#include "kova/platform/text.h"
#include "tests/support/build_paths.h"
#include "tests/support/eventually.h"
#include "tests/support/sim_world.h"
#include "updater/recovery/recovery_tasks.h"
#include "updater/tests/signature/signature_support.h"

namespace kova::updater {
namespace {

namespace fs = std::filesystem;
namespace p = kova::platform;
using json = nlohmann::json;

const std::string kInstall = "C:\\Program Files\\KOVA";
const std::string kOther = "C:\\Program Files\\KOVA2";
const std::string kHash = "38BD5292CF49B52E";       // of kInstall
const std::string kOtherHash = "192D2DE4F89DD57C";  // of kOther
const std::string kRunOnce = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

std::string copyFolder(const std::string& word, const std::string& hash) {
    return "C:\\Program Files\\.kova-update-recovery-" + word + "-" + hash;
}

class Recovery : public ::testing::Test {
protected:
    test::SimWorld world;

    void SetUp() override {
        fs::create_directories(world.root() + "/trust");
        fs::copy_file(signature_test::pkiDir() + "/signing-roots.pem", world.root() + "/trust/roots.pem");
        fs::create_directories(world.root() + "/policy");
        fs::create_directories(world.root() + "/log");
        fs::create_directories(world.hostPath("C:\\Users\\user\\AppData\\Local\\KOVA"));
        test::writeFile(world.root() + "/policy/time-scale", "100\n");
        install(kInstall);
    }
    // The signed probe as `folder`'s kova_updater.exe (signed once per world, outside its drives).
    void install(const std::string& folder) {
        const std::string host = world.hostPath(folder + "\\kova_updater.exe");
        fs::create_directories(fs::path(host).parent_path());
        const std::string pristine = world.root() + "/signed-helper";
        if (!test::fileExists(pristine)) {
            const std::string key = signature_test::pkiDir() + "/signing/release";
            int status = -1;
            signature_test::run(test::sourceTreeDir() + "/sim/pki/sign_elf.sh " + test::buildTreeDir() +
                                    "/bin/test/recovery_probe '" + pristine + "' " + key + ".pem " + key + ".key",
                                &status);
            ASSERT_EQ(status, 0);
        }
        fs::copy_file(pristine, host, fs::copy_options::overwrite_existing);
        fs::permissions(host, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    // The probe installed in `folder`, run elevated (as the helper always runs).
    test::ChildResult probe(const std::vector<std::string>& args, const std::string& folder = kInstall,
                            const std::string& fault = "") const {
        test::ChildOptions options;
        options.env["KOVA_SIM_TOKEN"] = "elevated";
        if (!fault.empty()) options.env["KOVA_PROBE_FAULT"] = fault;
        return test::runChild(world, world.hostPath(folder + "\\kova_updater.exe"), args, options);
    }
    std::string log() const {
        const std::string path = world.hostPath("C:\\Users\\user\\AppData\\Local\\KOVA\\updater.log");
        return test::fileExists(path) ? test::readFile(path) : std::string();
    }
    json task(const std::string& name) const {
        const std::string path = world.root() + "/tasks/" + name + ".json";
        return test::fileExists(path) ? json::parse(test::readFile(path)) : json();
    }
    bool hasTask(const std::string& name) const { return test::fileExists(world.root() + "/tasks/" + name + ".json"); }
    // The machine's RunOnce values, name → data.
    std::vector<std::pair<std::string, std::string>> runOnce() const {
        std::vector<std::pair<std::string, std::string>> out;
        p::HKEY key = nullptr;
        if (p::RegOpenKeyExW(p::HKEY_LOCAL_MACHINE, p::widen(kRunOnce).c_str(), 0, p::KEY_QUERY_VALUE | p::KEY_WOW64_64KEY, &key) != 0)
            return out;
        for (p::DWORD i = 0;; ++i) {
            char16_t name[300] = {};
            char16_t data[1100] = {};
            p::DWORD units = 300, bytes = sizeof data - 2, type = 0;
            if (p::RegEnumValueW(key, i, name, &units, nullptr, &type, reinterpret_cast<p::BYTE*>(data), &bytes) != 0) break;
            out.emplace_back(p::narrow(name), p::narrow(data));
        }
        p::RegCloseKey(key);
        return out;
    }
    void addRunOnce(const std::string& name, const std::string& data) const {
        ASSERT_TRUE(p::registry_host::setString(p::registry_host::View::Machine64, p::widen(kRunOnce), p::widen(name), p::widen(data)));
    }
    std::vector<std::string> runs() const {
        std::vector<std::string> out;
        std::istringstream in(test::fileExists(world.root() + "/log/recovery-runs.log") ? test::readFile(world.root() + "/log/recovery-runs.log") : "");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::string pending() const {
        return test::fileExists(world.root() + "/pending-renames") ? test::readFile(world.root() + "/pending-renames") : "";
    }
    bool present(const std::string& windows) const { return fs::exists(fs::symlink_status(world.hostPath(windows))); }
    static std::size_t occurrences(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
};

TEST_F(Recovery, EachKindIsArmedWithTheTableDefinitionAndItsRunOnceValue) {
    struct Case {
        std::vector<std::string> arm;
        std::string taskWord, folderWord, runOnceBase, arguments;
    };
    const std::string q = "\"" + kInstall + "\"";
    const Case cases[] = {
        {{"arm", "ota", kInstall}, "OTA", "ota", "!KOVA Update Recovery", "recover " + q + " --relocated --relocation-dir "},
        {{"arm", "installer", kInstall}, "Installer Driver", "installer", "!KOVA Installer Driver Recovery",
         "recover-installer " + q + " --installer-relocated --relocation-dir "},
        {{"arm", "marker", kInstall}, "Marker Release", "marker", "!KOVA Installer Marker Release",
         "resume " + q + " --cleanup-relocation "},
        {{"arm", "verify", kInstall, "10.0.1.7", "05/14/2026"}, "Driver Verify", "verify", "!KOVA Installer Driver Verify",
         "verify-driver-resume " + q + " \"10.0.1.7\" \"05/14/2026\" --cleanup-relocation "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.taskWord);
        const test::ChildResult r = probe(c.arm);
        ASSERT_EQ(r.out, "ok\n") << log();
        const std::string name = "KOVA " + c.taskWord + " Recovery " + kHash;
        const std::string folder = copyFolder(c.folderWord, kHash);
        const std::string program = folder + "\\kova_updater.exe";
        const std::string arguments = c.arguments + "\"" + folder + "\"";
        const json t = task(name);
        ASSERT_TRUE(t.is_object()) << name;
        const json& d = t["definition"];
        EXPECT_EQ(d["registrationInfo"], (json{{"author", "KOVA Setup"},
                                               {"description", "Protected KOVA update recovery authority. KOVA removes this task "
                                                               "when recovery reaches a terminal state."}}));
        EXPECT_EQ(d["principal"], (json{{"userId", "SYSTEM"}, {"logonType", 5}, {"runLevel", 1}}));
        EXPECT_EQ(d["settings"], (json{{"multipleInstances", 2},
                                       {"startWhenAvailable", true},
                                       {"hidden", true},
                                       {"enabled", true},
                                       {"disallowStartIfOnBatteries", false},
                                       {"stopIfGoingOnBatteries", false},
                                       {"executionTimeLimit", "PT15M"},
                                       {"restartInterval", "PT1M"},
                                       {"restartCount", 3}}));
        EXPECT_EQ(d["triggers"], (json::array({{{"type", "boot"}, {"id", "KOVA recovery at boot"}, {"enabled", true}, {"delay", "PT30S"}},
                                               {{"type", "logon"},
                                                {"id", "KOVA recovery at logon"},
                                                {"enabled", true},
                                                {"delay", "PT30S"},
                                                {"userId", ""}}})));
        EXPECT_EQ(d["actions"], (json::array({{{"type", "exec"}, {"path", program}, {"arguments", arguments}, {"workingDirectory", folder}}})));
        EXPECT_EQ(t["userId"], "SYSTEM");
        EXPECT_EQ(t["logonType"], 5);
        EXPECT_EQ(t["sddl"], "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
        const auto values = runOnce();
        const auto value = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == c.runOnceBase + " " + kHash; });
        ASSERT_NE(value, values.end());
        EXPECT_EQ(value->second, "\"" + program + "\" " + arguments);
        EXPECT_NE(log().find("registered protected SYSTEM recovery task \"" + name + "\""), std::string::npos);
    }
    // A version or date the driver files could not carry arms nothing.
    EXPECT_EQ(probe({"arm", "verify", kInstall, "10.0", "2026-05-14"}).out, "failed\n");
}

TEST_F(Recovery, ArmingFailuresAndWarnings) {
    struct Case {
        const char* fault;
        bool ok;
        std::string line;  // in the log
        bool taskLeft, copyLeft;
    };
    const std::string name = "KOVA OTA Recovery " + kHash;
    const Case cases[] = {
        {"delete-self", false, "", false, false},
        {"connect", false, "Task Scheduler root unavailable (0x80070005)", false, false},
        {"runonce-open", true, "WARNING: SYSTEM recovery task is armed, but its RunOnce fallback could not be opened (0x00000005)", true, true},
        {"runonce-write", true, "WARNING: SYSTEM recovery task is armed, but its RunOnce fallback could not be written (0x00000005)", true, true},
        {"registry-flush", false, "recovery registration could not be flushed to the registry (0x00000005)", true, true},
        {"volume-flush", false, "recovery registration could not be flushed to \\\\.\\C: (29)", true, true},
        // The folder made for a copy that could not be placed goes with it.
        {"copy-flush", false, "recovery copy could not be flushed to disk: \"" + copyFolder("ota", kHash) + "\\kova_updater.exe.tmp.", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        fs::remove_all(world.root() + "/tasks");
        fs::remove_all(world.hostPath(copyFolder("ota", kHash)));
        p::registry_host::deleteKey(p::registry_host::View::Machine64, p::widen(kRunOnce));
        install(kInstall);
        fs::remove(world.root() + "/policy/volume-flush");
        if (std::string(c.fault) == "volume-flush") test::writeFile(world.root() + "/policy/volume-flush", "29\n");
        const test::ChildResult r = probe({"arm", "ota", kInstall}, kInstall, c.fault);
        EXPECT_EQ(r.out, c.ok ? "ok\n" : "failed\n");
        if (!c.line.empty()) {
            EXPECT_NE(log().find(c.line), std::string::npos) << log();
        }
        EXPECT_EQ(hasTask(name), c.taskLeft);
        EXPECT_EQ(present(copyFolder("ota", kHash)), c.copyLeft);
        // A failed open writes neither name; a failed write loses only the value it wrote.
        if (std::string(c.fault) == "runonce-open") { EXPECT_TRUE(runOnce().empty()); }
        if (std::string(c.fault) == "runonce-write") { EXPECT_EQ(runOnce().size(), 1u); }
    }
}

TEST_F(Recovery, ClearingTouchesOnlyItsKindsAndItsInstallation) {
    install(kOther);
    for (const char* kind : {"ota", "installer", "marker"}) ASSERT_EQ(probe({"arm", kind, kInstall}).out, "ok\n") << kind;
    ASSERT_EQ(probe({"arm", "ota", kOther}, kOther).out, "ok\n");
    addRunOnce("!KOVA Driver Activation Verification", "\"C:\\x.exe\" check");
    // Ours by name, but for another installation folder: stays.
    addRunOnce("!KOVA Update Recovery 0000000000000000", "\"C:\\y.exe\" recover \"C:\\Program Files\\Elsewhere\"");
    addRunOnce("Unrelated", "\"C:\\z.exe\"");

    ASSERT_EQ(probe({"clear", kInstall, "1"}).out, "ok\n");
    EXPECT_FALSE(hasTask("KOVA OTA Recovery " + kHash));
    EXPECT_FALSE(present(copyFolder("ota", kHash)));
    EXPECT_TRUE(hasTask("KOVA Installer Driver Recovery " + kHash));
    EXPECT_TRUE(hasTask("KOVA Marker Release Recovery " + kHash));
    EXPECT_TRUE(hasTask("KOVA OTA Recovery " + kOtherHash));
    EXPECT_TRUE(present(copyFolder("ota", kOtherHash)));
    EXPECT_NE(log().find("cleared SYSTEM recovery task \"KOVA OTA Recovery " + kHash + "\""), std::string::npos);

    ASSERT_EQ(probe({"clear", kInstall + "\\", "30"}).out, "ok\n");
    EXPECT_FALSE(hasTask("KOVA Installer Driver Recovery " + kHash));
    EXPECT_FALSE(present(copyFolder("marker", kHash)));
    std::vector<std::string> names;
    for (const auto& [name, data] : runOnce()) names.push_back(name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"!KOVA Update Recovery 0000000000000000", "!KOVA Update Recovery " + kOtherHash,
                                               "!KOVA Update Recovery Next " + kOtherHash, "Unrelated"}));
    EXPECT_TRUE(hasTask("KOVA OTA Recovery " + kOtherHash));
}

TEST_F(Recovery, ATaskThatDoesNotRunFromASiblingCopyIsDeletedWithoutAFolder) {
    ASSERT_EQ(probe({"arm", "ota", kInstall}).out, "ok\n");
    const std::string name = "KOVA OTA Recovery " + kHash;
    const std::string path = world.root() + "/tasks/" + name + ".json";
    struct Case {
        const char* what;
        std::string workingDirectory, program;
    };
    const std::string ours = copyFolder("ota", kHash);
    const Case cases[] = {
        {"a folder that is not a sibling", "C:\\Program Files\\KOVA\\.kova-update-x", "C:\\Program Files\\KOVA\\.kova-update-x\\kova_updater.exe"},
        {"a sibling without the prefix", "C:\\Program Files\\Common Files", "C:\\Program Files\\Common Files\\kova_updater.exe"},
        {"another program", ours, ours + "\\other.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(probe({"arm", "ota", kInstall}).out, "ok\n");
        json t = json::parse(test::readFile(path));
        t["definition"]["actions"][0]["workingDirectory"] = c.workingDirectory;
        t["definition"]["actions"][0]["path"] = c.program;
        fs::create_directories(world.hostPath(c.workingDirectory));
        test::writeFile(path, t.dump());
        // Only the task's own route: the RunOnce value would name the copy on its own.
        p::registry_host::deleteKey(p::registry_host::View::Machine64, p::widen(kRunOnce));
        ASSERT_EQ(probe({"clear", kInstall, "1"}).out, "ok\n");
        EXPECT_FALSE(hasTask(name));
        EXPECT_TRUE(present(c.workingDirectory));
        EXPECT_TRUE(present(ours));
    }
}

TEST_F(Recovery, ARelocationFolderAtExitStaysForItsTaskOrGoesAtRestart) {
    ASSERT_EQ(probe({"arm", "ota", kInstall}).out, "ok\n");
    const std::string copy = copyFolder("ota", kHash);
    // Run from the recovery copy itself: it stays; clearing from there retires it at once, into
    // a staging folder queued for the restart, never under the recovery folder's name.
    EXPECT_EQ(probe({"cleanup", copy}, copy).out, "ok\n");
    EXPECT_NE(log().find("recovery authority \"" + copy + "\" stays armed for its task"), std::string::npos) << log();
    EXPECT_EQ(probe({"clear", kInstall, "1"}, copy).out, "ok\n");
    EXPECT_FALSE(present(copy));
    EXPECT_FALSE(hasTask("KOVA OTA Recovery " + kHash));
    const std::string queued = pending();
    // The folder alone may be: a restart never deletes a folder that holds a copy again.
    EXPECT_EQ(queued.find(copy + "\\"), std::string::npos) << queued;
    const std::size_t program = queued.find("\\kova_updater.exe\n");
    ASSERT_NE(program, std::string::npos) << queued;
    const std::size_t line = queued.rfind('\n', program) + 1;
    ASSERT_EQ(queued.compare(line, 37, "delete C:\\Program Files\\.kova-update-"), 0) << queued;
    const std::string parked = queued.substr(line + 7, program - line - 7);
    EXPECT_TRUE(present(parked + "\\kova_updater.exe"));
    EXPECT_NE(queued.find("delete " + parked + "\\kova_updater.exe\ndelete " + parked + "\n"), std::string::npos) << queued;
    fs::remove(world.root() + "/pending-renames");

    // A staging relocation folder: the program and the folder go at the next restart.
    const std::string staging = "C:\\Program Files\\.kova-update-42-00000000000000aa";
    install(staging);
    EXPECT_EQ(probe({"cleanup", staging}, staging).out, "ok\n");
    EXPECT_EQ(pending(), "delete " + staging + "\\kova_updater.exe\ndelete " + staging + "\n");
    // Another folder than the running program's is left alone.
    EXPECT_EQ(probe({"cleanup", copy}, staging).out, "ok\n");
    EXPECT_EQ(pending(), "delete " + staging + "\\kova_updater.exe\ndelete " + staging + "\n");
}

// The copy a run executes from, within one run: a clearing of its kind releases a recovery copy,
// which leaves its folder at the exit for a fresh staging folder queued for the restart; a
// relocation copy is queued by the clearing itself, once.
TEST_F(Recovery, TheRunningCopyGoesOnceItsClearingReleasedIt) {
    const std::string copy = copyFolder("ota", kHash);
    struct Case {
        const char* what;
        std::vector<std::string> steps;
        bool recoveryFolderStays;
        bool stays;  // "stays armed for its task"
    };
    const std::vector<Case> cases = {
        {"cleared, then the exit", {"clear:1", "cleanup:" + copy}, false, false},
        {"cleared and armed again", {"clear:1", "arm-ota", "cleanup:" + copy}, true, true},
        {"another kind cleared", {"clear:30", "cleanup:" + copy}, true, true},
        {"the exit alone", {"cleanup:" + copy}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(world.root() + "/pending-renames");
        ASSERT_EQ(probe({"arm", "ota", kInstall}).out, "ok\n");
        std::vector<std::string> args = {"steps", kInstall};
        args.insert(args.end(), c.steps.begin(), c.steps.end());
        const std::string staysLine = "recovery authority \"" + copy + "\" stays armed for its task";
        const std::size_t staysBefore = occurrences(log(), staysLine);
        EXPECT_EQ(probe(args, copy).out, "ok\n");
        EXPECT_EQ(present(copy), c.recoveryFolderStays);
        EXPECT_EQ(occurrences(log(), staysLine), staysBefore + (c.stays ? 1 : 0)) << log();
        // Whatever left the recovery folder is queued under a name of its own, never the folder's;
        // the folder alone may be, as a restart never deletes a folder that holds a copy again.
        const std::string queued = pending();
        EXPECT_EQ(queued.find(copy + "\\"), std::string::npos) << queued;
        if (!c.recoveryFolderStays) {
            const std::string head = "delete " + copy + "\ndelete C:\\Program Files\\.kova-update-";
            ASSERT_EQ(queued.rfind(head, 0), 0u) << queued;
            // The fresh folder is queued as it is made, its copy's name before the copy moves in,
            // and the folder again after it.
            const std::size_t at = head.size() - 30;
            const std::string staging = queued.substr(at, queued.find('\n', at) - at);
            EXPECT_EQ(queued, "delete " + copy + "\ndelete " + staging + "\ndelete " + staging + "\\kova_updater.exe\ndelete " +
                                  staging + "\n");
            EXPECT_TRUE(present(staging + "\\kova_updater.exe"));
            EXPECT_NE(log().find("recovery authority \"" + copy + "\" was cleared; its running copy goes at the next restart from \"" +
                                 staging + "\""),
                      std::string::npos)
                << log();
        }
    }

    // Cleared and armed again in one run: the restart takes the retired copy, never the new one.
    fs::remove(world.root() + "/pending-renames");
    ASSERT_EQ(probe({"arm", "ota", kInstall}).out, "ok\n");
    EXPECT_EQ(probe({"steps", kInstall, "clear:1", "arm-ota", "cleanup:" + copy}, copy).out, "ok\n");
    ASSERT_EQ(test::runChild(world, test::simTool("world"), {"reboot"}).exitCode, 0u);
    EXPECT_TRUE(present(copy + "\\kova_updater.exe"));
    EXPECT_TRUE(hasTask("KOVA OTA Recovery " + kHash));

    // A relocation copy: queued when its run clears, not a second time at its exit.
    fs::remove(world.root() + "/pending-renames");
    const std::string staging = "C:\\Program Files\\.kova-update-42-00000000000000bb";
    install(staging);
    EXPECT_EQ(probe({"steps", kInstall, "clear:1"}, staging).out, "ok\n");
    const std::string once = "delete " + staging + "\\kova_updater.exe\ndelete " + staging + "\n";
    EXPECT_EQ(pending(), once);
    EXPECT_EQ(probe({"steps", kInstall, "clear:1", "cleanup:" + staging}, staging).out, "ok\n");
    EXPECT_EQ(pending(), once + once);
}

TEST_F(Recovery, QueuedDeletionListsTheTreeButNotALinksTarget) {
    fs::create_directories(world.hostPath("C:\\Target\\deep"));
    test::writeFile(world.hostPath("C:\\Target\\deep\\keep.txt"), "keep");
    fs::create_directories(world.hostPath("C:\\Doomed\\sub"));
    test::writeFile(world.hostPath("C:\\Doomed\\sub\\a.txt"), "a");
    fs::create_directory_symlink(world.hostPath("C:\\Target"), world.hostPath("C:\\Doomed\\link"));
    ASSERT_EQ(probe({"queue", "C:\\Doomed"}).out, "ok\n");
    std::string lines = pending();
    EXPECT_EQ(lines.find("Target"), std::string::npos) << lines;
    for (const char* line : {"delete C:\\Doomed\\sub\\a.txt\n", "delete C:\\Doomed\\sub\n", "delete C:\\Doomed\\link\n"})
        EXPECT_NE(lines.find(line), std::string::npos) << line << lines;
    EXPECT_EQ(lines.substr(lines.size() - std::string("delete C:\\Doomed\n").size()), "delete C:\\Doomed\n");
    // The reboot applies them in order: the tree is gone, the link's target stays.
    ASSERT_EQ(test::runChild(world, test::simTool("world"), {"reboot"}).exitCode, 0u);
    EXPECT_FALSE(present("C:\\Doomed"));
    EXPECT_TRUE(present("C:\\Target\\deep\\keep.txt"));
}

TEST_F(Recovery, AnArmedRecoveryRunsAfterARebootAndThroughRunOnceAfterALogon) {
    ASSERT_EQ(probe({"arm", "ota", kInstall}).out, "ok\n");
    const std::string copy = copyFolder("ota", kHash);
    const std::string command = "\"" + copy + "\\kova_updater.exe\" recover \"" + kInstall + "\" --relocated --relocation-dir \"" +
                                copy + "\"";
    ASSERT_EQ(test::runChild(world, test::simTool("world"), {"reboot"}).exitCode, 0u);
    ASSERT_TRUE(test::eventually([&] { return !runs().empty(); }));
    EXPECT_EQ(runs(), std::vector<std::string>{command + " | system 1 session 0"});

    // With the task service refusing every start, the RunOnce values run the same command; the
    // session's shell starts first.
    test::writeFile(world.root() + "/policy/task-service", "refuse\n");
    fs::remove(world.root() + "/log/recovery-runs.log");
    fs::create_directories(world.hostPath("C:\\Windows"));
    fs::copy_file(test::simTool("app_stub"), world.hostPath("C:\\Windows\\explorer.exe"));
    ASSERT_EQ(test::runChild(world, test::simTool("world"), {"logon", "1"}).exitCode, 0u);
    // The shell's line, once written whole (the file may exist a moment before it).
    const auto shellLine = [&] {
        const std::string path = world.root() + "/log/app-starts.log";
        return test::fileExists(path) ? test::readFile(path) : std::string();
    };
    ASSERT_TRUE(test::eventually([&] { const std::string text = shellLine(); return !text.empty() && text.back() == '\n'; }));
    const std::string shell = shellLine();
    EXPECT_NE(shell.find("session=1"), std::string::npos) << shell;
    EXPECT_NE(shell.find("token= "), std::string::npos) << shell;
    // Once for each of its two names.
    EXPECT_EQ(runs(), std::vector<std::string>(2, command + " | system 0 session 1"));
    EXPECT_TRUE(runOnce().empty());
    ASSERT_TRUE(test::eventually(
        [&] { return test::readFile(world.root() + "/tasks/run.log").find("the task service refuses starts") != std::string::npos; }));
    // The next reboot ends the shell with every other program of the world's drives.
    ASSERT_EQ(test::runChild(world, test::simTool("world"), {"reboot"}).exitCode, 0u);
}

// The shell deletes a "!" value after its command ran: a run that re-arms and ends unfinished
// leaves the value of the other name, so every logon until one run clears finds a route.
TEST_F(Recovery, ARunThatReArmsFromRunOnceLeavesARouteForTheNextLogon) {
    ASSERT_EQ(probe({"arm", "ota", kInstall}).out, "ok\n");
    test::writeFile(world.root() + "/policy/task-service", "refuse\n");
    const std::string own = "!KOVA Update Recovery " + kHash, next = "!KOVA Update Recovery Next " + kHash;
    const auto names = [&] {
        std::vector<std::string> out;
        for (const auto& [name, data] : runOnce()) out.push_back(name);
        std::sort(out.begin(), out.end());
        return out;
    };
    // Armed under both names: a first run killed before it could re-arm leaves the other.
    EXPECT_EQ(names(), (std::vector<std::string>{own, next}));
    const std::string data = runOnce()[0].second;
    EXPECT_EQ(runOnce()[1].second, data);
    test::ChildOptions rearm;
    rearm.env["KOVA_PROBE_RECOVER"] = "rearm";
    // The first logon runs both; each re-arms and is deleted after its run: one stays.
    fs::remove(world.root() + "/log/recovery-runs.log");
    ASSERT_EQ(test::runChild(world, test::simTool("world"), {"logon", "1"}, rearm).exitCode, 0u);
    EXPECT_EQ(runs().size(), 2u);
    ASSERT_EQ(names().size(), 1u) << log();
    const std::string first = names()[0];
    const std::string second = first == own ? next : own;
    for (const auto& [before, after] : {std::pair{first, second}, {second, first}, {first, second}}) {
        SCOPED_TRACE(before);
        EXPECT_EQ(names(), std::vector<std::string>{before});
        fs::remove(world.root() + "/log/recovery-runs.log");
        ASSERT_EQ(test::runChild(world, test::simTool("world"), {"logon", "1"}, rearm).exitCode, 0u);
        EXPECT_EQ(runs().size(), 1u);
        EXPECT_EQ(names(), std::vector<std::string>{after}) << log();
        EXPECT_EQ(runOnce()[0].second, data);
    }
    // Both at once: each run rewrites both, the shell deletes each after its run; one stays.
    addRunOnce(own, data);
    ASSERT_EQ(test::runChild(world, test::simTool("world"), {"logon", "1"}, rearm).exitCode, 0u);
    EXPECT_EQ(names().size(), 1u);
    // The shell's own rule: a plain value is gone while its command runs, a "!" value is there.
    p::registry_host::deleteKey(p::registry_host::View::Machine64, p::widen(kRunOnce));
    addRunOnce("KOVA Plain", data);
    addRunOnce("!KOVA Bang", data);
    test::ChildOptions list;
    list.env["KOVA_PROBE_RECOVER"] = "list";
    ASSERT_EQ(test::runChild(world, test::simTool("world"), {"logon", "1"}, list).exitCode, 0u);
    const std::string seen = test::readFile(world.root() + "/log/runonce-seen.log");
    // In either order of the two runs.
    EXPECT_TRUE(seen == "!KOVA Bang;\n!KOVA Bang;\n" || seen == "!KOVA Bang;KOVA Plain;\n\n") << seen;
    EXPECT_EQ(names(), std::vector<std::string>{});
    // A run that finishes clears both names and the task.
    test::ChildOptions clear;
    clear.env["KOVA_PROBE_RECOVER"] = "clear";
    addRunOnce(own, data);
    addRunOnce(next, data);
    ASSERT_EQ(test::runChild(world, test::simTool("world"), {"logon", "1"}, clear).exitCode, 0u);
    EXPECT_EQ(names(), std::vector<std::string>{});
    EXPECT_FALSE(hasTask("KOVA OTA Recovery " + kHash));
    // A run without re-arming leaves nothing: the shell's rule alone keeps no route.
    ASSERT_EQ(probe({"arm", "ota", kInstall}).out, "ok\n");
    ASSERT_EQ(test::runChild(world, test::simTool("world"), {"logon", "1"}).exitCode, 0u);
    EXPECT_EQ(names(), std::vector<std::string>{});
}

TEST_F(Recovery, ARunHandsItselfToAFreshProtectedCopy) {
    ASSERT_EQ(probe({"relocate", "C:\\Plans\\next plan.json", kInstall, "apply"}).out, "ok\n") << log();
    ASSERT_TRUE(test::eventually([&] { return !runs().empty(); }));
    const std::string line = runs()[0];
    const std::string prefix = "\"C:\\Program Files\\.kova-update-";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const std::string folder = line.substr(1, line.find("\\kova_updater.exe\"") - 1);
    // The copy runs with the helper's own token, in its session.
    EXPECT_EQ(line.substr(0, line.find(" | ")),
              "\"" + folder + "\\kova_updater.exe\" apply \"C:\\Plans\\next plan.json\" --relocated --relocation-dir \"" + folder + "\"");
    EXPECT_EQ(line.substr(line.find(" | ")), " | system 0 session 1");
    EXPECT_NE(log().find("self-relocate: handed off to \"" + folder + "\\kova_updater.exe\""), std::string::npos) << log();
}

TEST_F(Recovery, AValueNamingAFolderThatIsNoCopyLosesOnlyItself) {
    fs::create_directories(world.hostPath("C:\\Keep"));
    test::writeFile(world.hostPath("C:\\Keep\\precious.txt"), "keep");
    fs::create_directories(world.hostPath("C:\\Program Files\\Common Files\\Keep"));
    addRunOnce("!KOVA Update Recovery " + kHash,
               "\"C:\\x.exe\" recover \"" + kInstall + "\" --relocated --relocation-dir \"C:\\Keep\"");
    addRunOnce("!KOVA Installer Marker Release " + kHash,
               "\"C:\\x.exe\" resume \"" + kInstall + "\" --cleanup-relocation \"C:\\Program Files\\Common Files\"");
    ASSERT_EQ(probe({"clear", kInstall, "31"}).out, "ok\n");
    EXPECT_TRUE(runOnce().empty());
    EXPECT_EQ(test::readFile(world.hostPath("C:\\Keep\\precious.txt")), "keep");
    EXPECT_TRUE(present("C:\\Program Files\\Common Files\\Keep"));
    EXPECT_EQ(pending(), "");
}

}  // namespace
}  // namespace kova::updater
