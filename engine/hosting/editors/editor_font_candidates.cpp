/*
 * Cuts the first entry out of a comma-separated font list, strips it, and puts it ahead of the
 * built-in names in order of preference. No check is made here that a family is installed.
 */
#include "engine/hosting/editors/editor_font_candidates.h"

namespace kova::editor {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string trimmed(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

bool isQuote(char c) { return c == '"' || c == '\''; }

// A quote at either end goes.
std::string unquoted(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    if (begin < end && isQuote(text[begin])) ++begin;
    if (end > begin && isQuote(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

std::vector<std::string> editorFontCandidates(const std::string& fontFamily) {
    std::string entry;
    char quote = 0;
    // Quote marks stay in the entry for now, and `quote` holds the open one, so commas and the
    // other kind of quote inside it are plain text. An unclosed quote runs to the end of the text.
    for (char c : fontFamily) {
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (isQuote(c)) {
            quote = c;
        } else if (c == ',') {
            break;
        }
        entry += c;
    }
    std::vector<std::string> candidates;
    // The second trim removes blanks that stood inside the quotes: `" Inter "` becomes `Inter`.
    std::string first = trimmed(unquoted(trimmed(entry)));
    if (!first.empty()) candidates.push_back(std::move(first));
    for (const char* builtIn : {"Inter", "Segoe UI Variable Text", "Segoe UI"}) candidates.emplace_back(builtIn);
    return candidates;
}

}  // namespace kova::editor
