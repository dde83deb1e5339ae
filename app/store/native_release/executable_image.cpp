/*
 * Checks one installed program against a verified release proof and hands the caller the open file
 * with its DOS path. bindExecutableImage drives the rest on one open handle: role to relative
 * path, size, SHA-256, signature, version resource, then the path once more. Hashing and the
 * signature check work through the handle, while the version calls accept just a path, so
 * shellImagePath first shows that the path leads to the same file. The output is written after the
 * last check, so a throw leaves it as it was.
 */
#include "app/store/native_release/executable_image.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "app/store/native_release/hash_object.h"
#include "kova/platform/security/code_trust.h"
#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"
#include "kova/platform/system/version_info.h"

namespace kova::native_release {

namespace p = kova::platform;
using privileged_input::Directory;
using privileged_input::File;

namespace {

// Raised just before the step itself, so an open or version read that then fails is still counted,
// while a call refused earlier is not.
std::atomic<int> gImageOpens{0};
std::atomic<int> gImageHashes{0};
std::atomic<int> gVersionReads{0};

constexpr std::size_t kHashPiece = 65536;
// In UTF-16 units, enough for the longest path Windows gives out with its NUL.
constexpr p::DWORD kFinalPathUnits = 32768;
constexpr std::size_t kVersionStringLimit = 1024;
constexpr p::DWORD kBadDevice = 1200;    // not a drive path
constexpr p::DWORD kFileInvalid = 1006;  // the path leads to another file

[[noreturn]] void failImage(const char* word) { throw std::runtime_error(word); }

bool usableHandle(p::HANDLE handle) { return handle != nullptr && handle != p::INVALID_HANDLE_VALUE; }
// The state is tested first because the handle is read through it.
bool isOpenImage(const File& file) { return file.state() != nullptr && usableHandle(file.state()->handle); }

// Layout of the version block's fixed part, filled by memcpy: thirteen 4-byte fields make the 52
// bytes asserted below, so no field may be added or widened.
struct FixedFileInfo {
    p::DWORD dwSignature, dwStrucVersion, dwFileVersionMS, dwFileVersionLS, dwProductVersionMS, dwProductVersionLS,
        dwFileFlagsMask, dwFileFlags, dwFileOS, dwFileType, dwFileSubtype, dwFileDateMS, dwFileDateLS;
};
static_assert(sizeof(FixedFileInfo) == 52);

// The signer's name for each role: its original file name, empty where it is not checked.
const char16_t* roleOriginalFilename(ExecutableRole role) {
    switch (role) {
        case kUserSetupRole: return u"kova_steam_user_setup.exe";
        case kStoreSetupRole: return u"kova_steam_setup.exe";
        // Null, not an empty string: verifyImageVersion tests the pointer to decide whether to
        // compare. kApplicationRole lands here, so its original file name is not compared.
        default: return nullptr;
    }
}

}  // namespace

namespace detail {
int imageOpensForTesting() { return gImageOpens.load(); }
int imageHashesForTesting() { return gImageHashes.load(); }
int versionReadsForTesting() { return gVersionReads.load(); }
}  // namespace detail

const char16_t* executableRolePath(ExecutableRole role) {
    switch (role) {
        case kApplicationRole: return u"KOVA.exe";
        case kUserSetupRole: return u"steam\\kova_steam_user_setup.exe";
        case kStoreSetupRole: return u"steam\\kova_steam_setup.exe";
        case kWebViewSetupRole: return u"redist\\MicrosoftEdgeWebview2Setup.exe";
        default: return nullptr;
    }
}

// An empty result must count as a refusal in the caller, never as a value to match;
// verifyImageSignature tests for it before comparing.
std::string receiptCertificateDigest(const VerifiedReceipt& receipt) {
    return receipt.verified ? receipt.authority.certificateDerSha256 : std::string();
}

std::string receiptPublisher(const VerifiedReceipt& receipt) {
    return receipt.verified ? receipt.authority.publisher : std::string();
}

// Each level is tested before it is read, because the JSON library throws its own exceptions for a
// missing key or wrong type. The empty result can never equal the dotted version built in
// verifyImageVersion, so such a receipt ends as "image_version".
std::string receiptAppVersion(const VerifiedReceipt& receipt) {
    if (!receipt.verified || !receipt.payload.is_object() || !receipt.payload.contains("release")) return {};
    const nlohmann::json& release = receipt.payload.at("release");
    if (!release.is_object() || !release.contains("app_version") || !release.at("app_version").is_string()) return {};
    return release.at("app_version").get<std::string>();
}

std::vector<std::uint8_t> digestBytes(const std::vector<std::uint8_t>& bytes, const char16_t* algorithm) {
    kova::native_release::detail::HashObject hash;
    hash.open(algorithm);
    hash.update(bytes.data(), bytes.size());
    std::vector<std::uint8_t> digest = hash.finish();
    hash.close();
    return digest;
}

std::string imageSha256Hex(const File& file) {
    if (!isOpenImage(file)) failImage("image_open");
    const p::HANDLE handle = file.state()->handle;
    p::LARGE_INTEGER start{};
    // The handle keeps its read position between calls; without the rewind a second digest of the
    // same file would start where the first one stopped.
    if (!p::SetFilePointerEx(handle, start, nullptr, p::FILE_BEGIN)) failImage("image_open");
    ++gImageHashes;
    kova::native_release::detail::HashObject hash;
    hash.open(p::BCRYPT_SHA256_ALGORITHM);
    std::vector<std::uint8_t> piece(kHashPiece);
    const std::uint64_t size = file.state()->size;
    for (std::uint64_t done = 0; done < size;) {
        // The last piece is cut to what remains: a size of 150000 is read as 65536, 65536 and
        // 18928 bytes.
        const auto want = static_cast<p::DWORD>(std::min<std::uint64_t>(kHashPiece, size - done));
        p::DWORD got = 0;
        // A short read means the file no longer has its recorded size, and is refused rather than
        // hashed as a shorter file.
        if (!p::ReadFile(handle, piece.data(), want, &got, nullptr) || got != want) failImage("image_read");
        hash.update(piece.data(), got);
        done += got;
    }
    return hexLower(hash.finish());
}

// Gives the drive-letter path of an open file, or an empty string when there is none or it no
// longer leads to that file. It does not throw for these cases itself; callers turn the empty
// result into "shell_image_path".
std::u16string shellImagePath(const File& file) {
    if (!isOpenImage(file)) return {};
    std::vector<char16_t> buffer(kFinalPathUnits);
    // Flags 0 ask for the normalized name with a drive letter. When the buffer is too small the
    // call returns the length it needs, hence the upper bound on the next line.
    const p::DWORD length = p::GetFinalPathNameByHandleW(file.state()->handle, buffer.data(), kFinalPathUnits, 0);
    if (length == 0 || length >= kFinalPathUnits) return {};
    const std::u16string final(buffer.data(), length);
    // In "\\?\C:\" the letter is at index 4, the colon at 5 and the backslash at 6, so 7 units are
    // the least. A network path, "\\?\UNC\...", has "N" at index 5 and is refused.
    if (final.size() < 7 || final.compare(0, 4, u"\\\\?\\") != 0 || final[5] != u':' || final[6] != u'\\') {
        p::SetLastError(kBadDevice);
        return {};
    }
    const std::u16string dos = final.substr(4);
    // The text alone does not show which file it leads to now, so it is opened afresh, through the
    // same native functions as the file's parent folder where there is one.
    const File again = File::openAbsolute(dos, file.state()->sizeLimit, privileged_input::kReadAccess,
                                          file.state()->parent.state() ? file.state()->parent.state()->api
                                                                       : privileged_input::loadNativeApi());
    // Volume serial and file index together identify a file. Both handles are open during the
    // comparison, so the index cannot have passed to another file.
    const bool same = isOpenImage(again) && again.state()->volumeSerial == file.state()->volumeSerial &&
                      again.state()->fileIndex == file.state()->fileIndex;
    if (!same) {
        p::SetLastError(kFileInvalid);
        return {};
    }
    return dos;
}

std::u16string requireShellImagePath(const File& file) {
    if (!isOpenImage(file)) failImage("image_open");
    std::u16string path = shellImagePath(file);
    if (path.empty()) failImage("shell_image_path");
    return path;
}

// Two conditions must hold: Windows accepts the signature and its chain, and the signing
// certificate belongs to the expected party. The first alone would admit a program signed by any
// publisher Windows trusts.
void verifyImageSignature(const File& file, const VerifiedReceipt& receipt, bool redistributable) {
    if (!isOpenImage(file)) failImage("image_open");
    const std::u16string path = shellImagePath(file);
    if (path.empty()) failImage("shell_image_path");

    // The path names the file; the handle makes the verified bytes the open file's.
    p::WINTRUST_FILE_INFO info{sizeof(p::WINTRUST_FILE_INFO), path.c_str(), file.state()->handle, nullptr};
    p::WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = p::WTD_UI_NONE;
    data.fdwRevocationChecks = p::WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = p::WTD_CHOICE_FILE;
    data.pFile = &info;
    data.dwStateAction = p::WTD_STATEACTION_VERIFY;
    // Revocation is checked for the chain without its root, using locally cached data instead of
    // fetching it.
    data.dwProvFlags = p::WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | p::WTD_CACHE_ONLY_URL_RETRIEVAL;
    p::GUID action = p::WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const p::LONG result = p::WinVerifyTrust(nullptr, &action, &data);
    bool accepted = false;
    std::string thrown;
    // Zero is the one success code. After any other result accepted stays false, and control still
    // reaches the closing call.
    if (result == 0) {
        p::CRYPT_PROVIDER_DATA* provider = p::WTHelperProvDataFromStateData(data.hWVTStateData);
        // Signer 0 is the file's primary signer, and certificate 0 of its chain is the signer's
        // own, not an issuer's.
        p::CRYPT_PROVIDER_SGNR* signer = provider ? p::WTHelperGetProvSignerFromChain(provider, 0, p::FALSE, 0) : nullptr;
        p::CRYPT_PROVIDER_CERT* leaf = signer ? p::WTHelperGetProvCertFromChain(signer, 0) : nullptr;
        if (leaf != nullptr && leaf->pCert != nullptr) {
            // An exception here must not skip the closing call below, so its word is kept and
            // thrown again afterwards.
            try {
                if (redistributable) {
                    std::array<char16_t, 512> name{};
                    p::CertGetNameStringW(leaf->pCert, p::CERT_NAME_ATTR_TYPE, 0,
                                          const_cast<char*>(p::szOID_ORGANIZATION_NAME), name.data(),
                                          static_cast<p::DWORD>(name.size()));
                    accepted = std::u16string(name.data()) == u"Microsoft Corporation";
                } else {
                    // The digest covers the whole encoded certificate, so a renewed certificate
                    // with the same subject does not match. The comparison is of text, and the
                    // receipt's digest has to be lower-case hex.
                    const std::vector<std::uint8_t> der(leaf->pCert->pbCertEncoded,
                                                        leaf->pCert->pbCertEncoded + leaf->pCert->cbCertEncoded);
                    const std::string expected = receiptCertificateDigest(receipt);
                    accepted = !expected.empty() && hexLower(digestBytes(der, p::BCRYPT_SHA256_ALGORITHM)) == expected;
                }
            } catch (const std::exception& error) {
                thrown = error.what();
            }
        }
    }
    // Releases the state that the verify call left in hWVTStateData. The provider, signer and leaf
    // pointers belong to that state and must not be used after this.
    data.dwStateAction = p::WTD_STATEACTION_CLOSE;
    p::WinVerifyTrust(nullptr, &action, &data);
    if (!thrown.empty()) throw std::runtime_error(thrown);
    if (!accepted) failImage("image_signature");
}

std::u16string readImageVersionString(const std::vector<std::uint8_t>& block, const std::u16string& table,
                                      const char16_t* key) {
    // With table "040904b0" and key "CompanyName" this asks for
    // "\StringFileInfo\040904b0\CompanyName".
    const std::u16string query = u"\\StringFileInfo\\" + table + u"\\" + key;
    void* value = nullptr;
    p::UINT length = 0;
    if (!p::VerQueryValueW(block.data(), query.c_str(), &value, &length) || value == nullptr) failImage("image_resource");
    // The value points into the block, so it is copied out. Its length can include the closing
    // NUL, which would spoil the callers' comparisons, so the text is cut at the first one.
    std::u16string text(static_cast<const char16_t*>(value), length);
    const auto end = text.find(u'\0');
    if (end != std::u16string::npos) text.resize(end);
    if (text.size() >= kVersionStringLimit) failImage("image_resource");
    return text;
}

void verifyImageVersion(const File& file, const VerifiedReceipt& receipt, ExecutableRole role) {
    // Microsoft's setup carries its own version and company name, which would not match the
    // receipt's.
    if (role == kWebViewSetupRole) return;
    const std::u16string path = requireShellImagePath(file);
    ++gVersionReads;
    p::DWORD ignored = 0;
    const p::DWORD size = p::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    // Zero is the call's failure result; the upper bound, 1 MiB, limits the allocation that
    // follows.
    if (size < 1 || size > 1048576) failImage("image_version");
    std::vector<std::uint8_t> block(size);
    if (!p::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) failImage("image_version");

    void* value = nullptr;
    p::UINT length = 0;
    if (!p::VerQueryValueW(block.data(), u"\\", &value, &length) || value == nullptr || length < sizeof(FixedFileInfo))
        failImage("image_version");
    FixedFileInfo fixed{};
    std::memcpy(&fixed, value, sizeof fixed);
    if (fixed.dwSignature != 0xFEEF04BDu) failImage("image_version");
    const std::string version = std::to_string(fixed.dwFileVersionMS >> 16) + "." +
                                std::to_string(fixed.dwFileVersionMS & 0xFFFF) + "." +
                                std::to_string(fixed.dwFileVersionLS >> 16);
    if (version != receiptAppVersion(receipt) || (fixed.dwFileVersionLS & 0xFFFF) != 0) failImage("image_version");

    if (!p::VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &value, &length) || value == nullptr ||
        length < 4)
        failImage("image_resource");
    // The first language and code page pair names the string table: 0x0409 and 1200 give
    // "040904b0". Eight digits and the NUL fill the nine characters exactly.
    std::uint16_t translation[2];
    std::memcpy(translation, value, sizeof translation);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%04x%04x", translation[0], translation[1]);
    const std::u16string table = p::widen(hex);

