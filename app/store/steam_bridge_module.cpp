/*
 * Loads the Steam bridge and the vendor library it ships with, after checking the files on disk,
 * and gives out the bridge's function table. loadSteamBridge first unloads what the module held,
 * then BridgeLoader runs its steps in a fixed order: pin folders and files, check paths,
 * signatures, versions and bytes, load both libraries, check the table. A refused step throws its
 * status, and loadSteamBridge catches it and undoes the partial load. The module object owns the
 * handles and libraries until unload.
 */
#include "app/store/steam_bridge_module.h"

#include <array>
#include <cstring>

#include "app/store/path_services.h"
#include "app/store/shipped_sdk.h"
#include "kova/build_settings.h"
#include "kova/platform/security/code_trust.h"
#include "kova/platform/security/crypto.h"
#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/memory.h"
#include "kova/platform/processes/modules.h"
#include "kova/platform/processes/process_info.h"
#include "kova/platform/text.h"
#include "kova/platform/system/version_info.h"

namespace kova::steam {

using namespace kova::platform;

namespace {

// Indexed by the status's numeric value, so the order here must follow BridgeLoadStatus. A new
// status needs its name at the same position.
constexpr std::array<const char*, 17> kStatusNames = {
    "not_attempted",          "verified",          "invalid_executable",       "unsafe_path",
    "module_missing",         "vendor_missing",    "image_unavailable",        "image_size_rejected",
    "app_identity_rejected",  "module_identity_rejected", "vendor_bytes_rejected", "vendor_identity_rejected",
    "already_loaded",         "load_failed",       "abi_rejected",             "unsupported_platform",
    "internal_error"};

constexpr std::uint64_t kLargestExecutable = 268435456;
constexpr std::uint64_t kLargestBridge = 67108864;
// Windows opens a folder only with the backup flag. The reparse flag opens a link itself and not
// its target, which lets pinFolder see the link's attribute.
constexpr DWORD kFolderFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
// Dependencies are searched for only in the library's own folder and in System32, not in the
// current folder or along PATH.
constexpr DWORD kRestrictedLoad = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
constexpr char16_t kVendorSigner[] = u"Valve Corp.";

bool usable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// Only A to Z are folded. Other letters must match exactly, so "É" and "é" count as different and
// the comparison errs towards refusal.
char16_t foldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

std::u16string joinPath(const std::u16string& folder, const std::u16string& name) {
    // A drive root such as "\\?\C:\" already ends in a backslash, and a second one would make the
    // later comparison with the final path fail.
    if (!folder.empty() && folder.back() == u'\\') return folder + name;
    return folder + u"\\" + name;
}

bool isDriveLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// The failing step's status: nothing stays loaded or open.
struct LoadFailure {
    BridgeLoadStatus status;
};

// True when Windows accepts the file's signature and the signing certificate names exactly this
// organisation. The encoded certificate is handed back so that the caller can also require two
// files to share one certificate.
bool verifySignerOrganisation(const std::u16string& path, const std::u16string& organisation,
                              std::vector<BYTE>& certificate) {
    WINTRUST_FILE_INFO file{sizeof(WINTRUST_FILE_INFO), path.c_str(), nullptr, nullptr};
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    // Revocation is checked for the chain except its root. The first attempt uses cached data
    // alone, which avoids waiting on the network in the usual case.
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | WTD_CACHE_ONLY_URL_RETRIEVAL;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    auto close = [&] {
        data.dwStateAction = WTD_STATEACTION_CLOSE;
        WinVerifyTrust(nullptr, &action, &data);
        data.hWVTStateData = nullptr;
    };
    // The state is closed however this ends, also when an allocation below throws.
    struct Closer {
        decltype(close)& run;
        ~Closer() { run(); }
    } closer{close};
    LONG result = WinVerifyTrust(nullptr, &action, &data);
    if (result == CERT_E_REVOCATION_FAILURE) {
        // The cached revocation data did not settle it: once more, now allowed to fetch it.
        close();
        data.dwStateAction = WTD_STATEACTION_VERIFY;
        data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
        result = WinVerifyTrust(nullptr, &action, &data);
    }
    bool ok = false;
    if (result == 0) {
        CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
        CRYPT_PROVIDER_SGNR* signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
        // Index 0 is the signer's own certificate. The ones after it in the chain belong to the
        // issuers.
        CRYPT_PROVIDER_CERT* leaf = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
        if (leaf != nullptr && leaf->pCert != nullptr) {
            std::array<char16_t, 512> name{};
            CertGetNameStringW(leaf->pCert, CERT_NAME_ATTR_TYPE, 0,
                               const_cast<char*>(szOID_ORGANIZATION_NAME), name.data(), name.size());
            // The buffer starts zeroed and a missing organisation gives empty text. That cannot
            // match, because run refuses an empty signerOrganisation before it gets here.
            if (std::u16string(name.data()) == organisation) {
                certificate.assign(leaf->pCert->pbCertEncoded, leaf->pCert->pbCertEncoded + leaf->pCert->cbCertEncoded);
                ok = true;
            }
        }
    }
    return ok;
}

std::u16string readVersionString(const std::vector<BYTE>& block, const std::u16string& languageAndPage,
                                 const char16_t* key) {
    const std::u16string query = u"\\StringFileInfo\\" + languageAndPage + u"\\" + key;
    // A bound on the query's length. An overlong one reads as a missing string.
    if (query.size() >= 128) return {};
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), query.c_str(), &value, &length) || value == nullptr) return {};
    // The reported length may include the terminating NUL, which would spoil the comparisons, so
    // trailing NULs are stripped.
    std::u16string text(static_cast<const char16_t*>(value), length);
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
}

