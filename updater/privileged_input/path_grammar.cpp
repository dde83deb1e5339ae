// Drive paths and component names that Windows gives no special meaning.
#include <array>

#include "privileged_input.h"

namespace kova::privileged_input {

namespace p = kova::platform;

namespace {

// Decides from the text alone whether a path may be opened, without touching the disk. parsePath
// checks the drive prefix and passes the rest to splitComponents, which puts each piece through
// isSafeComponentName. Refusals set ERROR_INVALID_NAME through this helper, and the component list
// is left empty, so callers never see part of a path.
bool fail() {
    p::SetLastError(p::ERROR_INVALID_NAME);
    return false;
}

bool isLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

char16_t upperAscii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// Only base is folded, so reserved must be given in upper case.
bool equalsFolded(std::u16string_view base, std::u16string_view reserved) {
    if (base.size() != reserved.size()) return false;
    for (std::size_t i = 0; i < base.size(); ++i) {
        if (upperAscii(base[i]) != reserved[i]) return false;
    }
    return true;
}

bool isReservedBase(std::u16string_view base) {
    static constexpr std::array<std::u16string_view, 7> kReserved = {u"CON",    u"PRN",    u"AUX",    u"NUL",
                                                                     u"CONIN$", u"CLOCK$", u"CONOUT$"};
    for (std::u16string_view reserved : kReserved) {
        if (equalsFolded(base, reserved)) return true;
    }
    // COM1 and lpt9 are reserved, and so are the forms ending in superscript one, two or three,
    // which Windows treats as digits. COM10 has five units and is an ordinary name.
    if (base.size() == 4 && (equalsFolded(base.substr(0, 3), u"COM") || equalsFolded(base.substr(0, 3), u"LPT"))) {
        const char16_t last = base[3];
        return (last >= u'0' && last <= u'9') || last == u'\u00B9' || last == u'\u00B2' || last == u'\u00B3';
    }
    return false;
}

}  // namespace

bool isSafeComponentName(std::u16string_view name) {
    if (name.empty() || name.size() > 255) return fail();
    // Win32 drops trailing dots and spaces, so such a name could reach a different file than the
    // one it spells. This also refuses "." and "..".
    if (name.back() == u'.' || name.back() == u' ') return fail();
    for (char16_t c : name) {
        if (c < 0x20 || c == 0x7F) return fail();
        switch (c) {
            case u'\\':
            case u'/':
            case u':':
            case u'<':
            case u'>':
            case u'"':
            case u'|':
            case u'?':
            case u'*': return fail();
            default: break;
        }
    }
    // Device names stay reserved with an extension, so the part before the first dot is tested:
    // nul.txt is checked as nul and refused. A name like .config has an empty base and passes.
    const std::size_t dot = name.find(u'.');
    if (isReservedBase(dot == std::u16string_view::npos ? name : name.substr(0, dot))) return fail();
    return true;
}

bool splitComponents(std::u16string_view text, std::size_t start, std::vector<std::u16string>& components) {
    components.clear();
    if (start > text.size()) return fail();
    if (!text.empty() && text.back() == u'\\') return fail();
    std::size_t at = start;
    while (true) {
        // For C:\ab\c with start 3, end is 5 and gives ab; then at is 6, no backslash is left, end
        // becomes 7 and gives c. A doubled backslash yields an empty component, which
        // isSafeComponentName refuses.
        std::size_t end = text.find(u'\\', at);
        if (end == std::u16string_view::npos) end = text.size();
        const std::u16string_view component = text.substr(at, end - at);
        if (!isSafeComponentName(component)) {
            components.clear();
            return false;
        }
        components.emplace_back(component);
        if (end == text.size()) return true;
        at = end + 1;
    }
}

bool parsePath(std::u16string_view path, std::vector<std::u16string>& components) {
    components.clear();
    if (path.size() < 3 || path.size() > kMaxPathUnits || !isLetter(path[0]) || path[1] != u':' || path[2] != u'\\')
        return fail();
    if (path.size() == 3) return true;
    return splitComponents(path, 3, components);
}

bool isValidAbsolutePath(std::u16string_view path) {
    std::vector<std::u16string> components;
    return parsePath(path, components);
}

// Does no validation and also splits at forward slashes; a path ending in a separator gives an
// empty name.
std::u16string leafName(std::u16string_view path) {
    const std::size_t separator = path.find_last_of(u"\\/");
    return std::u16string(separator == std::u16string_view::npos ? path : path.substr(separator + 1));
}

}  // namespace kova::privileged_input