    // The publisher converted as UTF-8, not widened byte by byte: otherwise no non-ASCII
    // publisher could ever match.
    std::u16string publisher;
    const std::u16string company = readImageVersionString(block, table, u"CompanyName");
    const std::string expected = receiptPublisher(receipt);
    if (expected.empty() || !p::utf8ToUtf16(expected, publisher) || company != publisher) failImage("image_publisher");
    if (const char16_t* original = roleOriginalFilename(role)) {
        if (readImageVersionString(block, table, u"OriginalFilename") != original) failImage("image_filename");
    }
}

void bindExecutableImage(const ReleaseProofState& state, ExecutableRole role, VerifiedExecutable& out) {
    if (!state.verified) failImage("proof_missing");
    const char16_t* relative = executableRolePath(role);
    // Also guards the index into the bindings below, which a role without a path never reaches.
    if (relative == nullptr) failImage("executable_role");
    ++gImageOpens;
    File image = Directory::openFile(state.installRoot, relative, kExecutableFileLimit, privileged_input::kReadAccess);
    const ImageBinding& binding = state.bindings[static_cast<std::size_t>(role)];
    // The size is compared first, so a file of the wrong length is refused without reading its
    // contents.
    if (!isOpenImage(image) || image.state()->size != binding.bytes) failImage("image_binding");
    if (imageSha256Hex(image) != binding.sha256) failImage("image_binding");
    verifyImageSignature(image, state.receipt, role == kWebViewSetupRole);
    verifyImageVersion(image, state.receipt, role);
    if (!isOpenImage(image)) failImage("image_open");
    // Asked again after the checks, so that the path handed out is one that still led to this open
    // file at the end.
    std::u16string path = shellImagePath(image);
    if (path.empty()) failImage("shell_image_path");
    out.shellPath = std::move(path);
    out.image = std::move(image);
}

}  // namespace kova::native_release
