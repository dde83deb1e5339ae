/*
 * Keeps the audio latency choice in a small text file: a magic word, then one line for the target
 * and one for the adaptive switch. Loading starts from the defaults and overwrites only the fields
 * that parse, so one bad field does not discard the other. Saving formats the whole text in a
 * fixed buffer and hands it to writeFileAtomically. Both get the path from latencyPreferencePath
 * and stop when it is empty.
 */
#include "engine/process/manifest/latency_preference.h"

#include <cstdio>

#include "engine/process/persistence/atomic_file.h"
#include "kova/platform/processes/environment.h"
#include "kova/platform/files/file_system.h"

namespace kova {
namespace p = kova::platform;

namespace {

constexpr char kLatencyMagic[] = "KOVALAT1";
// Leaves out the terminating NUL of the array, which is not stored in the file.
constexpr std::size_t kLatencyMagicBytes = 8;
// The largest accepted file is 511 bytes; the longest one saved here, with target=200, takes 31.
constexpr p::DWORD kReadLimit = 512;

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::u16string latencyPreferencePath() {
    bool found = false;
    std::u16string base = p::environmentVariable(u"LOCALAPPDATA", &found);
    if (!found || base.empty()) return {};
    std::u16string folder = base + u"\\KOVA";
    // Makes only the last folder level; a folder that is already there counts as success.
    if (!p::CreateDirectoryW(folder.c_str(), nullptr) && p::GetLastError() != p::ERROR_ALREADY_EXISTS) return {};
    return folder + u"\\audio_latency.txt";
}

bool parseLatencyField(std::string_view text, std::string_view key, std::uint32_t& out) {
    if (key.empty()) return false;
    std::size_t from = 0;
    std::size_t valueStart = std::string_view::npos;
    while (from <= text.size()) {
        const std::size_t at = text.find(key, from);
        if (at == std::string_view::npos) return false;
        // The key must open a line, so "target" is not found inside "xtarget=5"; the search then
        // goes on one character further.
        const bool lineStart = at == 0 || isLineEnd(text[at - 1]);
        const std::size_t equals = at + key.size();
        if (lineStart && equals < text.size() && text[equals] == '=') {
            valueStart = equals + 1;
            break;
        }
        from = at + 1;
    }
    if (valueStart == std::string_view::npos) return false;
    std::size_t i = valueStart;
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    std::uint64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
        // Checked after each digit, so the value is at most 32 bits before the next multiplication
        // and cannot wrap: 4294967295 passes, 4294967296 is refused.
        if (value > 0xFFFFFFFFull) return false;
        ++i;
    }
    // Refuses "target=20ms"; the end of the text closes a line as well. `out` is written only
    // after this last check.
    if (i < text.size() && !isLineEnd(text[i])) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
}

LatencyPreference loadLatencyPreference() {
    LatencyPreference preference;
    try {
        const std::u16string path = latencyPreferencePath();
        if (path.empty()) return preference;
        p::HANDLE file = p::CreateFileW(path.c_str(), p::GENERIC_READ, p::FILE_SHARE_READ | p::FILE_SHARE_WRITE,
                                        nullptr, p::OPEN_EXISTING, p::FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == p::INVALID_HANDLE_VALUE) return preference;
        char buffer[kReadLimit];
        p::DWORD got = 0;
        const p::BOOL ok = p::ReadFile(file, buffer, kReadLimit, &got, nullptr);
        p::CloseHandle(file);
        // A full buffer means the file is larger than any file this engine writes.
        if (!ok || got == 0 || got >= kReadLimit) return preference;
        const std::string_view text(buffer, got);
        if (text.size() < kLatencyMagicBytes || text.substr(0, kLatencyMagicBytes) != std::string_view(kLatencyMagic, kLatencyMagicBytes)) {
            return preference;
        }
        std::uint32_t value = 0;
        // A target such as 201 is skipped and leaves the default 0, while the adaptive field is
        // still read.
        if (parseLatencyField(text, "target", value) && value <= kMaxLatencyTargetMs) preference.targetMs = value;
        if (parseLatencyField(text, "adaptive", value)) preference.adaptive = value != 0;
    } catch (...) {
        return LatencyPreference{};
    }
    return preference;
}

bool saveLatencyPreference(const LatencyPreference& preference) {
    const std::u16string path = latencyPreferencePath();
    if (path.empty()) return false;
    if (preference.targetMs > kMaxLatencyTargetMs) return false;
    char text[256];
    const int length = std::snprintf(text, sizeof text, "%s\ntarget=%u\nadaptive=%u\n", kLatencyMagic,
                                     static_cast<unsigned>(preference.targetMs), preference.adaptive ? 1u : 0u);
    // snprintf returns the length it needed, so 256 or more would mean cut text; 255 characters
    // and the NUL just fill the buffer.
    if (length < 1 || length > 255) return false;
    const FileSpan span{text, static_cast<std::size_t>(length)};
    return writeFileAtomically(path, &span, 1, nullptr);
}

}  // namespace kova
