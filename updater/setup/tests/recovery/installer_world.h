// An installation under a full installer run, in a stand-in world: the old cohort (1.0.0.0,
// driver 1.4.0.1) as the installer laid it out, and the states Setup leaves behind: the old
// cohort moved into its backup, the new one (1.0.1.0, driver 1.4.0.2) in place, the protected
// journal at a phase, the installer-mode marker of a Setup that is gone.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/install_fixtures.h"
#include "updater/apply/tests/apply_world.h"
#include "updater/process/maintenance_hold.h"
#include "updater/setup/setup_journal.h"

namespace kova::updater::setup_test {

namespace fs = std::filesystem;
using apply_test::kInstall;
using apply_test::kNewDriver;
using apply_test::kNewDriverDate;
using apply_test::kOldDriver;
using apply_test::kOldDriverDate;
using nlohmann::json;
inline constexpr char16_t kInstallW[] = u"C:\\Program Files\\KOVA";
// A helper outside the installation, as a recovery copy runs.
inline constexpr const char* kOutsideHelper = "C:\\ProgramData\\KOVA Tools\\kova_updater.exe";
inline constexpr const char* kSetupCopy = "C:\\Program Files\\KOVA\\.kova-setup-maintenance\\kova_updater.exe";

const std::vector<std::string> kCohortEntries = {"ui", "engine", "driver", "KOVA.exe", "kova_updater.exe", "versions.json"};

enum class Layout { upgrade, fresh, oldOnly };

class InstallerWorldTest : public apply_test::ApplyWorldTest {
public:
    void SetUp() override {
        ApplyWorldTest::SetUp();
        fs::create_directories(fs::path(hostOf(kOutsideHelper)).parent_path());
        fs::copy_file(host("kova_updater.exe"), hostOf(kOutsideHelper), fs::copy_options::overwrite_existing);
        test::LeaseOwner setup;
        setupPid_ = setup.pid();
        setupStart_ = setup.startTime();
        setup.end();
    }
    // The old cohort alone again, nothing of a Setup run left.
    void resetInstall() {
        for (const char* name : {".kova-setup-backup", ".kova-maintenance", ".kova-driver-activation-state",
                                 ".kova-driver-rollback-state", ".kova-driver-reboot-required", ".kova-residue",
                                 ".kova-setup-maintenance", ".kova-update-transaction.json"})
            fs::remove_all(host(name));
        scenario("");
        layOut();
    }
    // The state Setup leaves before its driver step: `upgrade` moves the old cohort into the
    // backup and lays the new one in place; `fresh` lays the new one without any old cohort.
    void arrange(Layout layout) {
        resetInstall();
        fs::create_directories(host(".kova-setup-backup"));
        if (layout == Layout::oldOnly) return;
        for (const std::string& entry : kCohortEntries) {
            if (layout == Layout::upgrade) {
                fs::rename(host(entry), host(".kova-setup-backup") + "/" + entry);
            } else {
                fs::remove_all(host(entry));
            }
        }
        unpack("app", "1.0.1.0", host());
        unpack("engine", "1.0.1.0", host("engine"));
        placePackage("driver", kNewDriver, kNewDriverDate);
        json desired = originalVersions();
        desired["app"] = desired["engine"] = "1.0.1.0";
        desired["driver"] = kNewDriver;
        test::writeFile(host("versions.json"), desired.dump(2) + "\n");
    }
    // Setup's own bind of the package in place, as its devnode step does.
    void bindInstalledPackage() {
        test::ChildOptions options;
        options.env["KOVA_SIM_TOKEN"] = "elevated";
        const test::ChildResult r = test::runChild(
            world, host("driver") + "/kova_devnode.exe", {"install", std::string(kInstall) + "\\driver\\kova_audio.inf"}, options);
        ASSERT_EQ(r.exitCode, 0u) << r.out;
    }
    void scenario(const std::string& text) const { test::setDevnodeScenario(world, text); }
    static SetupJournal journalAt(const char16_t* phase, bool old = true) {
        SetupJournal j;
        j.phase = phase;
        j.forwardInfVersion = platform::widen(kNewDriver);
        j.forwardInfDate = platform::widen(kNewDriverDate);
        if (old) {
            j.oldInfVersion = platform::widen(kOldDriver);
            j.oldInfDate = platform::widen(kOldDriverDate);
        }
        j.hasOldCohort = old;
        return j;
    }
    void writeJournal(const SetupJournal& j) const { ASSERT_TRUE(writeSetupJournal(kInstallW, j)); }
    // The marker of the Setup run that took the lease and is gone now.
    void writeSetupMarker() const {
        test::writeFile(host(".kova-maintenance"),
                        maintenanceMarkerText(LeaseMode::Installer, setupPid_, setupStart_, 133000000000000000ull));
    }
    std::string phase() const {
        SetupJournal j;
        if (!fs::exists(host(".kova-setup-backup") + "/.transaction.json")) return "retired";
        return loadSetupJournal(kInstallW, j) ? platform::narrow(j.phase) : "unreadable";
    }
    std::string cohort() const {
        const std::string app = cohortOf("KOVA.exe"), engine = cohortOf("engine\\kova_engine.exe");
        return app == engine && infVersion() == (app == "1.0.0.0" ? kOldDriver : kNewDriver) ? app : app + "/" + engine + "/" + infVersion();
    }
    // The helper run as an elevated peer runs it; its exit code.
    unsigned helper(const std::vector<std::string>& args, const std::string& program = kOutsideHelper) {
        const test::ChildResult r = runHelper(args, "", hostOf(program));
        EXPECT_TRUE(r.exited) << r.out;
        return r.exitCode;
    }
    // Waits (bounded) until `count` runs of `command` have logged their exit line; those lines.
    std::vector<std::string> waitForCommandExits(const std::string& command, std::size_t count) const {
        const std::string prefix = "---- kova_updater " + command + " exit ";
        std::vector<std::string> exits;
        for (int i = 0; i < 6000; ++i) {
            exits.clear();
            for (const std::string& line : installLog()) {
                if (line.rfind(prefix, 0) == 0) exits.push_back(line);
            }
            if (exits.size() >= count) return exits;
            ::usleep(10000);
        }
        ADD_FAILURE() << "no exit line of " << command;
        return exits;
    }
    bool installerTaskArmed() const { return hasTask("KOVA Installer Driver Recovery "); }

    unsigned setupPid_ = 0;
    unsigned long long setupStart_ = 0;
};

}  // namespace kova::updater::setup_test