// Each DWORD packs two 16-bit numbers: ms 0x00010002 and ls 0x00030000 give "1.2.3". The low half
// of ls, the fourth number, is left to the caller.
std::u16string formatVersionTriple(DWORD ms, DWORD ls) {
    return widen(std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16));
}

struct FixedFileInfo {
    DWORD dwSignature, dwStrucVersion, dwFileVersionMS, dwFileVersionLS, dwProductVersionMS, dwProductVersionLS,
        dwFileFlagsMask, dwFileFlags, dwFileOS, dwFileType, dwFileSubtype, dwFileDateMS, dwFileDateLS;
};
static_assert(sizeof(FixedFileInfo) == 52);

// Requires the numeric version and the strings to agree with what the caller expects. An empty
// originalName skips that one check, as is done for the executable.
bool verifyVersionResource(const std::u16string& path, const std::u16string& version,
                           const std::u16string& companyName, const std::u16string& originalName) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    // Refuses an absent resource and caps the allocation at 1 MiB.
    if (size < 1 || size > 1048576) return false;
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return false;
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), u"\\", &value, &length) || value == nullptr || length < sizeof(FixedFileInfo))
        return false;
    FixedFileInfo fixed{};
    // Copied out instead of cast, so that the block's alignment does not matter.
    std::memcpy(&fixed, value, sizeof fixed);
    if (fixed.dwSignature != 0xFEEF04BDu) return false;
    if (formatVersionTriple(fixed.dwFileVersionMS, fixed.dwFileVersionLS) != version) return false;
    if ((fixed.dwFileVersionLS & 0xFFFF) != 0) return false;
    if (!VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &value, &length) || value == nullptr ||
        length < 4)
        return false;
    WORD translation[2];
    std::memcpy(translation, value, sizeof translation);
    char hex[9];
    // The strings are looked up under the first translation only. Language 0x0409 with code page
    // 0x04b0 gives the table name "040904b0", 8 digits plus the terminator.
    std::snprintf(hex, sizeof hex, "%04x%04x", translation[0], translation[1]);
    const std::u16string table = widen(hex);
    if (readVersionString(block, table, u"CompanyName") != companyName) return false;
    if (readVersionString(block, table, u"ProductName") != u"KOVA") return false;
    const std::u16string productVersion = readVersionString(block, table, u"ProductVersion");
    // The product version may be written with three numbers or with a closing ".0".
    if (productVersion != version && productVersion != version + u".0") return false;
    return originalName.empty() || readVersionString(block, table, u"OriginalFilename") == originalName;
}

