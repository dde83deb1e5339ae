/*
 * Publishes driver INF files into a store and removes them again. A package is a pair: the INF in
 * the INF folder under an oem<n>.inf name, and a JSON record under driverstore with its original
 * name, source path and SHA-256. SetupCopyOEMInfW answers with a package of the same bytes or
 * takes a free number, and SetupUninstallOEMInfW deletes both halves; each changes the store under
 * StoreLock. The world's driver-store policy can make either call fail, or succeed without a
 * change. SetupGetInfInformationW packs an INF path into a buffer from which
 * SetupQueryInfOriginalFileInformationW later reads it back to find the original names.
 */
#include "kova/platform/setupapi/driver_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "kova/platform/devices/device_world.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/setupapi/inf_file.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "setupapi/inf_file_bytes.h"
#include "kova/json/json_within_nesting.h"

namespace kova::platform {
namespace {

constexpr char16_t kInfFolder[] = u"C:\\Windows\\INF";
// Numbers run from 0 to 99999; once all are taken, a copy fails with ERROR_NOT_ENOUGH_MEMORY.
constexpr int kMaxPublished = 100000;

// One process at a time changes the store.
class StoreLock {
public:
    StoreLock() {
        if (!ensureWorldDir("driverstore")) return;
        // The lock file stays on disk between uses, since the lock lives on the open descriptor
        // and closing that gives it up. O_CLOEXEC keeps a program started meanwhile from
        // inheriting the descriptor and so prolonging the lock.
        fd_ = ::open(worldPath("driverstore/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~StoreLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Lower case matters because the record lies on a case-sensitive file system while callers may
// write the name in any case: OEM5.INF and oem5.inf both lead to driverstore/oem5.inf.json.
std::string recordPath(std::u16string_view publishedName) {
    return worldPath("driverstore/" + lowerAscii(narrow(publishedName)) + ".json");
}

std::u16string publishedPath(std::u16string_view publishedName) {
    return std::u16string(kInfFolder) + u"\\" + std::u16string(publishedName);
}

// A missing or non-string field reads as empty, and a record without sha256 counts as no record.
// The fields are filled before that last test, so a caller must not use `record` after false.
bool readRecord(const std::string& path, DriverStoreRecord& record) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    const nlohmann::json json = kova::json::parseWithinNesting(text.str());
    if (!json.is_object()) return false;
    const auto field = [&](const char* name) -> std::string {
        const auto it = json.find(name);
        return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    record.originalName = widen(field("originalName"));
    record.sourcePath = widen(field("sourcePath"));
    record.sha256 = field("sha256");
    return !record.sha256.empty();
}

bool writeRecord(const std::string& path, const DriverStoreRecord& record) {
    const nlohmann::json json = {{"originalName", narrow(record.originalName)},
                                 {"sourcePath", narrow(record.sourcePath)},
                                 {"sha256", record.sha256}};
    // The text goes to a side file that is then renamed over the record, because
    // readDriverStoreRecord reads without the lock and must find the old record or the new one,
    // not half of one.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << json.dump() << '\n';
        out.flush();
        if (!out) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// Gives 64 lower-case hex digits, or an empty string when hashing fails. Empty can't pass for a
// digest, since readRecord rejects a record without one and SetupCopyOEMInfW stops on it.
std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

// "oem" + decimal digits + ".inf", any case, no folder.
bool isPublishedName(std::u16string_view name) {
    // The shortest name is oem0.inf: three letters, one digit and a four-character ending make 8.
    // This also guarantees at least one digit for the loop below and keeps the fixed indexes in
    // range.
    if (name.size() < 8) return false;
    const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
    if (lower(name[0]) != u'o' || lower(name[1]) != u'e' || lower(name[2]) != u'm') return false;
    const std::u16string_view tail = name.substr(name.size() - 4);
    if (tail[0] != u'.' || lower(tail[1]) != u'i' || lower(tail[2]) != u'n' || lower(tail[3]) != u'f') return false;
    for (std::size_t i = 3; i < name.size() - 4; ++i) {
        if (name[i] < u'0' || name[i] > u'9') return false;
    }
    return true;
}

std::u16string fileNameOf(std::u16string_view path) {
    const std::size_t slash = path.find_last_of(u"\\/");
    return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

// "<verb> error <n>" or "copy invalid-name" from the world's policy.
bool policyError(const char* verb, DWORD& error) {
    std::istringstream words(worldPolicy("driver-store"));
    std::string first, second;
    unsigned long long value = 0;
    // The verb must match the calling function: "uninstall error 5" makes SetupUninstallOEMInfW
    // fail with 5 and leaves SetupCopyOEMInfW alone.
    if (!(words >> first >> second) || first != verb || second != "error" || !(words >> value)) return false;
    error = static_cast<DWORD>(value);
    return true;
}

bool policyInvalidName() {
    std::istringstream words(worldPolicy("driver-store"));
    std::string first, second;
    return (words >> first >> second) && first == "copy" && second == "invalid-name";
}

bool policyKeep() {
    std::istringstream words(worldPolicy("driver-store"));
    std::string first, second;
    return (words >> first >> second) && first == "uninstall" && second == "keep";
}

bool sameNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A node that is bound but not present doesn't hold the package. A device list that can't be read
// gives false as well.
bool boundToPresentNode(std::u16string_view publishedName) {
    std::vector<pnp::DeviceNode> nodes;
    if (!pnp::readDevices(nodes)) return false;
    for (const pnp::DeviceNode& node : nodes) {
        if (node.present && node.bound && sameNoCase(node.package.publishedName, publishedName)) return true;
    }
    return false;
}

// Bytes that SetupGetInfInformationW counts ahead of the path text when it sizes its buffer.
constexpr DWORD kInfInformationHeader = 8;

// Sizes are in characters with the terminator: C:\Windows\INF\oem0.inf has 23, so 24 are needed,
// and `component` points 15 characters in, at oem0.inf. A null buffer succeeds and still reports
// the size, so the caller goes on to publish. With a short buffer nothing is written to it and
// `component` stays null; setting the last error is left to the caller.
BOOL giveDestination(const std::u16string& path, LPWSTR buffer, DWORD size, DWORD* requiredSize, LPWSTR* component) {
    const DWORD needed = static_cast<DWORD>(path.size() + 1);
    if (requiredSize != nullptr) *requiredSize = needed;
    if (component != nullptr) *component = nullptr;
    if (buffer == nullptr) return TRUE;
    if (size < needed) return FALSE;
    path.copy(buffer, path.size());
    buffer[path.size()] = u'\0';
    if (component != nullptr) *component = buffer + (path.size() - fileNameOf(path).size());
    return TRUE;
}

// Writes and flushes a side file, then moves it over the target, so an INF under its published
// name has its full content. On failure the side file is deleted and the last error tells why.
bool writePublished(const std::u16string& target, const std::string& bytes) {
    const std::u16string temporary = target + u".tmp";
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size() && FlushFileBuffers(file);
    // Saved at once, because CloseHandle and DeleteFileW may replace the last error before it is
    // reported.
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (!ok || !MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD failure = ok ? GetLastError() : error;
        DeleteFileW(temporary.c_str());
        SetLastError(failure);
        return false;
    }
    return true;
}

}  // namespace

BOOL SetupCopyOEMInfW(LPCWSTR sourceInfFileName, LPCWSTR oemSourceMediaLocation, DWORD oemSourceMediaType,
                      DWORD copyStyle, LPWSTR destinationInfFileName, DWORD destinationInfFileNameSize,
                      DWORD* requiredSize, LPWSTR* destinationInfFileNameComponent) {
    (void)oemSourceMediaLocation;
    if (sourceInfFileName == nullptr || (oemSourceMediaType != SPOST_NONE && oemSourceMediaType != SPOST_PATH) ||
        (destinationInfFileName == nullptr && destinationInfFileNameSize != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if ((copyStyle & ~(SP_COPY_NOOVERWRITE | SP_COPY_REPLACEONLY | SP_COPY_OEMINF_CATALOG_ONLY)) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return FALSE;
    }
    DWORD knob = 0;
    if (policyError("copy", knob)) {
        SetLastError(knob);
        return FALSE;
    }
    std::string bytes;
    DWORD error = 0;
    // The digest and the published file both come from this one read, so the record matches the
    // stored INF even if the source changes during the call.
    if (!setupapi::readInfFileBytes(sourceInfFileName, bytes, error)) {
        SetLastError(error);
        return FALSE;
    }
    UINT line = 0;
    // Opened just to prove that it parses as an INF, before the store is touched. On failure the
    // last error is the one the open left.
    HINF inf = SetupOpenInfFileW(sourceInfFileName, nullptr, INF_STYLE_WIN4, &line);
    if (inf == INVALID_HANDLE_VALUE) return FALSE;
    SetupCloseInfFile(inf);
    const std::u16string originalName = fileNameOf(sourceInfFileName);

    // Under this policy the call reports success with a path built from the source's own name,
    // such as C:\Windows\INF\foo.inf, and stores nothing.
    if (policyInvalidName()) {
        if (!giveDestination(publishedPath(originalName), destinationInfFileName, destinationInfFileNameSize,
                             requiredSize, destinationInfFileNameComponent)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }

    const std::string digest = sha256Hex(bytes);
    // Held until the function returns, so that the search for equal bytes, the choice of a number
    // and both writes form one step for other processes. Without it two copies could pick the same
    // number.
    StoreLock lock;
    if (!lock.held() || digest.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The same bytes published before: that package answers.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(worldPath("driverstore"), ec)) {
        const std::string file = entry.path().filename().string();
        // Passes over the lock file and .tmp leftovers; oem3.inf.json gives the name oem3.inf.
        if (file.size() <= 5 || file.compare(file.size() - 5, 5, ".json") != 0) continue;
        const std::u16string name = widen(file.substr(0, file.size() - 5));
        DriverStoreRecord record;
        if (!isPublishedName(name) || !readRecord(entry.path().string(), record) || record.sha256 != digest) continue;
        // A record whose INF is gone can't answer, so the same bytes are published again under
        // another number.
        if (GetFileAttributesW(publishedPath(name).c_str()) == INVALID_FILE_ATTRIBUTES) continue;
        if (!giveDestination(publishedPath(name), destinationInfFileName, destinationInfFileNameSize, requiredSize,
                             destinationInfFileNameComponent)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        // Comes after giveDestination on purpose: the call fails, but the caller still learns
        // which package already holds these bytes.
        if (copyStyle & SP_COPY_NOOVERWRITE) {
            SetLastError(ERROR_FILE_EXISTS);
            return FALSE;
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    // A new package takes the lowest number that neither a file nor a record uses.
    int freeNumber = -1;
    for (int n = 0; n < kMaxPublished && freeNumber < 0; ++n) {
        const std::u16string name = u"oem" + widen(std::to_string(n)) + u".inf";
        DriverStoreRecord record;
        // Either half keeps a number taken. If oem0.inf was deleted but its record remains, and
        // nothing uses 1, the new package becomes oem1.inf.
        if (!readRecord(recordPath(name), record) &&
            GetFileAttributesW(publishedPath(name).c_str()) == INVALID_FILE_ATTRIBUTES) {
            freeNumber = n;
        }
    }
    if (freeNumber < 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    const std::u16string name = u"oem" + widen(std::to_string(freeNumber)) + u".inf";
    const std::u16string target = publishedPath(name);
    // Done before anything is written, so a buffer that is too small leaves the store as it was.
    if (!giveDestination(target, destinationInfFileName, destinationInfFileNameSize, requiredSize,
                         destinationInfFileNameComponent)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The result is ignored because the folder may well exist already; if it can't be made,
    // writePublished fails and reports the error.
    CreateDirectoryW(kInfFolder, nullptr);
    if (!writePublished(target, bytes)) return FALSE;
    DriverStoreRecord record{originalName, sourceInfFileName, digest};
    // The INF is written first and taken back if the record fails, so that a failed copy doesn't
    // leave an INF that no record describes.
    if (!writeRecord(recordPath(name), record)) {
        DeleteFileW(target.c_str());
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupUninstallOEMInfW(LPCWSTR infFileName, DWORD flags, void* reserved) {
    (void)reserved;
    if ((flags & ~SUOI_FORCEDELETE) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return FALSE;
    }
    if (infFileName == nullptr || !isPublishedName(infFileName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD knob = 0;
    if (policyError("uninstall", knob)) {
        SetLastError(knob);
        return FALSE;
    }
    // SUOI_FORCEDELETE skips this test and removes a package even while a present device is bound
    // to it.
    if ((flags & SUOI_FORCEDELETE) == 0 && boundToPresentNode(infFileName)) {
        SetLastError(ERROR_INF_IN_USE_BY_DEVICES);
        return FALSE;
    }
    StoreLock lock;
    if (!lock.held()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    const std::string record = recordPath(infFileName);
    const std::u16string target = publishedPath(infFileName);
    DriverStoreRecord existing;
    const bool recorded = readRecord(record, existing);
    const bool present = GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES;
    // One half is enough to go on, so an uninstall can also clear a record without its INF or an
    // INF without its record.
    if (!recorded && !present) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // Reports success but leaves both halves in place. It stands after the checks, so an unknown
    // package still gives ERROR_FILE_NOT_FOUND.
    if (policyKeep()) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    // The INF goes first: if it can't be deleted, the record stays too and the package remains
    // whole, with the last error of DeleteFileW passed on.
    if (present && !DeleteFileW(target.c_str())) return FALSE;
    std::remove(record.c_str());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// True needs a published name, a usable record and the INF itself. The record is cleared first,
// but may hold data after false when just the INF is missing. No lock is taken.
bool readDriverStoreRecord(std::u16string_view publishedName, DriverStoreRecord& record) {
    record = {};
    return isPublishedName(publishedName) && readRecord(recordPath(publishedName), record) &&
           GetFileAttributesW(publishedPath(publishedName).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace kova::platform

namespace kova::platform {

BOOL SetupGetInfInformationW(LPCWSTR infSpec, DWORD searchControl, SP_INF_INFORMATION* returnBuffer,
                             DWORD returnBufferSize, DWORD* requiredSize) {
    if (infSpec == nullptr || searchControl != INFINFO_INF_NAME_IS_ABSOLUTE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    UINT line = 0;
    HINF inf = SetupOpenInfFileW(infSpec, nullptr, INF_STYLE_WIN4, &line);
    if (inf == INVALID_HANDLE_VALUE) return FALSE;
    SetupCloseInfFile(inf);
    const std::u16string path(infSpec);
    // In bytes, not characters: for C:\a.inf, 8 characters long, it is 8 + 9 * 2 = 26.
    const DWORD needed = static_cast<DWORD>(kInfInformationHeader + (path.size() + 1) * sizeof(char16_t));
    if (requiredSize != nullptr) *requiredSize = needed;
    // Callers can ask with a null buffer first: the call fails, but `requiredSize` is already set
    // for the second try.
    if (returnBuffer == nullptr || returnBufferSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    returnBuffer->InfStyle = INF_STYLE_WIN4;
    returnBuffer->InfCount = 1;
    // Carries the path with its terminator, which SetupQueryInfOriginalFileInformationW relies on
    // to read it back; the two must change together.
    std::memcpy(returnBuffer->VersionData, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupQueryInfOriginalFileInformationW(const SP_INF_INFORMATION* infInformation, UINT infIndex,
                                           const void* alternatePlatformInfo, SP_ORIGINAL_FILE_INFO_W* original) {
    (void)alternatePlatformInfo;
    // The caller must set cbSize beforehand. A buffer from SetupGetInfInformationW has InfCount 1,
    // so its valid index is 0.
    if (infInformation == nullptr || original == nullptr || original->cbSize != sizeof(SP_ORIGINAL_FILE_INFO_W) ||
        infIndex >= infInformation->InfCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* text = reinterpret_cast<const char16_t*>(infInformation->VersionData);
    const std::u16string path(text);
    std::u16string infName = fileNameOf(path);
    DriverStoreRecord record;
    // An INF that isn't published, or has no usable record, keeps its own file name as the
    // original name.
    if (isPublishedName(infName) && readRecord(recordPath(infName), record) && !record.originalName.empty()) {
        infName = record.originalName;
    }
    std::u16string catalog;
    UINT line = 0;
    HINF inf = SetupOpenInfFileW(path.c_str(), nullptr, INF_STYLE_WIN4, &line);
    if (inf == INVALID_HANDLE_VALUE) return FALSE;
    INFCONTEXT context{};
    // The catalog name stays empty when the INF has no CatalogFile line or the field can't be
    // read; that is no failure.
    if (SetupFindFirstLineW(inf, u"Version", u"CatalogFile", &context)) {
        char16_t buffer[260] = {};
        if (SetupGetStringFieldW(&context, 1, buffer, 260, nullptr)) catalog = buffer;
    }
    SetupCloseInfFile(inf);
    if (infName.size() >= 260 || catalog.size() >= 260) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The copies below add no terminator, so the zeros set here end the strings; that is why names
    // of 260 characters or more were refused above.
    std::memset(original->OriginalInfName, 0, sizeof original->OriginalInfName);
    std::memset(original->OriginalCatalogName, 0, sizeof original->OriginalCatalogName);
    infName.copy(original->OriginalInfName, infName.size());
    catalog.copy(original->OriginalCatalogName, catalog.size());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace kova::platform
