// The installation folder and driver build checks over arbitrary UTF-16 text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "steam_setup/setup_paths.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    using namespace kova::steam_setup;
    if (isPlainLocalDirectoryPath(text)) {
        check(text.size() >= 4 && text.size() <= kMaxDirectoryPathUnits && text[1] == u':' && text[2] == u'\\');
        check(text.back() != u'\\' && text.back() != u'.' && text.back() != u' ');
        check(text.find(u"\\\\") == std::u16string::npos && text.find(u'/') == std::u16string::npos);
        // Any plain folder has plain subfolders while the length allows.
        if (text.size() + 2 <= kMaxDirectoryPathUnits) check(isPlainLocalDirectoryPath(text + u"\\a"));
    }
    std::uint32_t build = 0;
    const bool accepted = parseDriverBuild(text, build);
    check(accepted == isBuildFolderName(text));
    if (accepted) {
        // The value written back in decimal is the text itself.
        const std::string digits = std::to_string(build);
        check(digits.size() == text.size());
        for (std::size_t i = 0; i < digits.size(); ++i) check(text[i] == static_cast<char16_t>(digits[i]));
    }
    return 0;
}
