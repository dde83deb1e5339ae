/*
 * Converts a pair of cable numbers to and from a fixed 32-byte little-endian record and stores it
 * as a main file with a ".bak" beside it. A read goes from an open handle through a full buffer to
 * the decoder, and its status decides what follows: Missing or Invalid lets the loader try the
 * backup, while IoError stops both loading and writing. Nothing here takes a lock, so callers must
 * serialise writes to one path.
 */
#include "engine/driver/default_endpoint_policy.h"

#include <cstring>

#include "engine/process/persistence/atomic_file.h"
#include "kova/platform/processes/environment.h"
#include "kova/platform/files/file_system.h"

namespace kova::default_endpoint {
namespace p = kova::platform;

namespace {

constexpr char kMagic[8] = {'K', 'O', 'V', 'A', 'D', 'E', 'F', 'P'};
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kPayloadBytes = 8;

void setText(std::string* error, const char* text) {
    if (error) *error = text;
}

void clearText(std::string* error) {
    if (error) error->clear();
}

// Lowest byte first whatever the host's byte order: 1 in 4 bytes becomes 01 00 00 00.
void putLe(std::uint8_t* out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFFu);
}

std::uint64_t getLe(const std::uint8_t* in, int bytes) {
    std::uint64_t value = 0;
    // Starts at the highest byte so that each shift makes room for the next lower one: 02 01 gives
    // 0x01, then 0x0102.
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

bool cableInRange(std::int32_t cable) { return cable >= -1 && cable <= 9; }

// Steps 2 to 5 of a read on an open handle; the caller closes it.
PolicyReadStatus readOpenPolicy(p::HANDLE file, std::uint8_t (&buffer)[kPolicyFileBytes], std::string* error) {
    p::BY_HANDLE_FILE_INFORMATION info{};
    if (!p::GetFileInformationByHandle(file, &info)) {
        setWin32Error(error, "inspect policy", p::GetLastError());
        return PolicyReadStatus::IoError;
    }
    if ((info.dwFileAttributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0) {
        setWin32Error(error, "inspect policy", p::ERROR_DIRECTORY);
        return PolicyReadStatus::IoError;
    }
    p::LARGE_INTEGER size{};
    if (!p::GetFileSizeEx(file, &size)) {
        setWin32Error(error, "inspect policy", p::GetLastError());
        return PolicyReadStatus::IoError;
    }
    // Checked before reading so that a longer file is refused too, not just cut to its first 32
    // bytes. Invalid, unlike IoError, lets the loader go on to the backup.
    if (size.QuadPart != static_cast<p::LONGLONG>(kPolicyFileBytes)) {
        setText(error, "policy has the wrong physical size");
        return PolicyReadStatus::Invalid;
    }
    std::size_t got = 0;
    // ReadFile may return fewer bytes than asked for: after 20, the next call asks for the
    // remaining 12 at offset 20.
    while (got < kPolicyFileBytes) {
        p::DWORD read = 0;
        if (!p::ReadFile(file, buffer + got, static_cast<p::DWORD>(kPolicyFileBytes - got), &read, nullptr)) {
            setWin32Error(error, "ReadFile(policy)", p::GetLastError());
            return PolicyReadStatus::IoError;
        }
        // Success with zero bytes means end of file, so the file shrank after the size check;
        // without this exit the loop would never end.
        if (read == 0) {
            setText(error, "policy ended before its declared size");
            return PolicyReadStatus::Invalid;
        }
        got += read;
    }
    return PolicyReadStatus::Ok;
}

}  // namespace

std::u16string defaultPolicyFilePath() {
    bool found = false;
    const std::u16string base = p::environmentVariable(u"LOCALAPPDATA", &found);
    if (!found || base.empty()) return {};
    const std::u16string folder = base + u"\\KOVA";
    // Creates only the last folder level. An existing folder is the normal case after the first
    // run.
    if (!p::CreateDirectoryW(folder.c_str(), nullptr) && p::GetLastError() != p::ERROR_ALREADY_EXISTS) return {};
    return folder + u"\\default_endpoint_policy.bin";
}

std::uint64_t policyChecksum(const std::uint8_t* bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    // Covers the magic, version, payload size and both cables, but not bytes 24 to 31, where the
    // checksum itself is stored. The caller must supply at least 24 bytes.
    for (std::size_t i = 0; i < kPolicyChecksummedBytes; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Does not check the cable range; writePolicyFile validates a new policy before it gets here.
void encodePolicy(const DefaultEndpointPolicy& policy, std::uint8_t (&bytes)[kPolicyFileBytes]) {
    std::memcpy(bytes, kMagic, sizeof kMagic);
    putLe(bytes + 8, kVersion, 4);
    putLe(bytes + 12, kPayloadBytes, 4);
    // A cable of -1 is stored as FF FF FF FF, and the casts in decodePolicy turn it back into -1.
    putLe(bytes + 16, static_cast<std::uint32_t>(policy.renderCable), 4);
    putLe(bytes + 20, static_cast<std::uint32_t>(policy.captureCable), 4);
    // Must come last, because it hashes the 24 bytes written above.
    putLe(bytes + 24, policyChecksum(bytes), 8);
}

bool validatePolicyCables(const DefaultEndpointPolicy& policy, std::string* error) {
    if (cableInRange(policy.renderCable) && cableInRange(policy.captureCable)) return true;
    setText(error, "policy cable is outside -1..9");
    return false;
}

bool decodePolicy(const std::uint8_t* bytes, std::size_t length, DefaultEndpointPolicy& policy, std::string* error) {
    clearText(error);
    // Comes first because every later check reads at fixed offsets up to byte 31.
    if (bytes == nullptr || length != kPolicyFileBytes) {
        setText(error, "policy size is invalid");
        return false;
    }
    if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) {
        setText(error, "policy magic is invalid");
        return false;
    }
    if (getLe(bytes + 8, 4) != kVersion || getLe(bytes + 12, 4) != kPayloadBytes) {
        setText(error, "policy version or payload size is unsupported");
        return false;
    }
    if (getLe(bytes + 24, 8) != policyChecksum(bytes)) {
        setText(error, "policy checksum does not match its payload");
        return false;
    }
    // Decoded into a local so that a record failing the range check leaves the caller's policy
    // untouched.
    DefaultEndpointPolicy decoded;
    decoded.renderCable = static_cast<std::int32_t>(static_cast<std::uint32_t>(getLe(bytes + 16, 4)));
    decoded.captureCable = static_cast<std::int32_t>(static_cast<std::uint32_t>(getLe(bytes + 20, 4)));
    // A matching checksum only shows that the bytes agree with each other; a well-formed record
    // naming cable 12 is refused here.
    if (!validatePolicyCables(decoded, error)) return false;
    policy = decoded;
    return true;
}

PolicyReadStatus readPolicyFile(const std::u16string& path, std::uint8_t (&buffer)[kPolicyFileBytes],
                                DefaultEndpointPolicy& policy, std::string* error) {
    clearText(error);
    p::HANDLE file = p::CreateFileW(path.c_str(), p::GENERIC_READ,
                                    p::FILE_SHARE_READ | p::FILE_SHARE_WRITE | p::FILE_SHARE_DELETE, nullptr,
                                    p::OPEN_EXISTING, p::FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == p::INVALID_HANDLE_VALUE) {
        const p::DWORD code = p::GetLastError();
        // Leaves the error text empty, which loadPolicyGenerations relies on when it picks the
        // text to report.
        if (code == p::ERROR_FILE_NOT_FOUND || code == p::ERROR_PATH_NOT_FOUND) return PolicyReadStatus::Missing;
        setWin32Error(error, "CreateFileW(policy)", code);
        return PolicyReadStatus::IoError;
    }
    const PolicyReadStatus status = readOpenPolicy(file, buffer, error);
    // The handle is closed whatever the read gave, and a failed close replaces even an Ok or
    // Invalid result.
    if (!p::CloseHandle(file)) {
        setWin32Error(error, "CloseHandle(policy)", p::GetLastError());
        return PolicyReadStatus::IoError;
    }
    if (status != PolicyReadStatus::Ok) return status;
    return decodePolicy(buffer, kPolicyFileBytes, policy, error) ? PolicyReadStatus::Ok : PolicyReadStatus::Invalid;
}

PolicyReadStatus loadPolicyGenerations(const std::u16string& path, DefaultEndpointPolicy& policy,
                                       std::string* error) {
    clearText(error);
    if (path.empty()) {
        setText(error, "policy path is empty");
        return PolicyReadStatus::IoError;
    }
    std::uint8_t buffer[kPolicyFileBytes];
    std::string fileText;
    const PolicyReadStatus file = readPolicyFile(path, buffer, policy, &fileText);
    if (file == PolicyReadStatus::Ok) return file;
    // The main file may be valid but unreadable just now, so falling back would bring back an
    // older choice without notice.
    if (file == PolicyReadStatus::IoError) {
        if (error) *error = fileText;
        return file;
    }
    std::string backupText;
    const PolicyReadStatus backup = readPolicyFile(path + u".bak", buffer, policy, &backupText);
    if (backup == PolicyReadStatus::Ok) return backup;
    if (backup == PolicyReadStatus::IoError) {
        if (error) *error = backupText;
        return backup;
    }
    // Only two absent files mean that nothing was saved; one absent and one damaged is Invalid.
    if (file == PolicyReadStatus::Missing && backup == PolicyReadStatus::Missing) return PolicyReadStatus::Missing;
    if (error) {
        *error = !fileText.empty() ? fileText : !backupText.empty() ? backupText : "no valid policy generation exists";
    }
    return PolicyReadStatus::Invalid;
}

bool writePolicyFile(const std::u16string& path, const DefaultEndpointPolicy& policy, std::string* error) {
    clearText(error);
    if (path.empty()) {
        setText(error, "policy path is empty");
        return false;
    }
    if (!validatePolicyCables(policy, error)) return false;
    std::uint8_t bytes[kPolicyFileBytes];
    DefaultEndpointPolicy current;
    std::string readText;
    const PolicyReadStatus status = readPolicyFile(path, bytes, current, &readText);
    // Stops before anything is written. A Missing or Invalid file goes on but skips the backup
    // step, so damaged content never replaces the last good ".bak".
    if (status == PolicyReadStatus::IoError) {
        if (error) *error = readText;
        return false;
    }
    if (status == PolicyReadStatus::Ok) {
        encodePolicy(current, bytes);
        const FileSpan backup{bytes, sizeof bytes};
        // The backup goes first, and its failure leaves the main file unchanged. With render cable
        // 2 in the file and 5 requested, ".bak" gets 2 before the file gets 5.
        if (!writeFileAtomically(path + u".bak", &backup, 1, error)) return false;
    }
    encodePolicy(policy, bytes);
    const FileSpan fresh{bytes, sizeof bytes};
    return writeFileAtomically(path, &fresh, 1, error);
}

}  // namespace kova::default_endpoint
