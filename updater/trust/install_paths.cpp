/*
 * Answers questions about Windows paths by working on their text. The containment check makes both
 * paths absolute, trims the folder, closes it with one backslash and compares prefixes without
 * regard to ASCII case. A path that does not fit the fixed buffer gives false or an empty text,
 * never a shortened path.
 */
#include "updater/trust/install_paths.h"

#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process_info.h"

namespace kova::updater {

namespace p = kova::platform;

namespace {

constexpr p::DWORD kPathUnits = 260;

char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool fullPath(std::u16string_view path, std::u16string& out) {
    const std::u16string text(path);
    char16_t buffer[kPathUnits];
    const p::DWORD length = p::GetFullPathNameW(text.c_str(), kPathUnits, buffer, nullptr);
    // When the buffer is too small the call returns the size it needs, so a length of 260 or more
    // means the buffer holds no usable path.
    if (length == 0 || length >= kPathUnits) return false;
    out.assign(buffer, length);
    return true;
}

}  // namespace

std::u16string trimTrailingSeparators(std::u16string_view text) {
    std::u16string out(text);
    while (out.size() > 3 && (out.back() == u'\\' || out.back() == u'/')) out.pop_back();
    return out;
}

std::u16string currentExecutablePath() {
    char16_t buffer[kPathUnits];
    const p::DWORD length = p::GetModuleFileNameW(nullptr, buffer, kPathUnits);
    // A path that is cut short returns the full buffer size, 260, and is rejected here.
    if (length == 0 || length >= kPathUnits) return {};
    return std::u16string(buffer, length);
}

std::u16string parentDirectory(std::u16string_view path) {
    const std::size_t separator = path.find_last_of(u"\\/");
    return separator == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(0, separator));
}

bool isPathInsideDirectory(std::u16string_view path, std::u16string_view folder) {
    std::u16string fullFile, fullFolder;
    if (!fullPath(path, fullFile) || !fullPath(folder, fullFolder)) return false;
    std::u16string prefix = trimTrailingSeparators(fullFolder);
    if (prefix.empty() || prefix.back() != u'\\') prefix += u'\\';
    if (fullFile.size() < prefix.size()) return false;
    return equalsIgnoringCase(std::u16string_view(fullFile).substr(0, prefix.size()), prefix);
}

std::u16string quoteArgument(std::u16string_view text) { return u"\"" + std::u16string(text) + u"\""; }

bool equalsIgnoringCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) return false;
    }
    return true;
}

}  // namespace kova::updater
