// An installation of two cohorts for recovery: "old" (engine 1.0.0, the old driver package) in
// place and "new" (engine 2.0.0, the new package) staged beside it, the signed transaction
// probe as its kova_updater.exe, a signed-in user whose probe passes, and readers of the end
// states a recovery may leave.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kova/platform/text.h"
#include "tests/support/build_paths.h"
#include "tests/support/driver_package.h"
#include "updater/driver/tests/replacement/driver_fixture.h"
#include "updater/state/transaction_journal.h"

namespace kova::updater::recovery_test {

namespace fs = std::filesystem;
using driver_test::kInstall;
using driver_test::kInstallW;
using driver_test::kNewDate;
using driver_test::kNewVersion;
using driver_test::kOldDate;
using driver_test::kOldVersion;
using nlohmann::json;

// Sets up a half-updated installation on disk, runs recovery over it in a child process and judges
// what is left by reading the files back. SetUp lays out both cohorts. A test then takes
// journal(), moves folders with swapped(), adds the returned records to the journal and writes it,
// so the disk and the journal tell the same story before probe() starts. Nothing is handed back in
// memory: probe() gives the exit code and output, while phase(), driverVersion(), boundVersion()
// and expectEnd() look at the folders and JSON files.
enum class EndState { oldCohort, newCohort, journalKept };

class RecoveryWorldTest : public driver_test::DriverWorldTest {
public:
    void SetUp() override {
        DriverWorldTest::SetUp();
        installProbeStandIn();
        test::writeFile(host("engine") + "/cohort.txt", "old");
        placePackage("driver.new", kNewVersion, kNewDate);
        fs::create_directories(host("engine.new"));
        fs::copy_file(host("engine") + "/kova_engine.exe", host("engine.new") + "/kova_engine.exe");
        // Both engine folders hold the same executable, so cohort.txt is the one thing that tells
        // old from new.
        test::writeFile(host("engine.new") + "/cohort.txt", "new");
        test::writeFile(host("versions.json"), originalVersions().dump(2) + "\n");
        installTransactionProbe();
        test::setDevnodeScenario(world, "--driver-probe * exit 0\n");
        signIn("");
    }
    void scenario(const std::string& text) { test::setDevnodeScenario(world, text); }
    // Each inner pair starts with a string, so nlohmann builds an object from the list and not an
    // array of arrays.
    static json originalVersions() { return {{"driver", kOldVersion}, {"engine", "1.0.0"}}; }
    static json desiredVersions() { return {{"driver", kNewVersion}, {"engine", "2.0.0"}}; }
    // With signed_ false the probe is copied as built, without a signature; otherwise the signing
    // script writes the target itself.
    void installTransactionProbe(bool signed_ = true) {
        const std::string target = host("kova_updater.exe");
        const std::string probe = test::buildTreeDir() + "/bin/test/transaction_probe";
        if (!signed_) {
            fs::copy_file(probe, target, fs::copy_options::overwrite_existing);
            return;
        }
        // Starts at a failing value, so the assertion below passes only if the script's run
        // reported 0.
        int status = -1;
        signature_test::run(test::sourceTreeDir() + "/sim/pki/sign_elf.sh " + probe + " '" + target + "' " +
                                signature_test::pkiDir() + "/signing/release.pem " + signature_test::pkiDir() +
                                "/signing/release.key",
                            &status);
        ASSERT_EQ(status, 0);
    }
    // The swaps are left for the test to add. The version maps are the ones SetUp and expectEnd
    // use, so a recovery that writes versions.json from the journal can be compared exactly.
    TransactionJournal journal() const {
        TransactionJournal j = DriverWorldTest::journal();
        j.originalVersions = originalVersions();
        j.desiredVersions = desiredVersions();
        j.originalActiveDriverVersion = platform::widen(kOldVersion);
        j.originalActiveDriverDate = platform::widen(kOldDate);
        j.expectedActiveDriverVersion = platform::widen(kNewVersion);
        j.expectedActiveDriverDate = platform::widen(kNewDate);
        return j;
    }
    // Moves a component's folder aside into its backup and the staged one in, as the swap does.
    SwapRecord swapped(TransactionJournal& j, const std::u16string& component, bool newIn = true) {
        // The record is returned and not added to j, so that a caller can still set driverRebind
        // or use it to find the backup.
        SwapRecord swap;
        swap.component = component;
        swap.hadOld = true;
        const std::string name = platform::narrow(component);
        // The component has to be set by now, because the backup path is worked out from the
        // journal and this record.
        const std::string backup = backupHost(j, swap);
        fs::rename(host(name), backup);
        // The old folder must be out of the way first, as a rename onto a directory with files in
        // it fails. Without newIn the result is a crash between the moves: nothing under the
        // component's name, the old folder in the backup and the new one still staged.
        if (newIn) fs::rename(host(name + ".new"), host(name));
        return swap;
    }
    // Asks the updater's own swapBackupPath, so the tests put backups exactly where recovery will
    // look for them.
    std::string backupHost(const TransactionJournal& j, const SwapRecord& swap) const {
        return world.hostPath(platform::narrow(swapBackupPath(kInstallW, j, swap)));
    }
    test::ChildResult probe(const std::string& action) {
        test::ChildOptions options;
        options.env["KOVA_SIM_TOKEN"] = "elevated";
        options.timeoutMs = 60000;
        return test::runChild(world, host("kova_updater.exe"), {action, kInstall}, options);
    }
    std::string journalPath() const { return host(".kova-update-transaction.json"); }
    // Empty when there is no journal, and also when the journal is an object without a phase.
    std::string phase() const {
        if (!fs::exists(journalPath())) return {};
        return json::parse(test::readFile(journalPath()), nullptr, false).value("phase", std::string());
    }
    std::string driverVersion() const {
        const std::string inf = test::readFile(host("driver") + "/kova_audio.inf");
        const std::size_t at = inf.find("DriverVer=");
        return at == std::string::npos ? std::string() : inf.substr(inf.find(',', at) + 1, inf.find('\r', at) - inf.find(',', at) - 1);
    }
    std::string boundVersion() const {
        const std::string path = world.root() + "/devnode/bound.json";
        if (!fs::exists(path)) return {};
        return json::parse(test::readFile(path), nullptr, false).value("driverVersion", std::string());
    }
    // The whole of one cohort and nothing of the other: folders, versions.json, no journal or
    // backups, and the bound package (when a bind happened) agreeing.
    void expectEnd(EndState state) const {
        // Folders and versions are not looked at here, since a kept journal may go with several
        // layouts; a test that cares checks them itself.
        if (state == EndState::journalKept) {
            EXPECT_TRUE(fs::exists(journalPath()));
            EXPECT_TRUE(fs::exists(host(".kova-maintenance")));
            return;
        }
        const bool fresh = state == EndState::newCohort;
        EXPECT_FALSE(fs::exists(journalPath())) << phase();
        EXPECT_EQ(test::readFile(host("engine") + "/cohort.txt"), fresh ? "new" : "old");
        EXPECT_EQ(driverVersion(), fresh ? kNewVersion : kOldVersion);
        EXPECT_EQ(json::parse(test::readFile(host("versions.json"))), fresh ? desiredVersions() : originalVersions());
        const std::string bound = boundVersion();
        // No bind leaves nothing to compare. After one, the bound package has to match the folder,
        // or files and device would belong to different cohorts.
        if (!bound.empty()) { EXPECT_EQ(bound, fresh ? kNewVersion : kOldVersion); }
        // Staged folders count as leftovers too: after a rollback of the engine alone, the
        // driver.new that was never swapped in must also be gone. Only the top level is scanned.
        for (const auto& entry : fs::directory_iterator(host())) {
            const std::string name = entry.path().filename().string();
            EXPECT_EQ(name.find(".bak"), std::string::npos) << name;
            EXPECT_EQ(name.find(".new"), std::string::npos) << name;
        }
    }
};

}  // namespace kova::updater::recovery_test
