/*
 * Brings the engine from the depot into a staging folder and accepts it only by what the copies
 * themselves show. placeEngine leads: walkDepot collects the files that kEngineFiles knows and
 * refuses any stranger, then the required files are looked for, all are copied, each copy is
 * checked by its kind, and the version is compared last. The collected relative paths carry
 * through all these steps, which is why later lookups of them cannot miss. The first fault ends
 * the work with false, and files copied by then stay in the staging folder.
 */
#include "steam_setup/engine_placement/engine_placement.h"

#include <cstring>
#include <vector>

#include "kova/platform/files/file_system.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "kova/platform/system/version_info.h"
#include "steam_setup/gate/build_settings.h"
#include "steam_setup/gate/digest_text.h"
#include "steam_setup/gate/signature_gate.h"
#include "steam_setup/package_copy.h"
#include "steam_setup/protected_folders.h"
#include "steam_setup/setup_log.h"
#include "updater/trust/install_paths.h"

namespace kova::steam_setup {

namespace p = kova::platform;
namespace pi = kova::privileged_input;

namespace {

// These three are the depot entries accepted beside kEngineFiles: the two folders are walked into,
// and the readme is tolerated but not copied.
constexpr char16_t kModelsFolder[] = u"models";
constexpr char16_t kModelFolder[] = u"models\\nr";
constexpr char16_t kModelReadme[] = u"models\\nr\\dfn3_stream.README.md";
constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BDu;
// Bounds the buffer allocated for a version resource to 1 MiB, whatever size the file claims.
constexpr p::DWORD kVersionBlockLimit = 1048576;

bool same(std::u16string_view a, std::u16string_view b) { return updater::equalsIgnoringCase(a, b); }

bool isExistingFolder(const std::u16string& path) {
    const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
    // The invalid value has all bits set, the directory bit too, so without the first test a
    // missing path would count as a folder.
    return attributes != p::INVALID_FILE_ATTRIBUTES && (attributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The protection is handed over with the creation itself, so the folder does not exist for a
// moment with inherited rights.
bool createStagingSubfolder(const std::u16string& path) {
    p::PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!p::ConvertStringSecurityDescriptorToSecurityDescriptorW(kProtectionSddl, 1, &descriptor, nullptr)) {
        logLine(u"could not create \"%ls\" (error %lu)", path.c_str(), p::GetLastError());
        return false;
    }
    p::SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, p::FALSE};
    const bool created = p::CreateDirectoryW(path.c_str(), &attributes) != p::FALSE;
    // Read before LocalFree, which could overwrite the last error.
    const p::DWORD error = p::GetLastError();
    p::LocalFree(descriptor);
    if (!created) logLine(u"could not create \"%ls\" (error %lu)", path.c_str(), error);
    return created;
}

// The collected files of the depot's tree, in walking order; false (logged) at the first fault.
bool walkDepot(const pi::Directory& depot, std::vector<std::u16string>& collected) {
    // Folders still to walk, as paths relative to the depot; the empty path is the depot itself.
    // The root pushes "models", that pushes "models\nr", and there the model file is collected
    // under its whole relative path.
    std::vector<std::u16string> stack{u""};
    while (!stack.empty()) {
        const std::u16string folderPath = stack.back();
        stack.pop_back();
        const pi::Directory folder = folderPath.empty() ? depot : pi::Directory::openSubdirectory(depot, folderPath);
        std::vector<pi::Directory::Entry> entries;
        if (folder.empty() || !folder.listEntries(entries, kEngineListingLimit)) {
            logLine(u"could not list the depot engine directory \"%ls\"", folderPath.c_str());
            return false;
        }
        for (const pi::Directory::Entry& entry : entries) {
            const std::u16string relative = folderPath.empty() ? entry.name : folderPath + u"\\" + entry.name;
            bool expected = false;
            // Tested first: a junction carries the directory attribute as well and would otherwise
            // be followed when named "models".
            if ((entry.attributes & p::FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                expected = false;
            } else if ((entry.attributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0) {
                expected = same(relative, kModelsFolder) || same(relative, kModelFolder);
                if (expected) stack.push_back(relative);
            } else if (findEngineFileEntry(relative)) {
                expected = true;
                collected.push_back(relative);
            } else {
                // Accepted without being collected, so the readme does not reach the staging
                // folder.
                expected = same(relative, kModelReadme);
            }
            if (!expected) {
                logLine(u"engine directory has unexpected entry \"%ls\"", relative.c_str());
                return false;
            }
        }
    }
    return true;
}

bool copyEngineFile(const pi::Directory& depot, const std::u16string& stagingPath, const std::u16string& relative) {
    // Safe to dereference only for paths from walkDepot, which collects just those this lookup
    // finds.
    const EngineFile entry = *findEngineFileEntry(relative);
    // The parent folders, shortest first.
    for (std::size_t at = relative.find(u'\\'); at != std::u16string::npos; at = relative.find(u'\\', at + 1)) {
        // For "models\nr\dfn3_stream.onnx" this makes "models" and then "models\nr", as
        // CreateDirectoryW creates one level only. A name without a backslash needs no folder.
        const std::u16string folder = stagingPath + u"\\" + relative.substr(0, at);
        if (!isExistingFolder(folder) && !createStagingSubfolder(folder)) return false;
    }
    // Splits at the last backslash: "models\nr\dfn3_stream.onnx" goes into "models\nr" as
    // "dfn3_stream.onnx", while "kova_engine.exe" goes straight into the staging folder.
    const std::size_t slash = relative.rfind(u'\\');
    const std::u16string destinationPath = slash == std::u16string::npos ? stagingPath : stagingPath + u"\\" + relative.substr(0, slash);
    const std::u16string leaf = slash == std::u16string::npos ? relative : relative.substr(slash + 1);
    const pi::Directory destination = pi::Directory::openAbsolute(destinationPath, pi::loadNativeApi());
    const pi::File source = pi::Directory::openFile(depot, relative, entry.sizeLimit, pi::kReadAccess);
    if (destination.empty() || source.empty() || !copyFileProtected(source, destination, leaf, entry.sizeLimit)) {
        logLine(u"could not copy engine file \"%ls\"", relative.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::optional<EngineFile> findEngineFileEntry(std::u16string_view relativePath) {
    for (const EngineFile& entry : kEngineFiles) {
        if (same(relativePath, entry.relativePath)) return entry;
    }
    return std::nullopt;
}

// The kind picks the check: a signer for programs and libraries, a fixed SHA-256 for the model,
// which is read whole into memory. A kind outside the enum falls through to false.
bool checkStagedEngineFile(const std::u16string& path, const EngineFile& entry) {
    const pi::File file = pi::File::openAbsolute(path, entry.sizeLimit, pi::kReadAccess, pi::loadNativeApi());
    if (file.empty()) return false;
    switch (entry.kind) {
    case EngineFileKind::ReleaseExecutable: return verifyReleaseSigner(file.path());
    case EngineFileKind::MicrosoftLibrary: return verifyMicrosoftSigner(file.path());
    case EngineFileKind::PinnedModel: {
        std::vector<std::uint8_t> bytes;
        std::u16string digest;
        // Each step needs the one before it. 64 is the length of a SHA-256 digest in hex, two
        // digits for each of 32 bytes.
        const bool pinned = pi::readBounded(file, bytes) &&
                            sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), digest) &&
                            digest.size() == 64 && sameSha256Hex(digest, kPinnedModelSha256);
        if (!pinned) logLine(u"\"%ls\" is not the pinned noise-reduction model", path.c_str());
        return pinned;
    }
    }
    return false;
}

// Each word holds two 16-bit parts, the higher one first: 0x00010002 and 0x00030000 give "1.2.3",
// while 0x00030004 as the second word gives the empty text.
std::u16string formatFileVersion(std::uint32_t ms, std::uint32_t ls) {
    if ((ls & 0xFFFFu) != 0) return {};
    return p::widen(std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFFu) + "." + std::to_string(ls >> 16));
}

std::u16string readFileVersion(const std::u16string& path) {
    p::DWORD handle = 0;
    const p::DWORD size = p::GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0 || size > kVersionBlockLimit) return {};
    std::vector<std::uint8_t> block(size, 0);
    if (!p::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return {};
    void* fixed = nullptr;
    p::UINT length = 0;
    // 52 bytes is the size of VS_FIXEDFILEINFO, thirteen 32-bit fields. The pointer leads into
    // `block`, so it is good only as long as that lives.
    if (!p::VerQueryValueW(block.data(), u"\\", &fixed, &length) || !fixed || length < 52) return {};
    std::uint32_t words[4];
    std::memcpy(words, fixed, sizeof words);
    if (words[0] != kFixedInfoSignature) return {};
    // dwSignature, dwStrucVersion, dwFileVersionMS, dwFileVersionLS.
    return formatFileVersion(words[2], words[3]);
}

// The staging folder has to exist already. `version` is left as it was when a step before the
// version check fails.
bool placeEngine(const pi::Directory& depot, const std::u16string& stagingPath, std::u16string& version) {
    if (depot.empty()) {
        logLine(u"the depot has no engine directory");
        return false;
    }
    std::vector<std::u16string> collected;
    if (!walkDepot(depot, collected)) return false;
    // Done before any copying, so an incomplete depot leaves the staging folder untouched.
    for (const EngineFile& entry : kEngineFiles) {
        if (!entry.required) continue;
        bool present = false;
        for (const std::u16string& relative : collected) present = present || same(relative, entry.relativePath);
        if (!present) {
            logLine(u"the depot engine has no %ls", entry.relativePath);
            return false;
        }
    }
    for (const std::u16string& relative : collected) {
        if (!copyEngineFile(depot, stagingPath, relative)) return false;
    }
    // Every check runs on the protected copies, which no one else can change.
    for (const std::u16string& relative : collected) {
        if (!checkStagedEngineFile(stagingPath + u"\\" + relative, *findEngineFileEntry(relative))) return false;
    }
    version = readFileVersion(stagingPath + u"\\kova_engine.exe");
    // An unreadable version arrives here as the empty text and is turned down by the same
    // comparison.
    if (version != kReleaseEngineVersion) {
        logLine(u"the staged engine is version \"%ls\", not this release's %ls", version.c_str(), kReleaseEngineVersion);
        return false;
    }
    logLine(u"verified staged engine %ls in \"%ls\"", version.c_str(), stagingPath.c_str());
    return true;
}

}  // namespace kova::steam_setup
