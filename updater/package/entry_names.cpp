/*
 * Turns a stored archive name into a relative path, or refuses it. Slashes are unified and
 * trailing ones dropped, so "lib0/part1.bin" becomes "lib0\part1.bin" and a folder entry loses its
 * final slash. Each component must then pass every check before it is joined to the result; a bad
 * one refuses the whole name and is never repaired.
 */
#include "updater/package/entry_names.h"

#include <vector>

#include "updater/privileged_input/privileged_input.h"
#include "updater/text/utf8_text.h"

namespace kova::updater {
namespace {

char16_t upperAscii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// Windows reserves device names whatever the extension, so only the text before the first dot
// counts: "nul.tar.gz" and "com1.txt" match, while "COM10" has five units and does not.
bool isDeviceBase(std::u16string_view component) {
    const std::u16string_view base = component.substr(0, component.find(u'.'));
    std::u16string upper;
    for (char16_t c : base) upper.push_back(upperAscii(c));
    if (upper == u"CON" || upper == u"PRN" || upper == u"AUX" || upper == u"NUL") return true;
    return upper.size() == 4 && (upper.starts_with(u"COM") || upper.starts_with(u"LPT")) && upper[3] >= u'1' &&
           upper[3] <= u'9';
}

}  // namespace

std::optional<std::u16string> sanitizeArchiveEntryName(std::string_view storedName) {
    std::u16string name = wideFromUtf8(storedName);
    if (name.empty()) return std::nullopt;
    for (char16_t& c : name) {
        if (c == u'/') c = u'\\';
    }
    while (!name.empty() && name.back() == u'\\') name.pop_back();
    // A leading backslash would make the path rooted, and a colon would name a drive or a stream.
    if (name.empty() || name.front() == u'\\' || name.find(u':') != std::u16string::npos) return std::nullopt;

    std::u16string joined;
    std::size_t at = 0;
    while (true) {
        std::size_t end = name.find(u'\\', at);
        if (end == std::u16string::npos) end = name.size();
        const std::u16string_view component = std::u16string_view(name).substr(at, end - at);
        if (component.empty() || component == u"." || component == u"..") return std::nullopt;
        // Windows drops trailing dots and spaces, so "a." would land on the same file as "a".
        if (component.size() > kMaxEntryComponentUnits || component.back() == u'.' || component.back() == u' ')
            return std::nullopt;
        if (isDeviceBase(component)) return std::nullopt;
        // The installation walk refuses every name this does (COM0, CLOCK$, control characters,
        // wildcard and quoting characters); an entry it would refuse later must not get in.
        if (!privileged_input::isSafeComponentName(component)) return std::nullopt;
        if (!joined.empty()) joined.push_back(u'\\');
        joined.append(component);
        // The limit counts the separators too. A single component of 250 units passes its own
        // limit of 255 but is refused here.
        if (joined.size() > kMaxEntryPathUnits) return std::nullopt;
        if (end == name.size()) break;
        at = end + 1;
    }
    return joined;
}

}  // namespace kova::updater
