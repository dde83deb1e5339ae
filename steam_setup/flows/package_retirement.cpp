/*
 * Removes the product's packages from the driver store, starting from the INF kept in a staging
 * folder. The INF's identity selects the published copies, and the copy bound to the device is
 * left out. A whole-root pass repeats this for each build folder, and the boolean result tells the
 * caller whether a folder can go or must stay for a later try.
 */
#include "steam_setup/flows/package_retirement.h"

#include <vector>

#include "devnode/package/inf_identity.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/setupapi/driver_store.h"
#include "steam_setup/flows/install_flow.h"
#include "steam_setup/package_copy.h"
#include "steam_setup/setup_paths.h"
#include "steam_setup/setup_log.h"
#include "updater/trust/install_paths.h"

namespace kova::steam_setup {

namespace p = kova::platform;
namespace pi = kova::privileged_input;

bool retireStagedPackages(const std::u16string& stagedInf) {
    const pi::File inf =
        pi::File::openAbsolute(stagedInf, packageFileSizeLimit(u"kova_audio.inf"), pi::kReadAccess, pi::loadNativeApi());
    // An INF that cannot be opened yields no identity to search by, so it counts as nothing to
    // retire.
    if (inf.empty()) return true;
    devnode::InfIdentity identity;
    if (!devnode::readInfIdentity(inf.path(), u"", identity, &inf) || !devnode::isKovaPackageIdentity(identity))
        return true;
    std::vector<std::u16string> names;
    if (!devnode::listExactPackages(identity, names)) {
        logLine(u"could not list the driver store's copies of \"%ls\"", stagedInf.c_str());
        return false;
    }
    // Empty when no single device is bound; then no copy is skipped here, and the uninstall call,
    // made without a force flag, refuses one in use.
    const std::u16string running = boundOemInfName();
    bool whole = true;
    for (const std::u16string& name : names) {
        if (updater::equalsIgnoringCase(name, running)) continue;
        if (p::SetupUninstallOEMInfW(name.c_str(), 0, nullptr)) {
            logLine(u"removed the driver package %ls of \"%ls\"", name.c_str(), stagedInf.c_str());
            continue;
        }
        const p::DWORD error = p::GetLastError();
        // The copy went away after the listing, which is the wanted end state, so the result stays
        // true.
        if (error == p::ERROR_FILE_NOT_FOUND) continue;
        logLine(u"kept the driver package %ls of \"%ls\" (error %lu)", name.c_str(), stagedInf.c_str(), error);
        whole = false;
    }
    return whole;
}

// The names are gathered before any caller acts on them, so removing folders cannot disturb the
// enumeration. A root that cannot be listed gives an empty list.
std::vector<std::u16string> buildFolderNames(const std::u16string& stagingRoot) {
    std::vector<std::u16string> names;
    p::WIN32_FIND_DATAW entry{};
    const std::u16string pattern = stagingRoot + u"\\*";
    const p::HANDLE find =
        p::FindFirstFileExW(pattern.c_str(), p::FindExInfoBasic, &entry, p::FindExSearchNameMatch, nullptr, 0);
    if (find == p::INVALID_HANDLE_VALUE) return names;
    do {
        const std::u16string name = entry.cFileName;
        if (isBuildFolderName(name)) names.push_back(name);
    } while (p::FindNextFileW(find, &entry));
    p::FindClose(find);
    return names;
}

bool retireEveryStagedPackage(const std::u16string& stagingRoot) {
    bool whole = true;
    for (const std::u16string& name : buildFolderNames(stagingRoot)) {
        // One failure does not stop the loop; the remaining folders are still retired.
        if (!retireStagedPackages(stagingRoot + u"\\" + name + u"\\kova_audio.inf")) whole = false;
    }
    return whole;
}

}  // namespace kova::steam_setup
