/*
 * Merges pipe requests into one process-wide record of owner window, visibility and theme, then
 * passes the whole record to the editor layer if the JUCE host is ready. A member that is absent
 * or of the wrong form leaves its field as it was, because the readers write their output only on
 * success. The mutex guards the record for the merge and for the testing accessors.
 */
#include "engine/hosting/editors/editor_host.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "engine/hosting/hosts/juce_host.h"
#include "engine/process/persistence/json.h"

namespace kova {

namespace {

struct EditorHostState {
    std::mutex mutex;
    EditorHostRecord record;
};

EditorHostState& hostState() {
    static EditorHostState instance;
    return instance;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A literal true or false.
bool readLiteralBool(const std::string& request, const char* key, bool& out) {
    std::string raw;
    if (!findRequestMember(request, key, &raw)) return false;
    if (raw == "true") out = true;
    else if (raw == "false") out = false;
    else return false;
    return true;
}

// A JSON string member, decoded; false when absent or of another kind.
bool readString(const std::string& request, const char* key, std::string& out) {
    std::string raw;
    // The raw text must open with a quote before it is decoded, so a number, null or bare word is
    // refused.
    if (!findRequestMember(request, key, &raw) || raw.empty() || raw.front() != '"') return false;
    out = getRequestString(request, key);
    return true;
}

bool hasVisibleText(const std::string& text) {
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return true;
    }
    return false;
}

void applyColour(const std::string& request, const char* key, std::uint32_t& colour) {
    std::string text;
    if (readString(request, key, text)) colour = parseThemeColour(text, colour);
}

}  // namespace

std::uint32_t parseThemeColour(std::string_view text, std::uint32_t current) {
    if (!text.empty() && text.front() == '#') text.remove_prefix(1);
    if (text.size() != 6) return current;
    std::uint32_t rgb = 0;
    for (char c : text) {
        if (!isHexDigit(c)) return current;
        // Hexadecimal letters sort above '9', so the comparison separates them from digits, and `|
        // 0x20` folds upper case to lower: 'C' becomes 'c', which gives 12. "#1A2B3C" ends as
        // 0xFF1A2B3C.
        rgb = rgb * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return 0xFF000000u | rgb;
}

bool applyEditorHostFromRequest(const std::string& request, bool allMembers) {
    std::string hwndText;
    // An empty string counts as not given and keeps the owner, while "0" is given and sets the
    // owner to 0.
    const bool hwndGiven = readString(request, "hwnd", hwndText) && !hwndText.empty();
    std::string visibleRaw;
    const bool visibleGiven = findRequestMember(request, "visible", &visibleRaw);
    // Presence alone counts for "visible": a malformed value passes this test, changes nothing in
    // the record, and the hand-over still takes place.
    if (!allMembers && !hwndGiven && !visibleGiven) return false;

    EditorHostState& s = hostState();
    // Held across the hand-over, so that hand-overs reach the editors in merge order.
    std::lock_guard<std::mutex> lock(s.mutex);
    EditorHostRecord& r = s.record;
    // The standard conversion: leading blanks and a sign pass, reading stops at the first
    // other character, and text without digits gives 0.
    if (hwndGiven) r.ownerWindow = std::strtoull(hwndText.c_str(), nullptr, 10);
    bool visible = r.visible;
    if (visibleGiven && readLiteralBool(request, "visible", visible)) r.visible = visible;
    if (allMembers) {
        applyColour(request, "bgPanel", r.theme.bgPanel);
        applyColour(request, "bgApp", r.theme.bgApp);
        applyColour(request, "textPrimary", r.theme.textPrimary);
        applyColour(request, "textSecondary", r.theme.textSecondary);
        applyColour(request, "accent", r.theme.accent);
        applyColour(request, "border", r.theme.border);
        applyColour(request, "danger", r.theme.danger);
        bool light = r.theme.lightScheme;
        if (readLiteralBool(request, "lightScheme", light)) r.theme.lightScheme = light;
        std::string font;
        // A blank family keeps the previous one, so the theme's font cannot be cleared through a
        // request.
        if (readString(request, "fontFamily", font) && hasVisibleText(font)) r.theme.fontFamily = font;
    }
    JuceHost& host = JuceHost::instance();
    // Before the host is ready the values are only recorded, and the function still answers true.
    if (host.isReady()) {
        try {
            // The mutex is held here and is not recursive, so setEditorHost must not call back
            // into this function or the testing accessors.
            host.callOnMessageThread([&r] { editor::setEditorHost(r.ownerWindow, r.visible, r.theme); });
        } catch (const std::exception&) {
            // The host stopped meanwhile: the record keeps the values for the next hand-over.
        }
    }
    return true;
}

EditorHostRecord editorHostForTesting() {
    EditorHostState& s = hostState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.record;
}

void resetEditorHostForTesting() {
    EditorHostState& s = hostState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.record = EditorHostRecord{};
}

}  // namespace kova
