/*
 * Builds a protected copy of the driver package in a staging folder, one size-limited file at a
 * time. copyDriverPackage first lists the source folder and goes on only if it holds the known
 * names as plain files and nothing else; it then opens each source through that same folder handle
 * and passes it to copyFileProtected. When a copy fails midway, the files already copied stay in
 * staging, so a false result means the folder may be incomplete.
 */
#include "steam_setup/package_copy.h"

#include <vector>

#include "kova/platform/files/file_system.h"
#include "kova/platform/security/security.h"
#include "steam_setup/protected_folders.h"
#include "steam_setup/setup_log.h"
#include "updater/trust/install_paths.h"

namespace kova::steam_setup {

namespace p = kova::platform;
namespace pi = kova::privileged_input;

namespace {

// One above the five package names, which leaves room for a surplus entry to be seen.
constexpr std::size_t kPackageListingLimit = 6;

struct SizeLimit {
    const char16_t* name;
    std::uint64_t bytes;
};

// Every name in kPackageFiles needs a row here: a name without one gets limit 0, which
// copyFileProtected refuses, and the whole package copy then fails. The metadata's 1048576 equals
// kReleaseMetadataLimit, so the copy and the later check accept the same largest size.
constexpr SizeLimit kSizeLimits[] = {
    {u"kova_audio.inf", 4194304ull},           {u"kova_audio.sys", 67108864ull},
    {u"kova_audio.cat", 16777216ull},          {u"kova_driver_release.json", 1048576ull},
    {u"kova_devnode.exe", 33554432ull},
};

bool isPackageName(const std::u16string& name) {
    for (const char16_t* known : kPackageFiles) {
        if (updater::equalsIgnoringCase(name, known)) return true;
    }
    return false;
}

}  // namespace

std::uint64_t packageFileSizeLimit(const std::u16string& name) {
    for (const SizeLimit& limit : kSizeLimits) {
        if (updater::equalsIgnoringCase(name, limit.name)) return limit.bytes;
    }
    return 0;
}

bool copyFileProtected(const pi::File& source, const pi::Directory& destination, const std::u16string& leafName,
                       std::uint64_t sizeLimit) {
    // These tests come before anything is created, so a refusal leaves the destination untouched.
    // A source of exactly sizeLimit bytes passes.
    if (source.empty() || source.state()->identityValid == 0 || destination.empty() || sizeLimit == 0 ||
        source.state()->size > sizeLimit)
        return false;
    p::PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!p::ConvertStringSecurityDescriptorToSecurityDescriptorW(kProtectionSddl, 1, &descriptor, nullptr)) return false;
    pi::File copy;
    pi::Directory::createFile(destination, copy, leafName, sizeLimit, descriptor);
    // Freed before the result is looked at, so that success and failure both release it.
    p::LocalFree(descriptor);
    if (copy.empty()) return false;
    if (pi::copyFileContents(copy, source)) return true;
    // No partial copy stays behind under the name.
    const p::DWORD error = p::GetLastError();
    // Deleting and closing can change the last error, so it is saved before them and put back
    // after.
    pi::deleteByHandle(copy);
    copy.close();
    p::SetLastError(error);
    return false;
}

bool copyDriverPackage(const pi::Directory& driverFolder, const std::u16string& stagingPath,
                       const std::function<void()>& afterEachFile) {
    if (driverFolder.empty()) return false;
    const pi::Directory staging = pi::Directory::openAbsolute(stagingPath, pi::loadNativeApi());
    if (staging.empty()) return false;
    std::vector<pi::Directory::Entry> entries;
    if (!driverFolder.listEntries(entries, kPackageListingLimit)) return false;
    bool allAccepted = true;
    std::size_t accepted = 0;
    // The loop goes on past a bad entry so that each one listed gets its own log line.
    for (const pi::Directory::Entry& entry : entries) {
        const bool plainFile =
            (entry.attributes & (p::FILE_ATTRIBUTE_DIRECTORY | p::FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
        if (isPackageName(entry.name) && plainFile) {
            ++accepted;
            continue;
        }
        logLine(u"driver directory has unexpected entry \"%ls\"", entry.name.c_str());
        allAccepted = false;
    }
    // The count catches a missing file: four known files and nothing else leave allAccepted true,
    // but accepted is 4 and not 5.
    if (!allAccepted || accepted != std::size(kPackageFiles)) {
        logLine(u"driver directory is not exactly the five-file package");
        return false;
    }
    for (const char16_t* name : kPackageFiles) {
        const std::uint64_t limit = packageFileSizeLimit(name);
        pi::File source = pi::Directory::openFile(driverFolder, name, limit, pi::kReadAccess);
        const bool copied = copyFileProtected(source, staging, name, limit);
        source.close();
        if (!copied) return false;
        if (afterEachFile) afterEachFile();
    }
    return true;
}

}  // namespace kova::steam_setup
