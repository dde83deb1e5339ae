// "install <INSTALLDIR> <driverBuild>": the engine placed from the depot, the driver package
// copied, verified and staged, offered to the driver store, bound by its own helper (retried
// while busy, rolled back on failure), the outcome recorded, older packages retired, the
// engine switched in and the logon task registered.
#include <string>
#include <vector>

#include "kova/platform/clock.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/registry/registry.h"
#include "kova/platform/setupapi/driver_store.h"
#include "kova/platform/text.h"
#include "steam_setup/elevation.h"
#include "steam_setup/engine_placement/engine_placement.h"
#include "steam_setup/exit_codes.h"
#include "steam_setup/flows/install_flow.h"
#include "steam_setup/flows/package_retirement.h"
#include "steam_setup/helper/helper_runs.h"
#include "steam_setup/package/package_check.h"
#include "steam_setup/package_copy.h"
#include "steam_setup/protected_folders.h"
#include "steam_setup/setup_log.h"
#include "steam_setup/setup_main.h"
#include "steam_setup/flows/setup_lease.h"
#include "steam_setup/setup_paths.h"
#include "steam_setup/steam_registry.h"
#include "steam_setup/task/early_engine_task.h"
#include "updater/frame/test_hooks.h"
#include "updater/privileged_input/privileged_input.h"
#include "updater/trust/install_paths.h"