// Compares the open file with the pinned size and SHA-256. The size is checked first, so a file of
// another length is refused without being hashed.
bool verifyVendorLibraryBytes(HANDLE file) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || static_cast<std::uint64_t>(size.QuadPart) != shippedSdk().size) return false;
    LARGE_INTEGER start{};
    // Reading moves the handle's position, so hashing must begin from the start whatever was read
    // before.
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return false;
    std::vector<BYTE> chunk(16384);
    // The layer's calls may throw when memory runs out: the hash and the provider close on every
    // way out.
    struct Opened {
        BCRYPT_ALG_HANDLE algorithm = nullptr;
        BCRYPT_HASH_HANDLE hash = nullptr;
        ~Opened() {
            if (hash != nullptr) BCryptDestroyHash(hash);
            if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
        }
    } opened;
    if (BCryptOpenAlgorithmProvider(&opened.algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return false;
    BCRYPT_HASH_HANDLE& hash = opened.hash;
    bool ok = BCryptCreateHash(opened.algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0;
    std::uint64_t total = 0;
    while (ok) {
        DWORD read = 0;
        if (!ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &read, nullptr)) {
            ok = false;
            break;
        }
        if (read == 0) break;
        total += read;
        ok = BCryptHashData(hash, chunk.data(), read, 0) == 0;
    }
    std::array<BYTE, 32> digest{};
    // The byte count is compared again because the earlier size came from a separate call. A short
    // read would otherwise show up only as a different digest.
    if (ok) ok = total == shippedSdk().size && BCryptFinishHash(hash, digest.data(), 32, 0) == 0;
    return ok && digest == shippedSdk().sha256;
}

// For a loaded image the allocation base equals the module handle. A pointer into another module,
// the heap or the bridge's own data pages is therefore refused.
bool slotInBridgeCode(const void* slot, HMODULE bridge) {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(slot, &info, sizeof info) != sizeof info) return false;
    if (info.AllocationBase != bridge || info.Type != MEM_IMAGE) return false;
    switch (info.Protect) {
        case PAGE_EXECUTE:
        case PAGE_EXECUTE_READ:
        case PAGE_EXECUTE_READWRITE:
        case PAGE_EXECUTE_WRITECOPY: return true;
        default: return false;
    }
}

}  // namespace

// The steps of one load, each ending the load with its status on refusal.
struct BridgeLoader {
    // The loader stores each handle and library in the module as soon as it has it, so a throw at
    // any step leaves them where unload finds them.
    SteamBridgeModule& module;

    [[noreturn]] static void refuse(BridgeLoadStatus status) { throw LoadFailure{status}; }

