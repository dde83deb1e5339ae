/*
 * Decides whether a staged driver package may be used, by tying its five files to one another and
 * to the build number the caller expects. The INF's version comes first, then the files' digests,
 * the INF's identity and the signatures. These findings are gathered in one expected-release
 * record, against which the metadata is checked near the end; the driver image must then carry the
 * matching marker. All five files stay open throughout, so the order of the steps matters but no
 * file is opened anew by this function between them.
 */
#include "steam_setup/package/package_check.h"

#include <array>
#include <vector>

#include "devnode/package/inf_identity.h"
#include "kova/platform/setupapi/inf_file.h"
#include "steam_setup/exit_codes.h"
#include "steam_setup/gate/digest_text.h"
#include "steam_setup/gate/signature_gate.h"
#include "steam_setup/package/driver_version.h"
#include "steam_setup/package_copy.h"
#include "steam_setup/release/release_metadata.h"
#include "steam_setup/setup_log.h"

namespace kova::steam_setup {

namespace p = kova::platform;
namespace pi = kova::privileged_input;

// Called once all five files are open and before any of them is read.
void (*packageFilesHeldObserver)() = nullptr;

namespace {

constexpr p::DWORD kDateUnits = 32;
constexpr p::DWORD kVersionUnits = 128;

// The view borrows the vector's memory, so the vector must outlive it and not be resized.
std::string_view bytesOf(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Date and version are written only on success. The INF is parsed by path, so the caller's open
// file has to stay open during the call.
bool readInfDriverVer(const pi::File& inf, std::u16string& date, std::u16string& version) {
    if (inf.empty()) return false;
    const std::u16string path = inf.path();
    p::UINT errorLine = 0;
    p::HINF handle = p::SetupOpenInfFileW(path.c_str(), nullptr, p::INF_STYLE_WIN4 | p::INF_STYLE_CACHE_DISABLE, &errorLine);
    if (handle == p::INVALID_HANDLE_VALUE || handle == nullptr) return false;
    p::INFCONTEXT line{};
    char16_t dateText[kDateUnits] = {};
    char16_t versionText[kVersionUnits] = {};
    // Field 0 would be the key, so the date is field 1 and the version field 2. A missing field,
    // an empty one or one too long for its buffer makes the whole read fail.
    const bool ok = p::SetupFindFirstLineW(handle, u"Version", u"DriverVer", &line) &&
                    p::SetupGetStringFieldW(&line, 1, dateText, kDateUnits, nullptr) &&
                    p::SetupGetStringFieldW(&line, 2, versionText, kVersionUnits, nullptr) && dateText[0] != 0 &&
                    versionText[0] != 0;
    p::SetupCloseInfFile(handle);
    if (!ok) return false;
    date = dateText;
    version = versionText;
    return true;
}

int verifyDepotDriverPackage(const std::u16string& folderPath, std::uint32_t driverBuild) {
    const pi::Directory folder = pi::Directory::openAbsolute(folderPath, pi::loadNativeApi());
    // Every open is made; the five stay open until the check is over.
    std::array<pi::File, 5> files;
    bool allOpen = !folder.empty();
    for (std::size_t i = 0; i < files.size(); ++i) {
        // The fixed indexes used below rely on the order of kPackageFiles: INF, image, catalogue,
        // metadata, helper.
        files[i] = pi::Directory::openFile(folder, kPackageFiles[i], packageFileSizeLimit(kPackageFiles[i]), pi::kReadAccess);
        allOpen = allOpen && !files[i].empty();
    }
    if (!allOpen) return kExitVerificationFailed;
    if (packageFilesHeldObserver) packageFilesHeldObserver();
    const pi::File& inf = files[0];
    const pi::File& image = files[1];
    const pi::File& catalog = files[2];
    const pi::File& metadata = files[3];
    const pi::File& helper = files[4];

    ExpectedDriverRelease expected;
    std::array<std::uint32_t, 4> parts{};
    if (!readInfDriverVer(inf, expected.infDate, expected.infVersion) || !parseDriverVerVersion(expected.infVersion, parts)) {
        logLine(u"the staged INF has no valid DriverVer");
        return kExitVerificationFailed;
    }
    const std::uint32_t build = driverBuildOf(parts);
    // This has an exit code of its own: the INF's version is well formed, but the number passed in
    // is for another build.
    if (build != driverBuild) {
        logLine(u"driverBuild %lu does not match the staged INF DriverVer %ls (%lu)", static_cast<unsigned long>(driverBuild),
                expected.infVersion.c_str(), static_cast<unsigned long>(build));
        return kExitInvalidArguments;
    }

    std::vector<std::uint8_t> infBytes, imageBytes, catalogBytes, metadataBytes;
    // Each file is read once, and the digests, the metadata check and the marker search all work
    // on these same buffers.
    if (!pi::readBounded(inf, infBytes) || !pi::readBounded(image, imageBytes) || !pi::readBounded(catalog, catalogBytes) ||
        !pi::readBounded(metadata, metadataBytes) || !sha256Hex(bytesOf(infBytes), expected.infDigest) ||
        !sha256Hex(bytesOf(imageBytes), expected.imageDigest) || !sha256Hex(bytesOf(catalogBytes), expected.catalogDigest)) {
        logLine(u"the staged package could not be read");
        return kExitVerificationFailed;
    }

    // What the device-node helper's removal would refuse is never bound.
    if (!devnode::isKovaPackageFile(inf)) {
        logLine(u"the staged INF is not the KOVA driver package (provider, class or catalogue)");
        return kExitVerificationFailed;
    }

    // The image's signer digest is kept for the metadata check, so this step has to come before
    // it. The catalogue passes the same gate without its digest being kept, and the helper goes
    // through the release gate. The first refusal skips the remaining gates.
    if (!verifyWhcpSigner(image.path(), &expected.imageSignerDigest) || !verifyWhcpSigner(catalog.path()) ||
        !verifyReleaseSigner(helper.path())) {
        return kExitVerificationFailed;
    }

    std::u16string error;
    // The record must be complete by now: date and version, three file digests and the image
    // signer's digest.
    if (!checkReleaseMetadata(bytesOf(metadataBytes), expected, kShmInterfaceVersion, kStatusSchemaVersion, &error)) {
        logLine(u"%ls", error.c_str());
        return kExitVerificationFailed;
    }
    // The marker text is built from the INF's version and the two interface versions, so an image
    // from another release fails here even if its signature is good.
    if (!containsMarker(bytesOf(imageBytes), releaseMarkerText(expected.infVersion, kShmInterfaceVersion, kStatusSchemaVersion))) {
        logLine(u"the driver image does not carry this release's ABI marker");
        return kExitVerificationFailed;
    }
    logLine(u"verified staged driver package %ls %ls in \"%ls\"", expected.infDate.c_str(), expected.infVersion.c_str(),
            folder.path().c_str());
    return kExitOk;
}

}  // namespace kova::steam_setup
