// The window that owns the editor windows and the colours they are drawn in, as the desktop
// application hands them over the pipe. The record lives here; the editor layer is told on
// the message thread whenever it changes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kova {

struct EditorTheme {
    std::uint32_t bgPanel = 0xFF0A0A0Au;
    std::uint32_t bgApp = 0xFF000000u;
    std::uint32_t textPrimary = 0xFFD4D4D4u;
    std::uint32_t textSecondary = 0xFFA1A1A1u;
    std::uint32_t accent = 0xFF6B8FB8u;
    std::uint32_t border = 0xFF383838u;
    std::uint32_t danger = 0xFFEF4444u;
    bool lightScheme = false;
    std::string fontFamily;
};

struct EditorHostRecord {
    std::uint64_t ownerWindow = 0;
    bool visible = true;
    EditorTheme theme;
};

// Six hexadecimal digits, with or without a leading "#", give that opaque colour; anything
// else keeps `current`.
std::uint32_t parseThemeColour(std::string_view text, std::uint32_t current);

// Reads "hwnd" and "visible" (with `allMembers` also the colours, "lightScheme" and
// "fontFamily") and stores what has the right form; then hands the record to the editor
// layer on the message thread. Without `allMembers`, and with neither "hwnd" nor
// "visible" given, changes nothing and answers false.
bool applyEditorHostFromRequest(const std::string& request, bool allMembers);

EditorHostRecord editorHostForTesting();
void resetEditorHostForTesting();

namespace editor {
// The editor windows' owner and styling; on the message thread.
void setEditorHost(std::uint64_t ownerWindow, bool visible, const EditorTheme& theme);
}  // namespace editor

}  // namespace kova
