// "fontFamily" texts as the pipe may carry them, through the title-bar font's candidate list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/hosting/editors/editor_font_candidates.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto candidates = kova::editor::editorFontCandidates(text);
    // The built-in families always end the list, and at most one entry of the text is used.
    if (candidates.size() < 3 || candidates.size() > 4) std::abort();
    if (candidates.back() != "Segoe UI") std::abort();
    if (candidates.size() == 4) {
        const std::string& first = candidates.front();
        if (first.empty() || first.size() > text.size()) std::abort();
        if (first.front() == ' ' || first.back() == ' ') std::abort();
    }
    return 0;
}
