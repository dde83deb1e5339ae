// A trusted installation in a fresh stand-in world for Setup's journal, with the helper's log
// read back and the files Setup and the helper leave written as they would be.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/maintenance_lease.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "tests/support/install_tree.h"
#include "tests/support/sim_world.h"
#include "updater/log/updater_log.h"
#include "updater/process/maintenance_hold.h"
#include "updater/setup/setup_journal.h"

namespace kova::updater::setup_test {

namespace fs = std::filesystem;

inline constexpr const char* kInstall = "C:\\Program Files\\KOVA";
inline constexpr char16_t kInstallW[] = u"C:\\Program Files\\KOVA";
// The journal's descriptor in the stand-in's stored form.
inline constexpr const char* kProtectedText =
    "owner S-1-5-32-544\nace 0 0 0x1F01FF S-1-5-18\nace 0 0 0x1F01FF S-1-5-32-544\nace 0 0 0x120089 S-1-5-11\nprotected\n";

inline SetupJournal journalAt(const char16_t* phase, bool old = true) {
    SetupJournal j;
    j.phase = phase;
    j.forwardInfVersion = u"26.8.11.0";
    j.forwardInfDate = u"04/01/2026";
    if (old) {
        j.oldInfVersion = u"26.8.10.5";
        j.oldInfDate = u"03/14/2026";
    }
    j.hasOldCohort = old;
    return j;
}

class SetupWorldTest : public ::testing::Test {
protected:
    void SetUp() override { openUserLog(); }
    void TearDown() override { closeLog(); }

    std::string host(const std::string& relative = "") const {
        return world.hostPath(std::string(kInstall) + (relative.empty() ? "" : "\\" + relative));
    }
    std::string backup(const std::string& leaf = "") const {
        return host(".kova-setup-backup") + (leaf.empty() ? "" : "/" + leaf);
    }
    // Back to the bare installation: no backup, marker, state files or helper folder.
    void reset() const {
        for (const char* name : {".kova-setup-backup", ".kova-maintenance", ".kova-driver-activation-state",
                                 ".kova-driver-rollback-state", ".kova-driver-reboot-required",
                                 ".kova-update-transaction.json", ".kova-setup-maintenance", ".kova-residue"})
            fs::remove_all(host(name));
        fs::create_directories(backup());
    }
    // A file below the installation (Windows-relative) with the journal's protected descriptor,
    // or, untrusted, as Setup's scratch is.
    void writeDescribed(const std::string& relative, const std::string& content, bool protect) const {
        fs::remove(host(relative));  // a descriptor stays with its inode
        test::writeFile(host(relative), content);
        if (protect) {
            const std::u16string path = platform::widen(std::string(kInstall) + "\\" + relative);
            ASSERT_TRUE(platform::setStandInFileSecurity(path.c_str(), kProtectedText));
        }
    }
    void writeMarker(LeaseMode mode, unsigned pid, unsigned long long start) const {
        test::writeFile(host(".kova-maintenance"), maintenanceMarkerText(mode, pid, start, 133000000000000000ull));
    }
    std::size_t logSize() const { return messages().size(); }
    std::vector<std::string> messages() const {
        const std::string path = world.hostPath("C:\\Users\\user\\AppData\\Local\\KOVA\\updater.log");
        std::vector<std::string> out;
        if (!test::fileExists(path)) return out;
        std::istringstream in(test::readFile(path));
        for (std::string line; std::getline(in, line);) out.push_back(line.size() >= 26 ? line.substr(26) : line);
        return out;
    }
    std::vector<std::string> linesSince(std::size_t from) const {
        const auto all = messages();
        return {all.begin() + static_cast<long>(std::min(from, all.size())), all.end()};
    }

    test::SimWorld world;
    test::InstallTree tree{world, 20};
};

}  // namespace kova::updater::setup_test
