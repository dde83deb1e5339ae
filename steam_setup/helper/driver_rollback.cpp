// Undoing a failed driver install: the previous build bound again from its re-verified staged
// package, or, on a first install, the device removed with the candidate's helper.
#include <string>

#include "steam_setup/helper/helper_runs.h"
#include "steam_setup/package/package_check.h"
#include "steam_setup/package_copy.h"
#include "steam_setup/setup_log.h"
#include "steam_setup/steam_registry.h"

namespace kova::steam_setup {

namespace pi = kova::privileged_input;

namespace {

std::u16string folderOf(const std::u16string& path) {
    const std::size_t slash = path.rfind(u'\\');
    return slash == std::u16string::npos ? path : path.substr(0, slash);
}

std::u16string quoted(const std::u16string& text) { return u"\"" + text + u"\""; }

// The tests run from cheap to costly, and build 0, an empty folder or an empty staging root fails
// before anything is opened. The folder must lie in the staging root, so an INF path pointing
// elsewhere never gets its helper run. The INF stays open while the whole package is verified
// again.
bool previousPackageIsValid(const std::u16string& stagingRoot, const std::u16string& previousFolder,
                            std::uint32_t previousBuild, const std::u16string& previousInf) {
    if (previousBuild == 0 || previousFolder.empty() || stagingRoot.empty()) return false;
    if (!pathLiesIn(previousFolder, stagingRoot)) return false;
    const pi::File inf =
        pi::File::openAbsolute(previousInf, packageFileSizeLimit(u"kova_audio.inf"), pi::kReadAccess, pi::loadNativeApi());
    return !inf.empty() && verifyDepotDriverPackage(previousFolder, previousBuild) == 0;
}

}  // namespace

bool rollbackDriver(const std::u16string& stagingRoot, const std::u16string& candidateFolder,
                    std::uint32_t previousBuild, const std::u16string& previousInf) {
    const std::u16string previousFolder = previousInf.empty() ? std::u16string() : folderOf(previousInf);
    if (previousPackageIsValid(stagingRoot, previousFolder, previousBuild, previousInf)) {
        // The helper gets this path as its state file, so an old file there has to go before the
        // run. If it cannot be deleted, nothing is started and the device stays as it is.
        const std::u16string statePath = stagingRoot + u"\\" + kRollbackStateName;
        if (!pi::deleteProtectedFile(statePath)) {
            logLine(u"rollback FAILED: recovery state could not be safely retired; retaining the existing device and "
                    u"activation evidence");
            return false;
        }
        const std::u16string arguments = u"install " + quoted(previousInf) + u" " + quoted(statePath) + u" --rollback";
        std::uint32_t code = 0;
        const bool ran = runDevnode(previousFolder, arguments, code);
        const bool ok = ran && code == 0;
        // The state file is deleted only after exit code 0; after code 10 or a failure it stays.
        if (ok) pi::deleteProtectedFile(statePath);
        // A pending rebind (10) is the previous build at the next restart, yet no rollback now.
        const bool selected = ran && (code == 0 || code == 10);
        // With code 10 the line says "selected" although the function returns false, because the
        // caller may count only a finished rebind as a rollback.
        logLine(u"rollback to driver build %lu %ls (exit %lu)", previousBuild, selected ? u"selected" : u"FAILED",
                ran ? code : 0u);
        return ok;
    }
    // A previous build that is known but cannot be verified stops here. Falling through would
    // remove a device that had a driver before this install; removal is only for build 0.
    if (previousBuild != 0) {
        logLine(u"rollback FAILED: previous driver build %lu exists but its recovery package is unavailable or invalid; "
                u"retaining the existing device and recovery state",
                previousBuild);
        return false;
    }
    const std::u16string arguments = u"remove " + quoted(candidateFolder + u"\\kova_audio.inf");
    std::uint32_t code = 0;
    const bool ran = runDevnode(candidateFolder, arguments, code);
    if (ran && code == 0) {
        // The registry value is dropped only once the removal has succeeded, so a failed removal
        // leaves it in place.
        deleteSteamValue(u"StagedInf");
        logLine(u"rollback by device removal %ls (exit %lu)", u"completed", 0u);
        return true;
    }
    logLine(u"rollback by device removal %ls (exit %lu)", u"FAILED", ran ? code : 0u);
    return false;
}

}  // namespace kova::steam_setup