    HANDLE pinFolder(const std::u16string& folder, bool missingIsModule) {
        // Room first: a handle opened and then not kept for want of memory would stay open.
        module.pinnedFolders_.reserve(module.pinnedFolders_.size() + 1);
        HANDLE handle = CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    kFolderFlags, nullptr);
        if (!usable(handle)) {
            const DWORD error = GetLastError();
            refuse(missingIsModule && (error == 2 || error == 3) ? BridgeLoadStatus::module_missing
                                                                : BridgeLoadStatus::unsafe_path);
        }
        // Stored before the checks, so that a refusal below still gets the handle closed by
        // unload.
        module.pinnedFolders_.push_back(handle);
        BY_HANDLE_FILE_INFORMATION information{};
        // The final path must equal the requested one. A link further up the path or a short 8.3
        // name gives a different final path and is refused.
        if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &information) ||
            (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
            !pathsEqualIgnoringCase(getFinalPathByHandle(handle), folder))
            refuse(BridgeLoadStatus::unsafe_path);
        return handle;
    }

    static std::unique_ptr<PinnedFile> pinFile(const std::u16string& path) {
        auto file = std::make_unique<PinnedFile>();
        // Sharing is for reading only, so while the handle is open nobody can open the file for
        // writing or deletion. The later checks and the load go by path and depend on this to meet
        // the same bytes.
        file->handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        if (!usable(file->handle)) {
            // Saved at once, because later calls may overwrite the thread's last error. run uses
            // it to tell a missing file from one that could not be opened.
            file->openError = GetLastError();
            file->handle = nullptr;
        }
        return file;
    }

    static bool singleLink(HANDLE handle) {
        BY_HANDLE_FILE_INFORMATION information{};
        // A second hard link would let the same file be reached under another name, outside the
        // folders checked here.
        return GetFileInformationByHandle(handle, &information) && information.nNumberOfLinks == 1;
    }

    static bool sizeWithin(HANDLE handle, std::uint64_t largest) {
        LARGE_INTEGER size{};
        return GetFileSizeEx(handle, &size) && size.QuadPart >= 1 && static_cast<std::uint64_t>(size.QuadPart) <= largest;
    }

    void run(const std::u16string& executablePath, const std::u16string& companyName,
             const std::u16string& signerOrganisation, const std::u16string& version) {
        // The caller must name the running program itself. An empty path never compares equal, so
        // a failure to find the own path is refused here too.
        if (companyName.empty() || signerOrganisation.empty() || version.empty() ||
            !pathsEqualIgnoringCase(executablePath, getOwnExecutablePath()))
            refuse(BridgeLoadStatus::invalid_executable);
        const std::vector<std::u16string> folders = localPathPrefixes(executablePath);
        if (folders.empty()) refuse(BridgeLoadStatus::unsafe_path);
        // Parents come first, from the drive root down to the program's folder, so each level is
        // checked before anything below it is opened.
        for (const std::u16string& folder : folders) pinFolder(folder, false);
        const std::u16string uiFolder = joinPath(folders.back(), u"ui");
        const std::u16string bridgeFolder = joinPath(uiFolder, u"native");
        pinFolder(uiFolder, true);
        pinFolder(bridgeFolder, true);

        const std::u16string bridgePath = joinPath(bridgeFolder, u"kova_steam.dll");
        const std::u16string vendorPath = joinPath(bridgeFolder, u"steam_api64.dll");
        // All three files are opened before any is judged and stay open in the module, across the
        // checks and the load.
        module.exeFile_ = pinFile(executablePath);
        module.bridgeFile_ = pinFile(bridgePath);
        module.vendorFile_ = pinFile(vendorPath);
        auto missing = [](DWORD error) { return error == 2 || error == 3; };
        if (!module.exeFile_->valid()) refuse(BridgeLoadStatus::image_unavailable);
        if (!module.bridgeFile_->valid())
            refuse(missing(module.bridgeFile_->openError) ? BridgeLoadStatus::module_missing
                                                          : BridgeLoadStatus::image_unavailable);
        if (!module.vendorFile_->valid())
            refuse(missing(module.vendorFile_->openError) ? BridgeLoadStatus::vendor_missing
                                                          : BridgeLoadStatus::image_unavailable);
        if (!pathsEqualIgnoringCase(getFinalPathByHandle(module.bridgeFile_->handle), bridgePath) ||
            !pathsEqualIgnoringCase(getFinalPathByHandle(module.vendorFile_->handle), vendorPath))
            refuse(BridgeLoadStatus::unsafe_path);
        if (!singleLink(module.bridgeFile_->handle) || !singleLink(module.vendorFile_->handle))
            refuse(BridgeLoadStatus::unsafe_path);
        // The vendor library has no limit here, since its exact size is compared before hashing.
        if (!sizeWithin(module.exeFile_->handle, kLargestExecutable) ||
            !sizeWithin(module.bridgeFile_->handle, kLargestBridge))
            refuse(BridgeLoadStatus::image_size_rejected);

        // The bridge must carry the same certificate as the application, byte for byte, not just
        // the same organisation name. The vendor library has its own signer, so its certificate is
        // not compared.
        std::vector<BYTE> appCertificate, bridgeCertificate, vendorCertificate;
        if (!verifySignerOrganisation(executablePath, signerOrganisation, appCertificate) ||
            !verifyVersionResource(executablePath, version, companyName, {}))
            refuse(BridgeLoadStatus::app_identity_rejected);
        if (!verifySignerOrganisation(bridgePath, signerOrganisation, bridgeCertificate) ||
            bridgeCertificate != appCertificate ||
            !verifyVersionResource(bridgePath, version, companyName, u"kova_steam.dll"))
            refuse(BridgeLoadStatus::module_identity_rejected);
        if (!verifyVendorLibraryBytes(module.vendorFile_->handle)) refuse(BridgeLoadStatus::vendor_bytes_rejected);
        if (!verifySignerOrganisation(vendorPath, kVendorSigner, vendorCertificate))
            refuse(BridgeLoadStatus::vendor_identity_rejected);

        // A library already loaded under either name did not come through these checks, and an
        // import by that name could resolve to it.
        if (GetModuleHandleW(u"steam_api64.dll") != nullptr || GetModuleHandleW(u"kova_steam.dll") != nullptr)
            refuse(BridgeLoadStatus::already_loaded);
        // Loading runs the library's own code, so this must come after all the file checks. The
        // vendor library goes first, so it is already in the process if the bridge asks for it by
        // name.
        module.vendorModule_ = LoadLibraryExW(vendorPath.c_str(), nullptr, kRestrictedLoad);
        if (module.vendorModule_ == nullptr) refuse(BridgeLoadStatus::load_failed);
        module.bridgeModule_ = LoadLibraryExW(bridgePath.c_str(), nullptr, kRestrictedLoad);
        if (module.bridgeModule_ == nullptr) refuse(BridgeLoadStatus::load_failed);

        // The size is filled in before the call, and the version and size are also passed as
        // arguments. The bridge's answer counts only if the filled table passes validation as
        // well.
        module.table_.size = kKovaSteamApiSize;
        const auto getApi =
            reinterpret_cast<KovaSteamGetApiFunction>(GetProcAddress(module.bridgeModule_, "KovaSteam_GetApi"));
        if (getApi == nullptr || getApi(kKovaSteamApiVersion, kKovaSteamApiSize, &module.table_) != kKovaSteamOk ||
            !validateSteamBridgeTable(module.table_))
            refuse(BridgeLoadStatus::abi_rejected);
        void* slots[kKovaSteamApiSlots];
        // The entries start at byte 16 of the table. Each must point into executable pages of the
        // bridge just loaded, which the null check in validateSteamBridgeTable does not cover.
        std::memcpy(slots, reinterpret_cast<const char*>(&module.table_) + 16, sizeof slots);
        for (void* slot : slots)
            if (!slotInBridgeCode(slot, module.bridgeModule_)) refuse(BridgeLoadStatus::abi_rejected);
    }
};

