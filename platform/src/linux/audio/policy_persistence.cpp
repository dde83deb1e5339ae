/*
 * Finds the audio endpoint stored for a program and role, and the delay before streams follow a
 * change. The lookup chains three steps: a process id becomes a lower-case image path, the path
 * and role become a file name, and the file's device-interface path is cut down to the bare
 * endpoint id. Missing or malformed values give an empty result or the default delay, not an
 * error.
 */
#include "audio/policy_persistence.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_image.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"

namespace kova::platform::policy_detail {

namespace {

constexpr std::u16string_view kPathPrefix = u"\\\\?\\SWD#MMDEVAPI#";
constexpr std::u16string_view kPathSuffix = u"#{e6327cad-dcec-4949-ae8a-991e976a79d2}";
constexpr std::uint32_t kDefaultMoveDelayMs = 50;

}  // namespace

// A program outside the world's drives (a test program) is known by its host path.
std::string liveImage(std::uint32_t processId) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (!process) return {};
    char16_t name[1024];
    DWORD size = 1024;
    const bool ok = QueryFullProcessImageNameW(process, 0, name, &size);
    CloseHandle(process);
    std::string image;
    if (ok) {
        image = narrow(std::u16string_view(name, size));
    } else {
        std::error_code failed;
        image = std::filesystem::read_symlink("/proc/" + std::to_string(processId) + "/exe", failed).string();
        if (failed) return {};
    }
    // Folds ASCII letters only. The hash in valuePath depends on case, so an image spelled
    // differently would otherwise lead to another file.
    for (char& c : image)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return image;
}

std::string valuePath(const std::string& image, std::uint32_t role) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : image) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    // The longest name takes 17 + 16 + 1 + 10 characters and a terminator, 45 in all.
    char name[48];
    std::snprintf(name, sizeof name, "policy/persisted/%016llx.%u", static_cast<unsigned long long>(hash), role);
    return worldPath(name);
}

std::u16string persistedEndpoint(const std::string& image, std::uint32_t role) {
    if (image.empty()) return {};
    std::ifstream in(valuePath(image, role), std::ios::binary);
    std::ostringstream stored;
    stored << in.rdbuf();
    std::u16string path = widen(stored.str());
    // The size test demands at least one character between prefix and suffix. A missing file reads
    // as empty text and fails here too.
    if (path.size() <= kPathPrefix.size() + kPathSuffix.size() || !path.starts_with(kPathPrefix) ||
        !path.ends_with(kPathSuffix))
        return {};
    return path.substr(kPathPrefix.size(), path.size() - kPathPrefix.size() - kPathSuffix.size());
}

std::optional<std::uint32_t> streamMoveDelayMs() {
    std::ifstream in(worldPath("policy/stream-move-delay"), std::ios::binary);
    std::string text;
    in >> text;
    if (text.empty()) return kDefaultMoveDelayMs;
    if (text == "never") return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        // The bound is tested before the next digit is added, so the multiplication cannot
        // overflow: the largest value reachable is 6000009.
        if (c < '0' || c > '9' || value > 600000) return kDefaultMoveDelayMs;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

}  // namespace kova::platform::policy_detail
