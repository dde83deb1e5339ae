// The activation state's text form and its strict reader. Pure: nothing here reads the system.
#include <string>
#include <vector>

#include "devnode/catalog_rules.h"
#include "devnode/package/activation_state.h"
#include "devnode/text_rules.h"
#include "kova/platform/text.h"

namespace kova::devnode {

namespace {

constexpr char16_t kHeader[] = u"KOVA_DRIVER_ACTIVATION_STATE_V2";

// Puts each digit in front of the earlier ones: 20 gives "0", then "20". The loop body runs once
// even for 0, which yields "0" and not an empty field.
std::u16string decimal(std::size_t value) {
    std::u16string text;
    do {
        text.insert(text.begin(), static_cast<char16_t>(u'0' + value % 10));
        value /= 10;
    } while (value != 0);
    return text;
}

bool startsWith(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// The runtime's wide conversion over the whole field; an empty field reads as 0.
bool wholeNumber(std::u16string_view field, std::uint32_t& value) {
    // The conversion needs a terminated string, which a view into the text is not.
    const std::u16string text(field);
    const char16_t* end = nullptr;
    value = platform::wcstoul(text.c_str(), &end, 10);
    // Text left over after the digits fails the field: "12x" stops at the x.
    return end == text.c_str() + text.size();
}

bool isHex64(std::u16string_view text) {
    if (text.size() != 64) return false;
    for (char16_t c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) return false;
    }
    return true;
}

}  // namespace

// Shared by the writer and the parser, so both hold these fields to the same limits. The service
// name may differ in case; the hash must be 64 hex digits of either case.
bool stateFieldsValid(const ActivationState& state) {
    return !state.version.empty() && state.version.size() <= 64 && !hasLineBreak(state.version) &&
           !state.date.empty() && state.date.size() <= 32 && !hasLineBreak(state.date) &&
           equalsIgnoringCase(state.service, u"KovaAudio") && isHex64(state.infSha256);
}

// The line order is part of the format, because the parser finds the fields by position. Nothing
// is escaped here, so the caller must have checked the values first.
std::u16string activationStateText(const ActivationState& state) {
    std::u16string text = kHeader;
    text += u"\n";
    text += u"version=" + state.version + u"\n";
    text += u"date=" + state.date + u"\n";
    text += u"service=" + state.service + u"\n";
    text += u"infSha256=" + state.infSha256 + u"\n";
    text += state.fresh ? u"fresh=1\n" : u"fresh=0\n";
    text += u"catalogCount=" + decimal(state.catalog.size()) + u"\n";
    // An active capture endpoint on cable 3 becomes catalog=C|3|1| followed by its id.
    for (const CatalogEndpoint& e : state.catalog) {
        text += e.capture ? u"catalog=C|" : u"catalog=R|";
        text += decimal(e.cable);
        text += e.active ? u"|1|" : u"|0|";
        text += e.endpointId + u"\n";
    }
    text += u"presentCount=" + decimal(state.present.size()) + u"\n";
    for (const std::u16string& id : state.present) text += u"present=" + id + u"\n";
    return text;
}

bool parseActivationState(std::u16string_view text, ActivationState& out) {
    std::vector<std::u16string_view> lines;
    std::size_t start = 0;
    // Splits at line feeds, drops one trailing carriage return and skips blank lines, so CRLF text
    // and a final newline do not shift the positions used below.
    while (start <= text.size()) {
        const std::size_t feed = text.find(u'\n', start);
        std::u16string_view piece = text.substr(start, feed == std::u16string_view::npos ? std::u16string_view::npos
                                                                                         : feed - start);
        if (!piece.empty() && piece.back() == u'\r') piece.remove_suffix(1);
        if (!piece.empty()) lines.push_back(piece);
        if (feed == std::u16string_view::npos) break;
        start = feed + 1;
    }
    // Eight is the smallest file: the header, five fields and the two counts, with no endpoints
    // listed.
    if (lines.size() < 8 || lines[0] != kHeader) return false;
    if (!startsWith(lines[1], u"version=") || !startsWith(lines[2], u"date=") || !startsWith(lines[3], u"service=") ||
        !startsWith(lines[4], u"infSha256=") || (lines[5] != u"fresh=0" && lines[5] != u"fresh=1") ||
        !startsWith(lines[6], u"catalogCount=")) {
        return false;
    }
    std::uint32_t n = 0, m = 0;
    if (!wholeNumber(lines[6].substr(13), n) || n > kMaxListedEndpoints) return false;
    // The catalogue starts at index 7, so its count decides where presentCount stands. With n = 2
    // and m = 1, the entries are at 7 and 8, presentCount is at 9, and the file must have exactly
    // 11 lines.
    const std::size_t presentLine = 7 + n;
    if (presentLine >= lines.size() || !startsWith(lines[presentLine], u"presentCount=")) return false;
    if (!wholeNumber(lines[presentLine].substr(13), m) || m > kMaxListedEndpoints) return false;
    if (lines.size() != 8 + n + m) return false;

    ActivationState state;
    for (std::size_t i = 7; i < presentLine; ++i) {
        if (!startsWith(lines[i], u"catalog=")) return false;
        // For C|3|1|id, the second bar is at 3, the active flag at 4, the third bar at 5 and the
        // id starts at 6. The id must have at least one unit.
        const std::u16string_view rest = lines[i].substr(8);
        if (rest.size() < 2 || rest[1] != u'|') return false;
        const std::size_t second = rest.find(u'|', 2);
        if (second == std::u16string_view::npos || second + 2 >= rest.size() || rest[second + 2] != u'|' ||
            second + 3 >= rest.size()) {
            return false;
        }
        if (rest[0] != u'C' && rest[0] != u'R') return false;
        std::uint32_t cable = 0;
        // Cable numbers run from 0 to 9.
        if (!wholeNumber(rest.substr(2, second - 2), cable) || cable >= 10) return false;
        const char16_t active = rest[second + 1];
        if (active != u'0' && active != u'1') return false;
        state.catalog.push_back({cable, rest[0] == u'C', active == u'1', std::u16string(rest.substr(second + 3))});
    }
    for (std::size_t i = presentLine + 1; i < lines.size(); ++i) {
        if (!startsWith(lines[i], u"present=")) return false;
        state.present.emplace_back(lines[i].substr(8));
    }
    // Each offset is the length of the key with its equals sign, already matched above.
    state.version = std::u16string(lines[1].substr(8));
    state.date = std::u16string(lines[2].substr(5));
    state.service = std::u16string(lines[3].substr(8));
    state.infSha256 = std::u16string(lines[4].substr(10));
    state.fresh = lines[5] == u"fresh=1";
    if (!stateFieldsValid(state)) return false;
    // The same rule as in the writer: a fresh state lists no endpoints, and any other needs a
    // valid catalogue.
    if (state.fresh) {
        if (!state.catalog.empty() || !state.present.empty()) return false;
    } else if (!validateCatalog(state.catalog).ok) {
        return false;
    }
    // A list compared with itself cannot differ, so this can fail only on what the comparison
    // demands of a list as such.
    if (!compareEndpointSets(state.present, state.present, false).ok) return false;
    // Everything was gathered in a local state, so the earlier returns leave the caller's value as
    // it was.
    out = std::move(state);
    return true;
}

}  // namespace kova::devnode