bool PinnedFile::valid() const { return usable(handle); }

const char* bridgeLoadStatusName(BridgeLoadStatus status) {
    const auto index = static_cast<std::uint32_t>(status);
    // A value past the end of the list gets the last status's name.
    return index < kStatusNames.size() ? kStatusNames[index] : "internal_error";
}

std::unique_ptr<SteamBridgeModule> SteamBridgeModule::make() { return std::make_unique<SteamBridgeModule>(); }

void SteamBridgeModule::destroy(std::unique_ptr<SteamBridgeModule> module) { module.reset(); }

SteamBridgeModule::~SteamBridgeModule() {
    unload();
    closeHandles();
}

const KovaSteamApi* SteamBridgeModule::api() const {
    // The table is validated on each call, so callers get null before a load, after an unload and
    // whenever its header or an entry is not as expected. The pointer leads into this module and
    // must not be used after unload.
    return bridgeModule_ != nullptr && validateSteamBridgeTable(table_) ? &table_ : nullptr;
}

// May be called repeatedly: files are reset and the folder list emptied, so no handle is closed
// twice.
void SteamBridgeModule::closeHandles() {
    for (std::unique_ptr<PinnedFile>* file : {&bridgeFile_, &vendorFile_, &exeFile_}) {
        if (*file && (*file)->valid()) CloseHandle((*file)->handle);
        file->reset();
    }
    for (HANDLE folder : pinnedFolders_) CloseHandle(folder);
    pinnedFolders_.clear();
}

bool SteamBridgeModule::unload() {
    // The bridge shuts down while its code is still mapped. After FreeLibrary, a call through the
    // table would jump into unmapped memory.
    if (const KovaSteamApi* table = api()) table->shutdown();
    table_ = KovaSteamApi{};
    bool freed = true;
    // The reverse of the load order, so the bridge is gone before the library it may use. A failed
    // release is remembered, but the rest is still undone.
    if (bridgeModule_ != nullptr && !FreeLibrary(bridgeModule_)) freed = false;
    if (vendorModule_ != nullptr && !FreeLibrary(vendorModule_)) freed = false;
    bridgeModule_ = vendorModule_ = nullptr;
    // The files stay pinned until both libraries have been released. The load status is not
    // touched, so it still tells how the last load ended.
    closeHandles();
    return freed;
}

