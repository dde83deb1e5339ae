/*
 * Stores the chosen output device as a binary record and reads it back, falling back to a backup
 * or to an older plain-text form. Saving encodes the new record first, copies a main file that
 * still parses to ".bak", and only then replaces the main file. Loading tries the main file and
 * then the backup, and sorts the outcome into loaded, nothing stored, or failed. Both rely on the
 * status from readPreferredOutputFile, because a missing file, a wrongly sized one and an
 * unreadable one lead to different steps.
 */
#include "engine/process/manifest/preferred_output.h"

#include <cstring>

#include "engine/process/persistence/atomic_file.h"
#include "engine/process/plugin_paths.h"
#include "kova/platform/processes/environment.h"
#include "kova/platform/files/file_system.h"

namespace kova {
namespace p = kova::platform;

namespace {

constexpr char kPreferredOutputMagic[8] = {'K', 'O', 'V', 'A', 'P', 'R', 'F', '2'};
// Eight magic bytes, then the id length at offset 8 and the name length at offset 12, four bytes
// each.
constexpr std::size_t kHeaderBytes = 16;

// Lowest byte first, whatever the machine's own order: 300 is written as 2C 01 00 00.
void putU32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFFu));
}

// Starts at the highest byte and shifts down to the lowest. The cast to unsigned char keeps bytes
// from 0x80 up from being sign-extended into the value. The caller must have checked that four
// bytes exist at `at`.
std::uint32_t getU32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

std::u16string preferredOutputPath() {
    bool found = false;
    std::u16string base = p::environmentVariable(u"LOCALAPPDATA", &found);
    if (!found || base.empty()) return {};
    std::u16string folder = base + u"\\KOVA";
    if (!p::CreateDirectoryW(folder.c_str(), nullptr) && p::GetLastError() != p::ERROR_ALREADY_EXISTS) return {};
    return folder + u"\\preferred_output.txt";
}

// Each refusal comes before the first append, so false leaves `bytes` empty. The same limits and
// NUL rule are applied in parsePreferredOutput, which would otherwise refuse the saved record.
bool encodePreferredOutput(const PreferredOutput& record, std::string& bytes) {
    bytes.clear();
    const std::string id = toUtf8(record.deviceId);
    const std::string name = toUtf8(record.deviceName);
    if (id.empty() || hasNul(id) || hasNul(name)) return false;
    if (kHeaderBytes + id.size() + name.size() > kPreferredOutputMaxFileBytes) return false;
    bytes.reserve(kHeaderBytes + id.size() + name.size());
    bytes.append(kPreferredOutputMagic, sizeof kPreferredOutputMagic);
    putU32(bytes, static_cast<std::uint32_t>(id.size()));
    putU32(bytes, static_cast<std::uint32_t>(name.size()));
    bytes += id;
    bytes += name;
    return true;
}

// Takes both forms and tells them apart by the magic. The record is cleared first and false leaves
// both texts empty, so no older value survives a failed parse.
bool parsePreferredOutput(std::string_view bytes, PreferredOutput& record) {
    record.deviceId.clear();
    record.deviceName.clear();
    if (bytes.size() >= kHeaderBytes && std::memcmp(bytes.data(), kPreferredOutputMagic, sizeof kPreferredOutputMagic) == 0) {
        const std::uint64_t idBytes = getU32(bytes, 8);
        const std::uint64_t nameBytes = getU32(bytes, 12);
        // The lengths are summed in 64 bits: in 32 bits 0xFFFFFFFF + 2 would wrap to 1 and pass.
        // Id and name together may take 32752 bytes.
        if (idBytes < 1 || idBytes + nameBytes > kPreferredOutputMaxFileBytes - kHeaderBytes) return false;
        // The size must match exactly, so cut or trailing bytes refuse the record: an id of 5
        // bytes and a name of 3 need a file of 24.
        if (bytes.size() != kHeaderBytes + idBytes + nameBytes) return false;
        const std::string_view id = bytes.substr(kHeaderBytes, static_cast<std::size_t>(idBytes));
        const std::string_view name = bytes.substr(kHeaderBytes + static_cast<std::size_t>(idBytes));
        if (hasNul(id) || hasNul(name)) return false;
        record.deviceId = fromUtf8(id);
        if (record.deviceId.empty()) return false;
        record.deviceName = fromUtf8(name);
        return true;
    }
    // A record cut short inside its header is damage, not an id written as plain text.
    if (bytes.size() >= sizeof kPreferredOutputMagic && std::memcmp(bytes.data(), kPreferredOutputMagic, sizeof kPreferredOutputMagic) == 0) return false;
    // The older form: the device id alone as plain UTF-8 text.
    std::string_view text = bytes;
    // A byte order mark or a final line break would otherwise become part of the device id. The
    // device name stays empty for this form.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    if (text.empty() || text.size() > kPreferredOutputMaxFileBytes || hasNul(text)) return false;
    record.deviceId = fromUtf8(text);
    return !record.deviceId.empty();
}

