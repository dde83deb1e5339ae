// The font families an editor title bar may use, from the application's "fontFamily" text:
// its first comma-separated entry (quotes group an entry), then the built-in families.
#pragma once

#include <string>
#include <vector>

namespace kova::editor {

// Empty candidates are left out; the text comes from the pipe and may be anything.
std::vector<std::string> editorFontCandidates(const std::string& fontFamily);

}  // namespace kova::editor