namespace kova::steam_setup {

namespace p = kova::platform;
namespace pi = kova::privileged_input;

namespace {

std::u16string quoted(const std::u16string& text) { return u"\"" + text + u"\""; }

bool runtimeInstalled() {
    p::HKEY key = nullptr;
    if (p::RegOpenKeyExW(p::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64", 0,
                         p::KEY_WOW64_64KEY | p::KEY_QUERY_VALUE, &key) != 0)
        return false;
    p::DWORD value = 0, type = 0, bytes = sizeof value;
    const bool ok = p::RegQueryValueExW(key, u"Installed", nullptr, &type, reinterpret_cast<p::BYTE*>(&value), &bytes) == 0 &&
                    type == p::REG_DWORD && bytes == 4 && value == 1;
    p::RegCloseKey(key);
    return ok;
}

bool isCanonicalFullPath(const std::u16string& folder) {
    char16_t full[1100] = {};
    const p::DWORD length = p::GetFullPathNameW(folder.c_str(), 1100, full, nullptr);
    return length >= 1 && length <= 1099 && updater::equalsIgnoringCase(std::u16string_view(full, length), folder);
}

// A step the development build can make fail, as a refused write would.
bool stepFails(const char* label) { return updater::failurePoint(label); }

// A folder whose package could not be taken out of the driver store stays, so that a later
// uninstall finds it.
void pruneBuildFolders(const std::u16string& stagingRoot, std::uint32_t build) {
    const std::u16string keep = std::u16string(p::widen(std::to_string(build)));
    for (const std::u16string& name : buildFolderNames(stagingRoot)) {
        if (updater::equalsIgnoringCase(name, keep)) continue;
        const std::u16string folder = stagingRoot + u"\\" + name;
        if (retireStagedPackages(folder + u"\\kova_audio.inf")) removeTree(folder);
    }
}

// What pnputil published of a candidate that is not in place, unless it is the installed package.
void retireCandidate(const std::u16string& stagedInf, const std::u16string& previousInf) {
    if (!updater::equalsIgnoringCase(stagedInf, previousInf)) retireStagedPackages(stagedInf);
}

std::int32_t installHeld(const pi::Directory& depot, const std::u16string& installDir, std::uint32_t build,
                         const std::u16string& stagingRoot, const std::u16string& productFolder, SetupLease& lease);

}  // namespace

std::int32_t installSteamDriver(const std::u16string& installDirArgument, const std::u16string& driverBuildArgument) {
    if (!isElevated()) return recordExitCode(kExitNotElevated);

    const std::u16string installDir = updater::trimTrailingSeparators(installDirArgument);
    const pi::NativeApi api = pi::loadNativeApi();
    const pi::Directory depot = pi::Directory::openAbsolute(installDir, api);
    std::uint32_t build = 0;
    if (!isPlainLocalDirectoryPath(installDir) || !isCanonicalFullPath(installDir) || depot.empty() ||
        !parseDriverBuild(driverBuildArgument, build)) {
        logLine(u"invalid arguments: install \"%ls\" %ls", installDirArgument.c_str(), driverBuildArgument.c_str());
        return recordExitCode(kExitInvalidArguments);
    }
    if (isWebsiteEditionInstalled()) {
        logLine(u"the website edition of KOVA is installed; the Steam driver setup is refused");
        return recordExitCode(kExitWebsiteInstallPresent);
    }
    if (!runtimeInstalled()) {
        logLine(u"the Visual C++ 2015-2022 x64 runtime is not installed yet");
        return recordExitCode(kExitInternalError);
    }
    std::u16string programFiles;
    if (!programFilesFolder(programFiles)) return recordExitCode(kExitInternalError);
    const std::u16string stagingRoot = stagingRootFor(programFiles);
    const std::u16string productFolder = productFolderFor(programFiles);
    // One setup at a time: nothing is changed before the marker is this run's, and it is let go
    // only once the outcome is recorded.
    SetupLease lease(productFolder);
    switch (lease.take(false)) {
        case SetupLease::Outcome::Taken: break;
        // The running setup records its own outcome; this one changed nothing to record.
        case SetupLease::Outcome::Busy: return logExitLine(kExitInternalError);
        case SetupLease::Outcome::Failed: return recordExitCode(kExitInternalError);
    }
    updater::stopPoint("install-lease-taken");
    const std::int32_t code = installHeld(depot, installDir, build, stagingRoot, productFolder, lease);
    if (code == kExitOk) return code;
    // The engine stood down for the marker: whatever failed, the engine that ran before (or the
    // one this run placed) plays again once the marker is gone, and nothing half placed stays.
    recordLastError(code);
    removeTree(productFolder + u"\\engine.incoming");
    lease.release();
    updater::stopPoint("install-lease-released");
    runEarlyEngineTaskNow(false);
    return logExitLine(code);
}

namespace {

std::int32_t installHeld(const pi::Directory& depot, const std::u16string& installDir, std::uint32_t build,
                         const std::u16string& stagingRoot, const std::u16string& productFolder, SetupLease& lease) {
    const pi::NativeApi api = pi::loadNativeApi();
    if (!ensureProtectedFolder(stagingRoot)) return kExitInternalError;
    openLog(stagingRoot);
    logLine(u"install \"%ls\" driver build %lu", installDir.c_str(), build);

    // From here on a failure leaves InstallDir and StagingRoot recorded.
    if (stepFails("install-dir") || !writeSteamString(u"InstallDir", installDir) ||
        !writeSteamString(u"StagingRoot", stagingRoot))
        return kExitInternalError;
    if (stepFails("product-folder") || !ensureProtectedFolder(productFolder)) return kExitInternalError;
    const std::u16string engineStaging = productFolder + u"\\engine.incoming";
    if (stepFails("engine-staging") || !recreateProtectedFolder(engineStaging)) return kExitInternalError;
    std::u16string engineVersion;
    if (stepFails("engine-place") ||
        !placeEngine(pi::Directory::openSubdirectory(depot, u"engine"), engineStaging, engineVersion))
        return kExitVerificationFailed;

    const std::uint32_t previousBuild = readSteamDword(u"InstalledDriverBuild");
    const std::u16string previousInf = readSteamString(u"InstalledInf");
    const std::u16string previousOemInf = readSteamString(u"OemInf");

    const std::u16string incoming = stagingRoot + u"\\incoming";
    const std::u16string buildFolder = buildFolderFor(stagingRoot, build);
    if (stepFails("incoming") || !recreateProtectedFolder(incoming)) return kExitInternalError;
    if (stepFails("driver-copy") || !copyDriverPackage(pi::Directory::openSubdirectory(depot, u"driver"), incoming,
                                                        [] { updater::crashPoint("driver-copying"); })) {
        removeTree(incoming);
        return kExitVerificationFailed;
    }
    updater::crashPoint("driver-copied");
    const int verified = stepFails("driver-verify") ? kExitVerificationFailed : verifyDepotDriverPackage(incoming, build);
    if (verified != 0) {
        removeTree(incoming);
        return verified;
    }
    if (stepFails("driver-place") || !removeTree(buildFolder) ||
        !p::MoveFileExW(incoming.c_str(), buildFolder.c_str(), 0)) {
        logLine(u"could not place the verified package at \"%ls\"", buildFolder.c_str());
        removeTree(incoming);
        return kExitInternalError;
    }
    updater::crashPoint("driver-placed");
    const std::u16string stagedInf = buildFolder + u"\\kova_audio.inf";
    if (stepFails("staged-inf") || !writeSteamString(u"StagedInf", stagedInf)) return kExitInternalError;

    {
        // pnputil only offers the package to the driver store; its answer is informational.
        const std::u16string pnputil = systemToolPath(u"pnputil.exe");
        const pi::Directory folder = pi::Directory::openAbsolute(buildFolder, api);
        pi::File inf = pi::Directory::openFile(folder, u"kova_audio.inf", packageFileSizeLimit(u"kova_audio.inf"),
                                               pi::kReadAccess);
        if (stepFails("pnputil") || pnputil.empty() || inf.empty()) return kExitInternalError;
        std::uint32_t pnputilCode = 0;
        const bool ran = runChild(pnputil, u"/add-driver " + quoted(inf.path()), kPnputilRunLimitMs, pnputilCode);
        inf.close();
        if (!ran) return kExitInternalError;
        logLine(u"pnputil /add-driver exit code %lu (informational)", pnputilCode);
    }
    updater::crashPoint("driver-offered");

    const std::u16string statePath = stagingRoot + u"\\" + kActivationStateName;
    const bool unfinished = p::GetFileAttributesW(statePath.c_str()) != p::INVALID_FILE_ATTRIBUTES;
    if (stepFails("activation-state") || !pi::deleteProtectedFile(statePath)) return kExitInternalError;
    if (unfinished) {
        // An earlier helper run ended inside its activation (killed with its caller, say) and may
        // have left the endpoints hidden: they are shown again before this run takes its baseline.
        std::uint32_t resumed = 0;
        if (runDevnode(buildFolder, u"resume-endpoints", resumed))
            logLine(u"an earlier driver activation did not finish; resume-endpoints exit code %lu", resumed);
    }

    DevnodeOutcome outcome{DevnodeClass::FailedRollback, kExitInternalError};
    for (std::uint32_t attempt = 1; attempt <= kDevnodeAttempts; ++attempt) {
        std::uint32_t code = 0;
        const bool ran = runDevnode(buildFolder, u"install " + quoted(stagedInf) + u" " + quoted(statePath), code);
        outcome = classifyDevnodeResult(ran, code, attempt);
        if (outcome.kind != DevnodeClass::Retry) break;
        logLine(u"KOVA's audio device is busy; trying again (attempt %d of %d)", static_cast<int>(attempt),
                static_cast<int>(kDevnodeAttempts));
        p::Sleep(kBusyRetryMs);
    }
    if (outcome.kind == DevnodeClass::FailedNoRollback) {
        retireCandidate(stagedInf, previousInf);
        return outcome.exitCode;
    }
    if (outcome.kind == DevnodeClass::FailedRollback) {
        if (rollbackDriver(stagingRoot, buildFolder, previousBuild, previousInf)) pi::deleteProtectedFile(statePath);
        retireCandidate(stagedInf, previousInf);
        return outcome.exitCode;
    }
    pi::deleteProtectedFile(statePath);

    const bool pending = outcome.kind == DevnodeClass::Pending;
    if (pending) {
        writeSteamDword(u"DriverPendingBuild", build);
        logLine(u"the driver switch is pending; the KOVA app completes it on its next launch");
    } else {
        const std::u16string newOemInf = boundOemInfName();
        if (!writeSteamDword(u"InstalledDriverBuild", build) || !writeSteamString(u"InstalledInf", stagedInf))
            return kExitInternalError;
        if (!newOemInf.empty()) writeSteamString(u"OemInf", newOemInf);
        else deleteSteamValue(u"OemInf");
        deleteSteamValue(u"DriverPendingBuild");
        if (!previousOemInf.empty() && !updater::equalsIgnoringCase(previousOemInf, newOemInf) &&
            isOemInfName(previousOemInf)) {
            if (p::SetupUninstallOEMInfW(previousOemInf.c_str(), 0, nullptr))
                logLine(u"removed the previous driver package %ls", previousOemInf.c_str());
            else
                logLine(u"kept the previous driver package %ls (error %lu)", previousOemInf.c_str(), p::GetLastError());
        }
        pruneBuildFolders(stagingRoot, build);
    }

    if (!swapEngineFolder(productFolder, engineStaging) || !writeSteamString(u"InstalledEngineVersion", engineVersion))
        return kExitInternalError;
    if (!pending) removeEarlierInstallScriptValues(installScriptValueName(build, engineVersion));
    // The engine stands down while the marker is held: it is started once the marker is gone.
    const bool registered = registerEarlyEngineTask(productFolder + u"\\engine", false);
    deleteSteamValue(u"LastError");
    lease.release();
    if (registered && !pending) runEarlyEngineTaskNow(true);
    logLine(u"exit 0");
    return kExitOk;
}

}  // namespace

}  // namespace kova::steam_setup
