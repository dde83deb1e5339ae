/*
 * Prepares what goes into and around a settings export: the proposed file name, the bytes to
 * write, and the id and display name of an application from its path. The functions are
 * independent, work on text alone and touch no file.
 */
#include "app/bridge/native_support/settings_export.h"

#include "kova/platform/text/well_formed_utf8.h"

namespace {

constexpr int kMaxNameLength = 64;

// ASCII only, with no slash, backslash or colon, so an accepted name cannot lead into another
// folder or drive.
bool isNameCharacter(juce::juce_wchar c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

bool isValidSettingsExportName(const juce::String& name) {
    if (name.isEmpty() || name.length() > kMaxNameLength) return false;
    // Case-sensitive, so "A.JSON" is refused. With the next test ".json" alone fails too.
    if (!name.endsWith(".json")) return false;
    if (name.startsWithChar('.')) return false;
    for (auto p = name.getCharPointer(); !p.isEmpty(); ++p) {
        if (!isNameCharacter(*p)) return false;
    }
    return true;
}

std::string settingsFileBytes(const juce::String& content) {
    const std::string in = content.toStdString();
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\r') {
            out += '\n';
            // Skips the second half of a CR LF pair: "a\r\nb\rc" becomes "a\nb\nc".
            if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
        } else {
            out += in[i];
        }
    }
    // A lone surrogate of the page's text is written as U+FFFD, as the page's own file reader
    // would read those bytes back.
    return kova::platform::wellFormedUtf8(out);
}

juce::String applicationIdOfPath(const juce::String& path) {
    std::string id = path.toStdString();
    // Bytewise is enough, since every byte of a multi-byte UTF-8 character is 0x80 or above.
    // "C:\Apps\Foo.EXE" gives "c:/apps/foo.exe".
    for (char& c : id) {
        if (c == '\\') c = '/';
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return juce::String::fromUTF8(id.data(), static_cast<int>(id.size()));
}

juce::String applicationNameOfPath(const juce::String& path) {
    // Both searches give -1 when nothing is found, and the substring then starts at 0.
    const int slash = std::max(path.lastIndexOfChar('\\'), path.lastIndexOfChar('/'));
    const juce::String file = path.substring(slash + 1);
    const int dot = file.lastIndexOfChar('.');
    return dot < 0 ? file : file.substring(0, dot);
}
