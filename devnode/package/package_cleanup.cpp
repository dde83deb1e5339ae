// Finding and uninstalling the published copies of one exact package: every copy with the
// package's hash must carry its whole identity, or nothing is uninstalled.
#include <vector>

#include "devnode/console.h"
#include "devnode/package/inf_identity.h"
#include "devnode/text_rules.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/setupapi/driver_store.h"

namespace kova::devnode {

namespace {

namespace p = kova::platform;
namespace pi = kova::privileged_input;

// Upper bound handed to the folder listing. If the listing fails, the whole visit fails and
// nothing is uninstalled.
constexpr std::size_t kInfListingLimit = 200000;

// Leaves out `publishedName`, which the expected package does not have, and the two match flags,
// which listExactPackages requires of both records through isKovaPackageIdentity.
bool sameIdentity(const InfIdentity& a, const InfIdentity& b) {
    return equalsIgnoreAsciiCase(a.packageInfName, b.packageInfName) &&
           equalsIgnoreAsciiCase(a.packageCatalogName, b.packageCatalogName) &&
           equalsIgnoreAsciiCase(a.providerName, b.providerName) && equalsIgnoreAsciiCase(a.infClass, b.infClass) &&
           equalsIgnoreAsciiCase(a.classGuid, b.classGuid) && equalsIgnoreAsciiCase(a.catalogFile, b.catalogFile) &&
           equalsIgnoreAsciiCase(a.driverDate, b.driverDate) &&
           equalsIgnoreAsciiCase(a.driverVersion, b.driverVersion) && equalsIgnoreAsciiCase(a.sha256, b.sha256);
}

// Calls `visit` (name, text path, open file) for every published OEM INF in the folder whose
// bytes hash to `sha256`; false when the folder cannot be listed or a visit says so.
template <class Visit>
bool visitPublishedWithHash(const std::u16string& infDirectory, const std::u16string& sha256, const Visit& visit) {
    const pi::Directory folder = pi::Directory::openAbsolute(infDirectory, pi::loadNativeApi());
    std::vector<pi::Directory::Entry> entries;
    if (folder.empty() || !folder.listEntries(entries, kInfListingLimit)) return false;
    for (const pi::Directory::Entry& entry : entries) {
        // Folders and reparse points are skipped before anything is opened, so a link named like
        // an OEM INF is not visited.
        if ((entry.attributes & (p::FILE_ATTRIBUTE_DIRECTORY | p::FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
        if (!isPublishedOemInfName(entry.name)) continue;
        const pi::File file = pi::Directory::openFile(folder, entry.name, pi::kPackageInputLimit, pi::kReadAccess);
        // A file that will not open or hash is passed over like one with other bytes. Only a
        // failed listing or a visit returning false makes the result false.
        if (file.empty()) continue;
        const std::u16string path = infDirectory + u"\\" + entry.name;
        std::u16string hash;
        if (!sha256File(path, hash, &file) || !equalsIgnoreAsciiCase(hash, sha256)) continue;
        if (!visit(entry.name, path, file)) return false;
    }
    return true;
}

}  // namespace

// Takes the identity of a package INF, so a record with a published name is refused. The result is
// all or nothing: either every copy found with the hash carries the whole identity, or `names` is
// empty and the answer is false.
bool listExactPackages(const InfIdentity& expected, std::vector<std::u16string>& names) {
    names.clear();
    if (!expected.publishedName.empty() || !isKovaPackageIdentity(expected)) {
        writeError(u"kova_devnode: expected uninstall INF does not carry the exact KOVA package contract\n");
        return false;
    }
    std::u16string infDirectory;
    if (!windowsInfDirectory(infDirectory)) {
        reportApiFailure(u"GetWindowsDirectory(package cleanup)", p::GetLastError());
        return false;
    }
    const bool listed = visitPublishedWithHash(
        infDirectory, expected.sha256, [&](const std::u16string& name, const std::u16string& path, const pi::File& file) {
            InfIdentity published;
            if (!readInfIdentity(path, name, published, &file) || !isPublishedOemInfName(name) ||
                !isKovaPackageIdentity(expected) || !isKovaPackageIdentity(published) ||
                !sameIdentity(expected, published)) {
                writeError(u"kova_devnode: exact-hash package %ls changed or failed structured identity validation; "
                           u"retaining all remaining packages\n",
                           name.c_str());
                // One bad copy discards the names already gathered and stops the walk. With three
                // copies of which the second fails, the list ends empty and the third is not
                // visited.
                names.clear();
                return false;
            }
            names.push_back(name);
            return true;
        });
    if (!listed) {
        names.clear();
        return false;
    }
    sortIgnoringCase(names);
    // Each name is compared only with the last one kept, so this relies on the sort having put
    // equal names side by side: `OEM3.inf` and `oem3.inf` leave one entry.
    std::vector<std::u16string> unique;
    for (std::u16string& name : names) {
        if (unique.empty() || !equalsIgnoreAsciiCase(unique.back(), name)) unique.push_back(std::move(name));
    }
    names = std::move(unique);
    return true;
}

// Selects by hash and recorded source name alone, without the package contract. The visitor
// returns true in every case, so a copy whose source names cannot be read is left out of the list
// instead of ending the search.
bool listPublishedCopies(const std::u16string& sha256, std::vector<std::u16string>& names) {
    names.clear();
    std::u16string infDirectory;
    if (sha256.size() != 64 || !windowsInfDirectory(infDirectory)) return false;
    return visitPublishedWithHash(infDirectory, sha256,
                                  [&](const std::u16string& name, const std::u16string& path, const pi::File&) {
                                      std::u16string infName, catalogName;
                                      if (readPublishedInfSourceNames(path, infName, catalogName) &&
                                          equalsIgnoreAsciiCase(infName, u"kova_audio.inf")) {
                                          names.push_back(name);
                                      }
                                      return true;
                                  });
}

namespace {

// Uninstalls every name `list` gives, then proves that `list` gives none.
template <class List>
bool uninstallListed(const List& list, std::size_t& removed) {
    // Counts successful uninstalls as they happen, so after a failure it still tells how many
    // packages are already gone.
    removed = 0;
    std::vector<std::u16string> names;
    // The list is complete before the first uninstall, so a failed identity check in
    // listExactPackages leaves every package in place.
    if (!list(names)) return false;
    for (const std::u16string& name : names) {
        // Flags of 0 do not force the removal: Windows refuses while a device still uses the
        // package, and that error ends the run below.
        if (p::SetupUninstallOEMInfW(name.c_str(), 0, nullptr)) {
            ++removed;
            writeOutput(u"kova_devnode: removed authenticated driver package %ls\n", name.c_str());
            continue;
        }
        const p::DWORD error = p::GetLastError();
        // The package vanished between listing and removal. That is the wanted end state, so the
        // loop goes on, but it is not counted as removed.
        if (error == p::ERROR_FILE_NOT_FOUND) continue;
        reportApiFailure(u"SetupUninstallOEMInf(exact KOVA package)", error);
        return false;
    }
    // Listing again checks the outcome instead of trusting the return codes. A second listing that
    // fails is a failure too, even if each uninstall succeeded.
    if (!list(names)) return false;
    if (!names.empty()) {
        writeError(u"kova_devnode: %zu authenticated KOVA package(s) remain after cleanup\n", names.size());
        return false;
    }
    return true;
}

}  // namespace

// Both listings, before and after the removal, repeat the full identity check against `expected`.
bool uninstallExactPackages(const InfIdentity& expected, std::size_t& removed) {
    return uninstallListed([&](std::vector<std::u16string>& names) { return listExactPackages(expected, names); },
                           removed);
}

// Same removal and recheck, with the hash and source name as the only test.
bool uninstallPublishedCopies(const std::u16string& sha256, std::size_t& removed) {
    return uninstallListed([&](std::vector<std::u16string>& names) { return listPublishedCopies(sha256, names); },
                           removed);
}

}  // namespace kova::devnode