// `bytes` holds content only when the result is kPreferredFileRead; each other status returns it
// empty.
int readPreferredOutputFile(const std::u16string& path, std::string& bytes) {
    bytes.clear();
    p::HANDLE file =
        p::CreateFileW(path.c_str(), p::GENERIC_READ, p::FILE_SHARE_READ | p::FILE_SHARE_WRITE | p::FILE_SHARE_DELETE,
                       nullptr, p::OPEN_EXISTING, p::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == p::INVALID_HANDLE_VALUE) {
        // Taken straight after the open, before another call can change the last error. Only these
        // two codes count as missing; a locked or forbidden file is unreadable.
        const p::DWORD error = p::GetLastError();
        return error == p::ERROR_FILE_NOT_FOUND || error == p::ERROR_PATH_NOT_FOUND ? kPreferredFileMissing
                                                                                    : kPreferredFileUnreadable;
    }
    int status = kPreferredFileRead;
    p::LARGE_INTEGER size{};
    if (!p::GetFileSizeEx(file, &size)) {
        status = kPreferredFileUnreadable;
    } else if (size.QuadPart <= 0 || size.QuadPart > static_cast<p::LONGLONG>(kPreferredOutputMaxFileBytes)) {
        status = kPreferredFileBadSize;
    } else {
        const auto expected = static_cast<p::DWORD>(size.QuadPart);
        bytes.resize(expected);
        p::DWORD got = 0;
        if (!p::ReadFile(file, bytes.data(), expected, &got, nullptr)) {
            status = kPreferredFileUnreadable;
        } else if (got != expected) {
            status = kPreferredFileBadSize;
        } else {
            // At the end of a file ReadFile succeeds with zero bytes, so asking for one byte more
            // shows whether data follows the size taken above.
            char extra = 0;
            p::DWORD more = 0;
            if (!p::ReadFile(file, &extra, 1, &more, nullptr)) {
                status = kPreferredFileUnreadable;
            } else if (more != 0) {
                status = kPreferredFileBadSize;  // the file grew while we read it
            }
        }
    }
    p::CloseHandle(file);
    if (status != kPreferredFileRead) bytes.clear();
    return status;
}

bool savePreferredOutput(const std::u16string& deviceId, const std::u16string& deviceName) {
    const std::u16string path = preferredOutputPath();
    if (path.empty()) return false;
    std::string fresh;
    // Encoding comes before the files are touched, so a refused record leaves the main file and
    // its backup as they were.
    if (!encodePreferredOutput(PreferredOutput{deviceId, deviceName}, fresh)) return false;
    std::string current;
    const int status = readPreferredOutputFile(path, current);
    // An unreadable file cannot be checked or copied to the backup, so it is left in place. A
    // missing or wrongly sized one does not stop the save.
    if (status == kPreferredFileUnreadable) return false;
    PreferredOutput previous;
    // Only a main file that parses becomes the backup; a damaged one must not overwrite a good
    // ".bak". The bytes are copied as read, so an older text file is kept in its own form.
    if (status == kPreferredFileRead && parsePreferredOutput(current, previous)) {
        // Keep the last good file: without that copy a torn write could lose the choice.
        const FileSpan backup{current.data(), current.size()};
        if (!writeFileAtomically(path + u".bak", &backup, 1, nullptr)) return false;
    }
    const FileSpan span{fresh.data(), fresh.size()};
    return writeFileAtomically(path, &span, 1, nullptr);
}

PreferredOutputLoad loadPreferredOutput() {
    PreferredOutputLoad result;
    const std::u16string path = preferredOutputPath();
    if (path.empty()) {
        result.state = PreferredOutputState::Failed;
        return result;
    }
    std::string bytes;
    const int mainStatus = readPreferredOutputFile(path, bytes);
    // The backup is not tried here: it may hold an earlier choice than the main file that could
    // not be read.
    if (mainStatus == kPreferredFileUnreadable) {
        result.state = PreferredOutputState::Failed;
        return result;
    }
    if (mainStatus == kPreferredFileRead && parsePreferredOutput(bytes, result.output)) {
        result.state = PreferredOutputState::Loaded;
        return result;
    }
    // Reached when the main file is missing, has a bad size or does not parse.
    const int backupStatus = readPreferredOutputFile(path + u".bak", bytes);
    if (backupStatus == kPreferredFileRead && parsePreferredOutput(bytes, result.output)) {
        result.state = PreferredOutputState::Loaded;
        return result;
    }
    result.output = PreferredOutput{};
    // Nothing stored means both files are missing. A missing main file beside a damaged backup
    // gives Failed.
    result.state = mainStatus == kPreferredFileMissing && backupStatus == kPreferredFileMissing
                       ? PreferredOutputState::None
                       : PreferredOutputState::Failed;
    return result;
}

}  // namespace kova
