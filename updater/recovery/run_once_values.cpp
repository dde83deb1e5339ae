/*
 * Turns the name and text of a RunOnce value into a small record for the caller. readRunOnceValue
 * first asks runOnceValueKind for the kind, and only for a known name goes on to split the text at
 * its quotes, where the position of a quoted text decides its meaning. Nothing here touches the
 * registry or keeps state between calls.
 */
#include "updater/recovery/run_once_values.h"

#include "updater/recovery/recovery_names.h"

namespace kova::updater {

namespace {

// Folds a to z alone, so k (107) becomes K (75); a letter outside that range has to match exactly.
char16_t fold(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

bool sameIgnoringCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

std::u16string_view trimmed(std::u16string_view text) {
    while (text.size() > 3 && (text.back() == u'\\' || text.back() == u'/')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::vector<std::u16string> quotedSegments(std::u16string_view text) {
    std::vector<std::u16string> out;
    for (std::size_t at = text.find(u'"'); at != std::u16string_view::npos;) {
        const std::size_t end = text.find(u'"', at + 1);
        if (end == std::u16string_view::npos) break;
        out.emplace_back(text.substr(at + 1, end - at - 1));
        // Searching past the closing quote keeps it from opening the next pair: "a" b "c" gives a
        // and c, not b.
        at = text.find(u'"', end + 1);
    }
    return out;
}

unsigned runOnceValueKind(std::u16string_view name) {
    struct Prefix {
        std::u16string_view text;
        unsigned kind;
    };
    static constexpr Prefix kPrefixes[] = {{u"!KOVA Update Recovery ", kRecoveryUpdate},
                                           {u"!KOVA Installer Driver Recovery ", kRecoveryInstallerDriver},
                                           {u"!KOVA Installer Marker Release ", kRecoveryMarkerRelease},
                                           {u"!KOVA Installer Driver Verify ", kRecoveryDriverVerify}};
    for (const Prefix& prefix : kPrefixes) {
        if (name.substr(0, prefix.text.size()) == prefix.text) return prefix.kind;
    }
    return sameIgnoringCase(name, kActivationValueName) ? kRecoveryActivationValue : 0;
}

RunOnceValue readRunOnceValue(std::u16string_view name, std::u16string_view data, std::u16string_view installDir) {
    RunOnceValue value;
    value.kind = runOnceValueKind(name);
    if (value.kind == 0) return value;
    data = data.substr(0, data.find(u'\0'));
    const std::vector<std::u16string> segments = quotedSegments(data);
    value.belongs = value.kind == kRecoveryActivationValue ||
                    (segments.size() >= 2 && sameIgnoringCase(trimmed(segments[1]), trimmed(installDir)));
    // With just two texts the last would be the installation folder itself, so a copy folder needs
    // a third. It is filled even when belongs is false, so check that before acting on the folder.
    if (segments.size() >= 3 && (data.find(u"--relocation-dir") != std::u16string_view::npos ||
                                 data.find(u"--cleanup-relocation") != std::u16string_view::npos))
        value.copyFolder = std::u16string(trimmed(segments.back()));
    return value;
}

}  // namespace kova::updater
