/*
 * Decides whether the page may open an address outside the application. An address must pass the
 * length, scheme and character checks and then name the maker's host; the standalone edition needs
 * no more, while other editions are held to a short list of information pages without a query. The
 * checks run from cheap text tests to the parsed URL, and the first failure refuses.
 */
#include "app/bridge/external_url.h"

#ifndef KOVA_MAKER_WEB_HOST
#error "KOVA_MAKER_WEB_HOST names the maker's web-site host"
#endif

namespace {

constexpr int kMaxUrlLength = 2048;
constexpr const char* kInformationPages[] = {"support", "privacy", "terms", "legal", "docs", "notices"};

bool hasForbiddenCharacter(const juce::String& url) {
    for (auto p = url.getCharPointer(); !p.isEmpty(); ++p) {
        const juce::juce_wchar c = *p;
        // Below 0x21 lie the control characters and the space. The backslash is refused because
        // some URL readers treat it as a slash and would see another host.
        if (c == '\\' || c < 0x21 || c == 0x7F) return true;
    }
    return false;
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
    const juce::String authority = (end < 0 ? rest : rest.substring(0, end)).toLowerCase();
    const juce::URL parsed(url);
    const juce::String host = parsed.getDomain().toLowerCase();
    const juce::String maker = makerWebHost();
    // The host as JUCE parses it and the raw text before the first '/', '?' or '#' must both
    // agree. The raw comparison refuses user names and any port but 443, such as "user@host" or
    // "host:8443".
    if (host != maker || (authority != maker && authority != maker + ":443")) return false;
    if (context.kind == kova::steam::RuntimeKind::standalone) return true;
    if (url.containsChar('?')) return false;
    // Escapes are decoded before the comparison, so "/Support/" becomes "support" and passes,
    // while "/docs/extra" matches no entry.
    const juce::String page = withoutSurroundingSlashes(juce::URL::removeEscapeChars(parsed.getSubPath())).toLowerCase();
    for (const char* allowed : kInformationPages) {
        if (page == allowed) return true;
    }
    return false;
}