bool loadSteamBridge(SteamBridgeModule& module, const std::u16string& executablePath,
                     const std::u16string& companyName, const std::u16string& signerOrganisation,
                     const std::u16string& version) {
    try {
        // Loading again first drops the earlier load, and pointers from api() end with it. On a
        // fresh module this has nothing to release and succeeds.
        if (!module.unload()) {
            module.loadStatus_ = BridgeLoadStatus::internal_error;
            return false;
        }
        module.loadStatus_ = BridgeLoadStatus::not_attempted;
        BridgeLoader{module}.run(executablePath, companyName, signerOrganisation, version);
        module.loadStatus_ = BridgeLoadStatus::verified;
        return true;
    } catch (const LoadFailure& failure) {
        // Cleared before unload, which would otherwise call shutdown through a table whose
        // pointers had just been refused.
        module.table_ = KovaSteamApi{};
        // The refusal's own status is kept only if the clean-up worked. A library that could not
        // be released matters more and reads as internal_error.
        module.loadStatus_ = module.unload() ? failure.status : BridgeLoadStatus::internal_error;
    } catch (...) {
        module.table_ = KovaSteamApi{};
        module.unload();
        module.loadStatus_ = BridgeLoadStatus::internal_error;
    }
    return false;
}

// Checks only the table's contents: its header and that no entry is null. Where the entries point
// is checked once, during the load.
bool validateSteamBridgeTable(const KovaSteamApi& table) {
    if (table.size != kKovaSteamApiSize || table.version != kKovaSteamApiVersion ||
        table.appId != std::uint64_t{kova::build::steamAppId})
        return false;
    void* slots[kKovaSteamApiSlots];
    std::memcpy(slots, reinterpret_cast<const char*>(&table) + 16, sizeof slots);
    for (void* slot : slots)
        if (slot == nullptr) return false;
    return true;
}

std::u16string getOwnExecutablePath() {
    std::u16string path(32767, u'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), 32767);
    // A result equal to the buffer size means the path was cut off, so it is treated as unknown.
    if (n == 0 || n >= 32767) return {};
    path.resize(n);
    // The final form starts with "\\?\", which localPathPrefixes requires and the path comparisons
    // in run expect.
    return canonicalFinalPath(path);
}

std::u16string canonicalFinalPath(const std::u16string& path) {
    if (!pathIsAbsolute(path)) return {};
    // The file must exist and be readable. A folder also gives empty text, since it cannot be
    // opened without the backup flag.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!usable(handle)) return {};
    // Closed however the path comes back, also when there was no memory for it.
    struct Closer {
        HANDLE handle;
        ~Closer() { CloseHandle(handle); }
    } closer{handle};
    return getFinalPathByHandle(handle);
}

bool pathsEqualIgnoringCase(const std::u16string& a, const std::u16string& b) {
    // Two empty paths are not equal, so two failed lookups can never pass for a match.
    if (a.empty() || a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (foldAscii(a[i]) != foldAscii(b[i])) return false;
    return true;
}

std::u16string lastPathComponent(const std::u16string& path) {
    // A path that ends in a separator gives empty text.
    const std::size_t at = path.find_last_of(u"\\/");
    return at == std::u16string::npos ? path : path.substr(at + 1);
}

// Lists the folders from the drive root to the one holding the file: "\\?\C:\Apps\Demo\app.exe"
// gives "\\?\C:\", "\\?\C:\Apps" and "\\?\C:\Apps\Demo". An empty list means the path was refused.
std::vector<std::u16string> localPathPrefixes(const std::u16string& executablePath) {
    const std::u16string& p = executablePath;
    // A network path in the form "\\?\UNC\..." fails here, because its sixth unit is "N" and not
    // ":".
    if (p.size() < 8 || p.compare(0, 4, u"\\\\?\\") != 0 || !isDriveLetter(p[4]) || p[5] != u':' || p[6] != u'\\' ||
        p.back() == u'\\' || p.back() == u'/')
        return {};
    // The drive type is asked for "C:\" without the prefix. Network and optical drives are
    // refused.
    const std::u16string root = p.substr(4, 3);
    const UINT type = GetDriveTypeW(root.c_str());
    if (type != DRIVE_REMOVABLE && type != DRIVE_FIXED && type != DRIVE_RAMDISK) return {};
    // The root keeps its backslash, as in its final path, while deeper folders are listed without
    // one.
    std::vector<std::u16string> folders{p.substr(0, 7)};
    const std::size_t leaf = p.find_last_of(u"\\/");
    // Each pass ends one folder, and the last ends at the separator before the file name. A file
    // directly in the root skips the loop, leaving only the root.
    for (std::size_t start = 7; start <= leaf;) {
        const std::size_t separator = p.find_first_of(u"\\/", start);
        if (separator == start) return {};  // an empty element
        folders.push_back(p.substr(0, separator));
        start = separator + 1;
    }
    return folders;
}

}  // namespace kova::steam
