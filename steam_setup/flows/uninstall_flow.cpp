// "uninstall": this installation's programs stopped, the device and the package the store setup
// staged removed by the staged helper, the logon task when it is this install's, the engine
// folders, the staging root with the log and the store key in both views; nothing else.
#include <string>
#include <vector>

#include "devnode/package/inf_identity.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/registry/registry.h"
#include "kova/platform/registry/registry_tree.h"
#include "kova/platform/setupapi/driver_store.h"
#include "steam_setup/elevation.h"
#include "steam_setup/exit_codes.h"
#include "steam_setup/flows/install_flow.h"
#include "steam_setup/flows/package_retirement.h"
#include "steam_setup/helper/helper_runs.h"
#include "steam_setup/maintenance_marker.h"
#include "steam_setup/package_copy.h"
#include "steam_setup/process_stop.h"
#include "steam_setup/protected_folders.h"
#include "steam_setup/setup_log.h"
#include "steam_setup/setup_main.h"
#include "steam_setup/flows/setup_lease.h"
#include "steam_setup/setup_paths.h"
#include "steam_setup/steam_registry.h"
#include "steam_setup/task/early_engine_task.h"

namespace kova::steam_setup {

namespace p = kova::platform;
namespace pi = kova::privileged_input;

namespace {

bool isDirectory(const std::u16string& path) {
    const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
    return attributes != p::INVALID_FILE_ATTRIBUTES && (attributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool isFile(const std::u16string& path) {
    const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
    return attributes != p::INVALID_FILE_ATTRIBUTES && (attributes & p::FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The store key in one view, with everything below it; "SOFTWARE\KOVA" too when left empty.
bool deleteStoreKey(p::REGSAM view) {
    p::HKEY kova = nullptr;
    const p::LSTATUS opened = p::RegOpenKeyExW(p::HKEY_LOCAL_MACHINE, u"SOFTWARE\\KOVA", 0, view | p::KEY_ALL_ACCESS, &kova);
    if (opened == p::ERROR_FILE_NOT_FOUND) return true;
    if (opened != 0) return false;
    const p::LSTATUS tree = p::RegDeleteTreeW(kova, u"Steam");
    if (tree != 0 && tree != p::ERROR_FILE_NOT_FOUND) {
        p::RegCloseKey(kova);
        return false;
    }
    p::RegDeleteKeyExW(kova, u"Steam", view, 0);
    p::DWORD subKeys = 0, values = 0;
    if (p::RegQueryInfoKeyW(kova, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                            nullptr, nullptr) == 0 &&
        subKeys == 0 && values == 0)
        p::RegDeleteKeyExW(p::HKEY_LOCAL_MACHINE, u"SOFTWARE\\KOVA", view, 0);
    p::RegCloseKey(kova);
    return true;
}

// The helper refused the staged INF: a changed INF staged over the package the device runs.
// The helper is given that package's own bytes under its package name, and judges them itself.
bool removeWithTheRunningPackage(const std::u16string& stagingRoot, const std::u16string& helperFolder,
                                 std::uint32_t& code) {
    const std::u16string running = boundOemInfName();
    if (running.empty()) return false;
    std::vector<std::uint8_t> bytes;
    {
        // Closed before the helper runs: the driver store refuses a package someone has open.
        std::u16string textPath;
        const pi::File published = devnode::openPublishedInf(running, textPath);
        if (published.empty() || !pi::readBounded(published, bytes)) return false;
    }
    const std::u16string folder = stagingRoot + u"\\removal";
    const std::u16string inf = folder + u"\\kova_audio.inf";
    if (!recreateProtectedFolder(folder)) return false;
    const p::HANDLE file =
        p::CreateFileW(inf.c_str(), p::GENERIC_WRITE, 0, nullptr, p::CREATE_NEW, p::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == p::INVALID_HANDLE_VALUE) return false;
    p::DWORD wrote = 0;
    const bool written = p::WriteFile(file, bytes.data(), static_cast<p::DWORD>(bytes.size()), &wrote, nullptr) &&
                         wrote == bytes.size() && p::FlushFileBuffers(file);
    p::CloseHandle(file);
    if (!written) return false;
    logLine(u"the staged INF is not the package the KOVA device runs (%ls); removing the device with that package's "
            u"own INF",
            running.c_str());
    const bool ran = runDevnode(helperFolder, u"remove \"" + inf + u"\"", code);
    removeTree(folder);
    return ran;
}

// With no node left, the package the store key records is proven the product's by its contract
// alone: it comes off; one the contract does not prove stays, named. False when it could not go.
bool retireRecordedPackage() {
    const std::u16string name = readSteamString(u"OemInf");
    if (!isOemInfName(name)) return true;
    std::u16string textPath;
    bool ours = false;
    {
        // Closed before the driver store is asked: it refuses a package someone has open.
        const pi::File published = devnode::openPublishedInf(name, textPath);
        if (published.empty()) return true;
        devnode::InfIdentity identity;
        ours = devnode::readInfIdentity(textPath, name, identity, &published) && devnode::isKovaPackageIdentity(identity);
    }
    if (!ours) {
        logLine(u"kept the driver package %ls: it is not KOVA's by its package contract (provider, class or catalogue), "
                u"and no KOVA device runs it",
                name.c_str());
        return true;
    }
    if (p::SetupUninstallOEMInfW(name.c_str(), 0, nullptr) || p::GetLastError() == p::ERROR_FILE_NOT_FOUND) {
        logLine(u"removed the driver package %ls, KOVA's by its package contract", name.c_str());
        return true;
    }
    logLine(u"could not remove the driver package %ls (error %lu)", name.c_str(), p::GetLastError());
    return false;
}

}  // namespace

std::int32_t uninstallSteamDriver() {
    if (!isElevated()) return recordExitCode(kExitNotElevated);
    std::u16string programFiles;
    if (!programFilesFolder(programFiles)) return recordExitCode(kExitInternalError);
    const std::u16string stagingRoot = stagingRootFor(programFiles);
    if (pathHasReparsePoint(stagingRoot)) {
        logLine(u"refusing a reparse point on \"%ls\"", stagingRoot.c_str());
        return recordExitCode(kExitInternalError);
    }
    const std::u16string productFolder = productFolderFor(programFiles);
    // The marker lies in the product folder: one behind a link is refused before it is used.
    if (pathHasReparsePoint(productFolder)) {
        logLine(u"refusing a reparse point on \"%ls\"", productFolder.c_str());
        return recordExitCode(kExitInternalError);
    }
    // One setup at a time: nothing is read or removed before the marker is this run's. It is
    // let go last, after the store key: a setup that starts then finds nothing half removed.
    SetupLease lease(productFolder);
    switch (lease.take(true)) {
        case SetupLease::Outcome::Taken: break;
        case SetupLease::Outcome::Busy: return logExitLine(kExitInternalError);
        case SetupLease::Outcome::Failed: return recordExitCode(kExitInternalError);
    }
    if (isDirectory(stagingRoot)) openLog(stagingRoot);
    logLine(u"uninstall");

    const std::u16string installDir = readSteamString(u"InstallDir");
    const bool steamOwned = isPlainLocalDirectoryPath(installDir) && !isWebsiteEditionInstalled();
    const std::u16string engineFolder = engineFolderFor(programFiles);
    if (steamOwned) {
        if (!stopAppAndEngine(installDir, engineFolder)) return recordExitCode(kExitInternalError);
    } else {
        logLine(u"no Steam-owned KOVA device; removing Steam's state only");
    }

    std::u16string packageInf = readSteamString(u"InstalledInf");
    if (packageInf.empty() || !isFile(packageInf)) packageInf = readSteamString(u"StagedInf");

    if (steamOwned) {
        if (!packageInf.empty() && pathLiesIn(packageInf, stagingRoot) && isFile(packageInf)) {
            const std::u16string infFolder = packageInf.substr(0, packageInf.rfind(u'\\'));
            std::uint32_t code = 0;
            const std::u16string arguments = u"remove \"" + packageInf + u"\"";
            if (!runDevnode(infFolder, arguments, code)) return recordExitCode(kExitInternalError);
            if (code == 3 && !devnode::isKovaPackageFile(pi::File::openAbsolute(
                                 packageInf, packageFileSizeLimit(u"kova_audio.inf"), pi::kReadAccess, pi::loadNativeApi()))) {
                // A helper staged before every bind judged the package as removal does refuses the
                // package it bound; the depot's own helper, verified as every helper run is, takes it.
                const std::u16string depotDriver = installDir + u"\\driver";
                logLine(u"the staged helper refused the package it bound; removing it with the helper in \"%ls\"",
                        depotDriver.c_str());
                if (!runDevnode(depotDriver, arguments, code)) return recordExitCode(kExitInternalError);
            }
            std::uint32_t running = 0;
            if (code == 3 && removeWithTheRunningPackage(stagingRoot, infFolder, running)) code = running;
            if (code == 3 && boundOemInfName().empty()) {
                logLine(u"the device-node helper refused to remove \"%ls\" (exit code 3): it is not KOVA's driver "
                        u"package by its contract, and no KOVA device runs a package to compare it with; it is left in "
                        u"place",
                        packageInf.c_str());
                if (!retireRecordedPackage()) return recordExitCode(kExitInternalError);
                code = 0;
            }
            if (code == 17) {
                logLine(u"another app is still playing through KOVA; nothing was removed");
                return recordExitCode(kExitDeviceBusy);
            }
            if (code != 0) return recordExitCode(kExitInternalError);
        } else if (!boundOemInfName().empty()) {
            logLine(u"a KOVA device is present but no staged package names it");
            return recordExitCode(kExitInternalError);
        }
        // What a failed or killed upgrade published stays in the driver store beside the package
        // removed above: every build folder's package goes, each checked as the product's.
        if (!retireEveryStagedPackage(stagingRoot)) return recordExitCode(kExitInternalError);
        if (!deleteEarlyEngineTask(installDir, engineFolder)) return recordExitCode(kExitInternalError);
        for (const char16_t* name : {u"engine", u"engine.incoming", u"engine.old"}) {
            if (!removeTree(productFolder + u"\\" + name)) return recordExitCode(kExitInternalError);
        }
    }

    // The log lives in the staging root: from here on lines reach standard error only.
    closeLog();
    if (!removeTree(stagingRoot)) {
        logLine(u"could not delete \"%ls\"", stagingRoot.c_str());
        return recordExitCode(kExitInternalError);
    }
    bool registryOk = true;
    for (const p::REGSAM view : {p::KEY_WOW64_64KEY, p::KEY_WOW64_32KEY}) {
        if (!deleteStoreKey(view)) registryOk = false;
    }
    if (!registryOk) {
        // Recording the failure would write the key again.
        logLine(u"could not delete HKLM\\%ls", kSteamKey);
        return kExitInternalError;
    }
    lease.release();
    // Only when empty: a setup that took the marker since keeps it.
    if ((steamOwned || lease.madeFolder()) && isDirectory(productFolder) && !p::RemoveDirectoryW(productFolder.c_str()) &&
        steamOwned)
        logLine(u"kept \"%ls\": it holds files KOVA for Steam did not put there", productFolder.c_str());
    logLine(u"exit 0");
    return kExitOk;
}

}  // namespace kova::steam_setup
