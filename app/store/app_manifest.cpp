/*
 * Checks a manifest in one forward pass without building a tree. The tokeniser yields braces and
 * quoted strings, and readAppManifest walks the outer block's key/value pairs, comparing the two
 * it needs and skipping nested blocks. Errors stick in the shared reader, so once a token is bad
 * no later one can be read and the manifest is refused.
 */
#include "app/store/app_manifest.h"

#include <string>

namespace kova::steam {

namespace {

// A failed read also returns a token of kind end, so the kind alone cannot tell the end of the
// text from an error; callers check the reader's error flag as well.
enum class TokenKind { end, open, close, text };

struct Token {
    TokenKind kind = TokenKind::end;
    std::string text;
};

// Holds a view, not a copy: the text must outlive the reader.
struct ManifestReader {
    std::string_view content;
    std::size_t at = 0;
    std::size_t tokens = 0;
    bool error = false;

    bool atEnd() const { return at >= content.size(); }
};

Token fail(ManifestReader& reader) {
    reader.error = true;
    return {};
}

// A comment runs up to its newline, which the next pass takes as space. A lone slash is left in
// place, and the tokeniser then refuses it.
void skipSpaceAndComments(ManifestReader& reader) {
    while (!reader.atEnd()) {
        const char c = reader.content[reader.at];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++reader.at;
        } else if (c == '/' && reader.at + 1 < reader.content.size() && reader.content[reader.at + 1] == '/') {
            while (!reader.atEnd() && reader.content[reader.at] != '\n') ++reader.at;
        } else {
            return;
        }
    }
}

Token nextManifestToken(ManifestReader& reader) {
    if (reader.error) return {};
    skipSpaceAndComments(reader);
    if (reader.atEnd()) return {};
    if (++reader.tokens > kManifestMaxTokens) return fail(reader);
    const char c = reader.content[reader.at++];
    if (c == '{') return {TokenKind::open, {}};
    if (c == '}') return {TokenKind::close, {}};
    if (c != '"') return fail(reader);
    Token token{TokenKind::text, {}};
    while (true) {
        if (reader.atEnd()) return fail(reader);
        char d = reader.content[reader.at++];
        if (d == '"') return token;
        // The cast keeps UTF-8 bytes from 128 up from counting as negative, so they pass while
        // control characters, raw line breaks included, are refused.
        if (static_cast<unsigned char>(d) < 32) return fail(reader);
        if (d == '\\') {
            if (reader.atEnd()) return fail(reader);
            d = reader.content[reader.at++];
            // Just two escapes exist: a doubled backslash gives one backslash, and a backslash
            // before a quote gives the quote. Others, such as \n, are errors.
            if (d != '\\' && d != '"') return fail(reader);
        }
        token.text += d;
        // Checked after the append, so the longest string accepted is one byte under the limit:
        // 32767 bytes.
        if (token.text.size() >= kManifestTokenMaxBytes) return fail(reader);
    }
}

bool usableKey(const ManifestReader& reader, const Token& key) {
    return !reader.error && key.kind == TokenKind::text && !key.text.empty();
}

// Starts just after the opening brace and consumes the matching close. The caller passes 2 for a
// block directly inside the outer one, and the depth limit bounds the recursion on hostile
// nesting.
bool skipManifestBlock(ManifestReader& reader, int depth) {
    if (depth > kManifestMaxDepth) return false;
    while (true) {
        const Token key = nextManifestToken(reader);
        if (reader.error) return false;
        if (key.kind == TokenKind::close) return true;
        if (!usableKey(reader, key)) return false;
        const Token value = nextManifestToken(reader);
        if (reader.error || value.kind == TokenKind::close || value.kind == TokenKind::end) return false;
        if (value.kind == TokenKind::open && !skipManifestBlock(reader, depth + 1)) return false;
    }
}

// Refuses separators, colons and the two dot names, so the name can stand for a single folder and
// not a path.
bool plainFolderName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos;
}

}  // namespace

bool readAppManifest(std::string_view content, std::string_view folderName, std::uint32_t appId) {
    if (content.empty() || content.size() > kAppManifestMaxBytes || !plainFolderName(folderName)) return false;
    ManifestReader reader{content};
    const Token head = nextManifestToken(reader);
    if (reader.error || head.kind != TokenKind::text || head.text != "AppState") return false;
    if (nextManifestToken(reader).kind != TokenKind::open || reader.error) return false;
    // The comparison is on text, so for id 480 the value "0480" does not match.
    const std::string expectedId = std::to_string(appId);
    bool sawAppId = false, sawInstallDir = false;
    while (true) {
        const Token key = nextManifestToken(reader);
        if (reader.error) return false;
        if (key.kind == TokenKind::close) {
            if (!sawAppId || !sawInstallDir) return false;
            // The end kind must come without an error here, because stray characters after the
            // block also produce an end token.
            const Token after = nextManifestToken(reader);
            return after.kind == TokenKind::end && !reader.error && reader.atEnd();
        }
        if (!usableKey(reader, key)) return false;
        const Token value = nextManifestToken(reader);
        if (reader.error || value.kind == TokenKind::close || value.kind == TokenKind::end) return false;
        // A repeated key is refused even when its value is the same. Keys of this name inside
        // nested blocks are skipped unread and do not count.
        if (key.text == "appid") {
            if (sawAppId || value.kind != TokenKind::text || value.text != expectedId) return false;
            sawAppId = true;
        } else if (key.text == "installdir") {
            if (sawInstallDir || value.kind != TokenKind::text || value.text != folderName) return false;
            sawInstallDir = true;
        } else if (value.kind == TokenKind::open) {
            if (!skipManifestBlock(reader, 2)) return false;
        }
    }
}

}  // namespace kova::steam
