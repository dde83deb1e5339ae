/*
 * Finds a name to show for a process: the pid gives the image path, the path gives the file
 * description in the version resource, and the file name without its extension stands in when
 * there is no description. Failures are not reported as errors; a process that cannot be opened or
 * queried yields an info with nothing filled in.
 */
#include <cstring>
#include <vector>

#include "engine/routing/running_audio_apps.h"
#include "kova/platform/base.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_image.h"
#include "kova/platform/text.h"
#include "kova/platform/system/version_info.h"

namespace kova {

namespace p = kova::platform;

namespace {

constexpr p::DWORD kFirstImageBuffer = 520;
constexpr p::DWORD kLargestImageBuffer = 32768;

// The low byte groups variants of one language: for a user language of 0x0C07, an entry of 0x0407
// scores 1, 0x0C07 scores 2 and 0x0409 beats both with 3.
int translationScore(std::uint16_t language, std::uint16_t userLanguage) {
    if (language == 0x0409) return 3;
    if (language == userLanguage) return 2;
    if ((language & 0xFF) == (userLanguage & 0xFF)) return 1;
    return 0;
}

std::u16string fileDescription(const std::u16string& imagePath) {
    p::DWORD handle = 0;
    const p::DWORD size = p::GetFileVersionInfoSizeW(imagePath.c_str(), &handle);
    if (size == 0) return {};
    std::vector<std::uint8_t> block(size);
    if (!p::GetFileVersionInfoW(imagePath.c_str(), handle, size, block.data())) return {};
    void* table = nullptr;
    p::UINT tableBytes = 0;
    if (!p::VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &table, &tableBytes) || tableBytes < 4) {
        return {};
    }
    const std::uint16_t userLanguage = p::GetUserDefaultUILanguage();
    const auto* entries = static_cast<const std::uint8_t*>(table);
    std::uint16_t bestLanguage = 0, bestCodePage = 0;
    int bestScore = -1;
    for (p::UINT at = 0; at + 4 <= tableBytes; at += 4) {
        std::uint16_t language, codePage;
        std::memcpy(&language, entries + at, 2);
        std::memcpy(&codePage, entries + at + 2, 2);
        const int score = translationScore(language, userLanguage);
        // Strictly greater, so the first of equal entries stays. Starting from -1 lets even a
        // score of 0 win, and the size check above ensures at least one entry.
        if (score > bestScore) {
            bestScore = score;
            bestLanguage = language;
            bestCodePage = codePage;
        }
    }
    // Language 0x0409 with code page 0x04b0 gives \StringFileInfo\040904b0\FileDescription; both
    // fields are 16 bits wide, so the text is 40 characters long and fits.
    char query[64];
    std::snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\FileDescription", bestLanguage, bestCodePage);
    std::u16string wideQuery(query, query + std::strlen(query));
    void* value = nullptr;
    p::UINT units = 0;
    if (!p::VerQueryValueW(block.data(), wideQuery.c_str(), &value, &units) || units == 0) return {};
    std::u16string text(static_cast<const char16_t*>(value), units);
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
}

// Only the last extension goes: "C:\App\player.beta.exe" gives "player.beta".
std::u16string stemOf(const std::u16string& path) {
    const std::size_t slash = path.find_last_of(u"\\/");
    std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind(u'.');
    if (dot != std::u16string::npos) name.resize(dot);
    return name;
}

}  // namespace

std::u16string executableDisplayName(const std::u16string& imagePath) {
    std::u16string name = fileDescription(imagePath);
    return name.empty() ? stemOf(imagePath) : name;
}

ProcessDisplayInfo processDisplayName(std::uint32_t pid) {
    ProcessDisplayInfo info;
    if (pid == 0) return info;
    p::HANDLE process = p::OpenProcess(p::PROCESS_QUERY_LIMITED_INFORMATION, p::FALSE, pid);
    if (!process) return info;
    std::vector<char16_t> buffer(kFirstImageBuffer);
    for (;;) {
        p::DWORD size = static_cast<p::DWORD>(buffer.size());
        if (p::QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) {
            info.imagePath.assign(buffer.data(), size);
            break;
        }
        // Only a buffer that is too small is worth another try. The sizes run 520, 1040 and so on
        // to 16640 and 33280; a failure at 33280 is past the limit and ends the loop with the path
        // still empty.
        if (p::GetLastError() != p::ERROR_INSUFFICIENT_BUFFER || buffer.size() >= kLargestImageBuffer) break;
        buffer.resize(buffer.size() * 2);
    }
    p::CloseHandle(process);
    if (!info.imagePath.empty()) info.displayName = executableDisplayName(info.imagePath);
    return info;
}

}  // namespace kova
