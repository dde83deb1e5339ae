// Message boxes to the notices log; the user's locale from the environment.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "world/log_append.h"
#include "kova/platform/shell/dialogs.h"
#include "kova/platform/processes/environment.h"
#include "kova/platform/shell/locale.h"
#include "kova/platform/text.h"

namespace kova::platform {

namespace {

std::string jsonText(LPCWSTR text) {
    std::string utf8;
    if (text != nullptr) utf16ToUtf8(std::u16string(text), utf8);
    std::string out = "\"";
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

// Shows nothing and does not wait: the notice is logged and IDOK returned whatever buttons the
// type asks for.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    const std::string line = "{\"title\":" + jsonText(caption) + ",\"text\":" + jsonText(text) +
                             ",\"flags\":" + std::to_string(type) +
                             ",\"owner\":" + std::to_string(reinterpret_cast<std::uintptr_t>(owner)) + "}\n";
    detail::appendWorldLogLine("notices.log", line);
    return IDOK;
}

int GetUserDefaultLocaleName(LPWSTR localeName, int units) {
    std::u16string value;
    // The first variable that is not empty decides, even if its value then yields no locale name.
    for (const char16_t* name : {u"LC_ALL", u"LC_MESSAGES", u"LANG"}) {
        value = environmentVariable(name);
        if (!value.empty()) break;
    }
    // Cuts off the character set and modifier: "de_DE.UTF-8@euro" becomes "de_DE", and later
    // "de-DE".
    value = value.substr(0, value.find_first_of(u".@"));
    if (value.empty() || value == u"C" || value == u"POSIX") {
        // The cleared error tells "no locale set" apart from a buffer that is too small, since
        // both return 0.
        SetLastError(ERROR_SUCCESS);
        return 0;
    }
    for (char16_t& c : value)
        if (c == u'_') c = u'-';
    if (localeName == nullptr || units <= 0 || value.size() + 1 > static_cast<std::size_t>(units) ||
        value.size() + 1 > static_cast<std::size_t>(LOCALE_NAME_MAX_LENGTH)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(localeName, value.c_str(), (value.size() + 1) * sizeof(char16_t));
    // The count includes the terminating zero: "en-US" returns 6.
    return static_cast<int>(value.size() + 1);
}

}  // namespace kova::platform
