// transaction_probe <action> <install>, the ends of update transactions in a process of their
// own. Tests sign it and install it as the installation's kova_updater.exe, so the recovery it
// arms at clean-up stages a copy of a signed helper; its crash points follow KOVA_TEST_CRASH_AT.
//   recover    the replay of whatever journal the installation holds
//   forward    a whole engine + driver transaction from "engine.new" and "driver.new": journal,
//              swaps, driver bind, acceptance, commit, or the rollback when a step fails
// Prints "result=<n> relaunch=<0|1> committed=<0|1>" and exits with the result.
#include <cstdio>
#include <string>

#include "kova/platform/processes/command_line.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "updater/driver/driver_component.h"
#include "updater/recovery/file_swaps.h"
#include "updater/state/installed_versions.h"
#include "updater/rollback/transaction_end.h"
#include "updater/frame/test_hooks.h"
#include "updater/log/updater_log.h"

namespace p = kova::platform;
namespace u = kova::updater;

namespace {

int report(int result, bool relaunch, bool committed) {
    std::printf("result=%d relaunch=%d committed=%d\n", result, relaunch ? 1 : 0, committed ? 1 : 0);
    std::fflush(stdout);
    u::closeLog();
    return result;
}

int forward(const std::u16string& install) {
    nlohmann::json versions;
    if (!u::readVersionsObject(install, versions)) return report(u::kFailed, false, false);
    u::MaintenanceLeaseHold lease;
    if (!u::acquireMaintenanceLease(lease, install, kova::LeaseMode::Apply, false, false)) {
        return report(u::kFailed, false, false);
    }
    u::TransactionJournal journal;
    journal.transactionId = u"00112233445566778899aabbccddeeff";
    journal.originalVersions = versions;
    journal.desiredVersions = versions;
    journal.desiredVersions["engine"] = "2.0.0";
    journal.desiredVersions["driver"] = "26.8.11.0";
    if (!u::writeOtaJournal(install, journal)) return report(u::kFailed, false, false);
    u::DriverComponentRun run;
    bool applied = u::swapWholeDirectory(install, journal, u"engine") && u::applyDriverComponent(install, journal, run);
    if (applied) applied = u::acceptDriverTransaction(install, journal, run);
    if (!applied) {
        if (u::findDriverRebindSwap(journal) != nullptr) {
            journal.expectedActiveDriverVersion = journal.originalActiveDriverVersion;
            journal.expectedActiveDriverDate = journal.originalActiveDriverDate;
        }
        return report(u::rollbackTransaction(install, journal), false, false);
    }
    return report(u::commitTransaction(install, journal), false, true);
}

}  // namespace

int main() {
    int count = 0;
    p::LPWSTR* args = p::CommandLineToArgvW(p::GetCommandLineW(), &count);
    if (args == nullptr || count != 3) {
        std::fprintf(stderr, "usage: transaction_probe recover|forward <install>\n");
        return 64;
    }
    const std::u16string action = args[1];
    const std::u16string install = args[2];
    p::LocalFree(args);
    u::openUserLog();
    u::openInstallLog(install);
    if (action == u"recover") {
        u::MaintenanceLeaseHold lease;
        bool relaunch = false, committed = false;
        const int result = u::recoverTransaction(install, lease, relaunch, committed);
        return report(result, relaunch, committed);
    }
    if (action == u"forward") return forward(install);
    return 64;
}
