/*
 * Judges a web address in steps that each can only refuse, from length, scheme and characters to
 * the host. The host is checked twice, in the raw text and as JUCE parses it, and both must agree.
 * A standalone runtime is then done; every other kind goes on to compare the decoded path with a
 * fixed list.
 */
#include "app/bridge/native_support/external_url.h"

#ifndef KOVA_MAKER_WEB_HOST
#error "KOVA_MAKER_WEB_HOST names the maker's web-site host"
#endif

namespace {

constexpr int kMaxUrlLength = 2048;
// Compared with a lowered path stripped of outer slashes, so entries must be lower case without
// them.
constexpr const char* kInformationPages[] = {"support", "privacy", "terms", "legal", "docs", "notices"};

bool hasForbiddenCharacter(const juce::String& url) {
    for (auto p = url.getCharPointer(); !p.isEmpty(); ++p) {
        const juce::juce_wchar c = *p;
        // Refuses spaces and control characters, and the backslash, which browsers may take for a
        // slash.
        if (c == '\\' || c < 0x21 || c == 0x7F) return true;
    }
    return false;
}

// JUCE rebuilds the decoded bytes as UTF-8 without checking them, so an escape such as "%FF"
// leaves a text it then reads past the end of. No information page has such a byte.
bool escapesStayAscii(const juce::String& path) {
    for (int i = path.indexOfChar('%'); i >= 0; i = path.indexOfChar(i + 1, '%')) {
        const int high = juce::CharacterFunctions::getHexDigitValue(path[i + 1]);
        const int low = juce::CharacterFunctions::getHexDigitValue(path[i + 2]);
        // A first digit of 8 or more means a byte from 0x80 up: "%41" passes, "%C3" does not.
        if (high >= 8 && low >= 0) return false;
    }
    return true;
}

juce::String withoutSurroundingSlashes(juce::String path) {
    while (path.startsWithChar('/')) path = path.substring(1);
    while (path.endsWithChar('/')) path = path.dropLastCharacters(1);
    return path;
}

}  // namespace

juce::String makerWebHost() { return juce::String(KOVA_MAKER_WEB_HOST).toLowerCase(); }

bool isAllowedExternalUrl(const kova::steam::RuntimeContext& context, const juce::String& url) {
    if (url.isEmpty() || url.length() > kMaxUrlLength) return false;
    if (!url.startsWith("https://")) return false;
    if (hasForbiddenCharacter(url)) return false;
    const juce::String rest = url.substring(8);
    const int end = rest.indexOfAnyOf("/?#");
    // Everything up to the first "/", "?" or "#", so user information or a port stays in and fails
    // the comparison below.
    const juce::String authority = (end < 0 ? rest : rest.substring(0, end)).toLowerCase();
    const juce::URL parsed(url);
    const juce::String host = parsed.getDomain().toLowerCase();
    const juce::String maker = makerWebHost();
    if (host != maker || (authority != maker && authority != maker + ":443")) return false;
    if (context.kind == kova::steam::RuntimeKind::standalone) return true;
    if (url.containsChar('?')) return false;
    const juce::String subPath = parsed.getSubPath();
    if (!escapesStayAscii(subPath)) return false;
    // The whole path must match: "/Privacy/" becomes "privacy" and passes, "/docs/x" stays
    // "docs/x" and is refused.
    const juce::String page = withoutSurroundingSlashes(juce::URL::removeEscapeChars(subPath)).toLowerCase();
    for (const char* allowed : kInformationPages) {
        if (page == allowed) return true;
    }
    return false;
}
