/*
 * Looks up values in the version resource of a PE file and answers a few Windows environment
 * queries with fixed or configured values. A caller asks for the block's size, fetches the block
 * into its own buffer, then walks it with a backslash path. The pointers handed back lead into
 * that buffer, so it must outlive them. The directory queries share one failure switch, which the
 * host side sets.
 */
#include "kova/platform/system/version_info.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "kova/platform/world.h"
#include "system/pe_file.h"

namespace kova::platform {

namespace {

// Atomic, so it can be flipped while other threads ask for a directory.
std::atomic<bool> gFailWindowsDirectory{false};

// Assembles the value from single bytes, low byte first, so p needs no alignment.
std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Rounds up to a multiple of four: 30 becomes 32, and 32 stays 32.
std::size_t align4(std::size_t n) { return (n + 3) & ~static_cast<std::size_t>(3); }

// One parsed node of the version tree. The offsets count from start, which points into the
// caller's block; only the key is copied.
struct Node {
    const std::uint8_t* start = nullptr;
    std::size_t length = 0;       // the whole node
    std::size_t valueAt = 0;      // offset of the value
    std::size_t valueLength = 0;  // as stored: characters for text, bytes otherwise
    bool text = false;
    // Can lie beyond length when the node has no children; the search loop then does not run.
    std::size_t childrenAt = 0;
    std::u16string key;
};

// A node at `p` with at most `room` bytes; false when it does not fit.
bool readNode(const std::uint8_t* p, std::size_t room, Node& out) {
    // The header is three 16-bit words: node length, value length and type.
    if (room < 6) return false;
    const std::size_t length = read16(p);
    if (length < 6 || length > room) return false;
    out.start = p;
    out.length = length;
    out.valueLength = read16(p + 2);
    out.text = read16(p + 4) == 1;
    out.key.clear();
    std::size_t at = 6;
    for (;;) {
        // The key must end inside the node, so the room for each unit is checked before it is
        // read.
        if (at + 2 > length) return false;
        const char16_t unit = static_cast<char16_t>(read16(p + at));
        at += 2;
        if (unit == 0) break;
        out.key.push_back(unit);
    }
    // Values start on a four-byte boundary. An 11-character key with its terminator takes 24 bytes
    // after the 6-byte header, so at is 30 and the value starts at 32.
    out.valueAt = align4(at);
    const std::size_t valueBytes = out.text ? out.valueLength * 2 : out.valueLength;
    // The first test must come first: it keeps the subtraction in the second from wrapping around.
    if (out.valueAt > length || valueBytes > length - out.valueAt) {
        out.valueLength = 0;  // a value that does not fit is taken as absent
        out.valueAt = std::min(out.valueAt, length);
        out.childrenAt = out.valueAt;
        return true;
    }
    out.childrenAt = align4(out.valueAt + valueBytes);
    return true;
}

// Ignores case for ASCII letters only; other characters must match exactly.
bool sameKey(const std::u16string& a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char16_t>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char16_t>(y + 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// Returns the size of the first version resource listed, or 0 on failure. The handle carries
// nothing and is just zeroed.
DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, DWORD* handle) {
    if (handle) *handle = 0;
    detail::PeFile file;
    if (!file.open(fileName)) return 0;
    const auto found = file.resources().list(pe::kRtVersion);
    if (found.empty()) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    return found.front().size;
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD length, void* data) {
    (void)handle;
    if (!data || length == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    detail::PeFile file;
    if (!file.open(fileName)) return FALSE;
    const auto found = file.resources().list(pe::kRtVersion);
    if (found.empty()) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    const std::vector<std::uint8_t> bytes = file.resources().data(found.front());
    if (bytes.empty()) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return FALSE;
    }
    // Clears the whole buffer first, so bytes past the end of a shorter resource are zero. A
    // buffer smaller than the resource receives its first length bytes and the call still
    // succeeds.
    std::memset(data, 0, length);
    std::memcpy(data, bytes.data(), std::min<std::size_t>(length, bytes.size()));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL VerQueryValueW(const void* block, LPCWSTR subBlock, void** buffer, UINT* length) {
    if (!block || !subBlock || !buffer || !length) return FALSE;
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    Node node;
    // No block size is passed in, so the root node's own length field serves as the limit.
    if (!readNode(bytes, read16(bytes), node)) return FALSE;
    std::u16string_view path(subBlock);
    std::size_t pos = 0;
    // Each round descends one level. A path of backslashes alone has no components and leaves the
    // root selected.
    while (pos < path.size()) {
        while (pos < path.size() && path[pos] == u'\\') ++pos;
        if (pos >= path.size()) break;
        std::size_t end = path.find(u'\\', pos);
        if (end == std::u16string_view::npos) end = path.size();
        const std::u16string_view want = path.substr(pos, end - pos);
        pos = end;
        bool found = false;
        // At least a six-byte header must remain for another child.
        for (std::size_t at = node.childrenAt; at + 6 <= node.length;) {
            Node child;
            if (!readNode(node.start + at, node.length - at, child)) break;
            if (sameKey(child.key, want)) {
                node = child;
                found = true;
                break;
            }
            // Children start on four-byte boundaries too. readNode accepts no length below 6, so
            // the offset grows with each step.
            at = align4(at + child.length);
        }
        if (!found) return FALSE;
    }
    // A node that only groups children has no value and counts as a failure. The length reported
    // below is in characters for text and in bytes otherwise.
    if (node.valueLength == 0) return FALSE;
    *buffer = const_cast<std::uint8_t*>(node.start + node.valueAt);
    *length = static_cast<UINT>(node.valueLength);
    return TRUE;
}

// Reads the first word of the policy file as hexadecimal; a missing file or unusable word gives
// 0x0409.
LANGID GetUserDefaultUILanguage() {
    const std::string path = worldPath("policy/ui-language");
    if (path.empty()) return 0x0409;
    std::ifstream in(path);
    std::string text;
    if (!(in >> text)) return 0x0409;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 16);
    // The whole word must parse and fit 16 bits: 0407 gives 0x0407, while 0, 12345 and 407z fall
    // back.
    return end && *end == 0 && value > 0 && value <= 0xFFFF ? static_cast<LANGID>(value) : 0x0409;
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
    static const char16_t kWindows[] = u"C:\\Windows";
    // Counts the terminator, so it is 11. A missing or short buffer gets 11 as the size to
    // provide, while success returns 10, the length without the terminator.
    constexpr UINT kUnits = sizeof kWindows / sizeof kWindows[0];
    if (gFailWindowsDirectory.load()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    if (!buffer || size < kUnits) return kUnits;
    std::memcpy(buffer, kWindows, sizeof kWindows);
    return kUnits - 1;
}

UINT GetSystemWindowsDirectoryW(LPWSTR buffer, UINT size) { return GetWindowsDirectoryW(buffer, size); }

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
    static const char16_t kSystem[] = u"C:\\Windows\\System32";
    // Follows the same rule: 20 units are needed and success returns 19.
    constexpr UINT kUnits = sizeof kSystem / sizeof kSystem[0];
    if (gFailWindowsDirectory.load()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    if (!buffer || size < kUnits) return kUnits;
    std::memcpy(buffer, kSystem, sizeof kSystem);
    return kUnits - 1;
}

}  // namespace kova::platform

namespace kova::platform::system_host {

void failWindowsDirectory(bool fail) { kova::platform::gFailWindowsDirectory.store(fail); }

}  // namespace kova::platform::system_host
