/*
 * Builds the start-up command text for an executable and recognises it again by rebuilding both
 * variants and comparing them exactly, so any change to the format affects writing and reading
 * together.
 */
#include "app/bridge/native_support/autostart_text.h"

namespace kova::bridge {

std::u16string autostartCommandText(const std::u16string& executablePath, bool minimized) {
    return u"\"" + executablePath + u"\"" + (minimized ? u" --start-minimized" : u"");
}

AutostartState autostartStateOfText(const std::u16string& text, const std::u16string& executablePath) {
    AutostartState state;
    // Without this, the text "" in quotation marks would match an empty path.
    if (executablePath.empty()) return state;
    state.minimized = text == autostartCommandText(executablePath, true);
    state.enabled = state.minimized || text == autostartCommandText(executablePath, false);
    return state;
}

}  // namespace kova::bridge
