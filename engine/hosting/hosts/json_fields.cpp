#include "engine/hosting/hosts/json_fields.h"

namespace kova {

namespace {

// Position just after the first quoted occurrence of the key that stands as a key (blanks,
// tabs, line breaks and a colon follow it) and what follows it; npos when there is none. A
// string value that equals a key name, as a plug-in called "path" gives, is no key.
std::size_t valueStart(const std::string& text, const std::string& key) {
    const std::string quoted = "\"" + key + "\"";
    for (std::size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + 1)) {
        std::size_t value = at + quoted.size();
        bool colon = false;
        while (value < text.size() && (text[value] == ' ' || text[value] == ':' || text[value] == '\t' ||
                                       text[value] == '\r' || text[value] == '\n')) {
            colon = colon || text[value] == ':';
            ++value;
        }
        if (colon) return value;
    }
    return std::string::npos;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at `at`, or -1.
long hex4(const std::string& text, std::size_t at) {
    if (at + 4 > text.size()) return -1;
    long value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int digit = hexValue(text[at + i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

void appendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes the string whose opening quote is at `at`; `at` ends after its closing quote
// (or at the end of the text when it is never closed).
std::string decodeString(const std::string& text, std::size_t& at) {
    std::string out;
    ++at;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '"') {
            ++at;
            return out;
        }
        if (c != '\\') {
            out.push_back(c);
            ++at;
            continue;
        }
        if (at + 1 >= text.size()) {
            ++at;
            break;
        }
        const char e = text[at + 1];
        at += 2;
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                const long unit = hex4(text, at);
                if (unit < 0) {
                    out += "\\u";
                    break;
                }
                at += 4;
                unsigned long cp = static_cast<unsigned long>(unit);
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // A high surrogate combines with a following low one; alone it is U+FFFD.
                    const long low = (at + 1 < text.size() && text[at] == '\\' && text[at + 1] == 'u')
                                         ? hex4(text, at + 2)
                                         : -1;
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<unsigned long>(low) - 0xDC00);
                        at += 6;
                    } else {
                        cp = 0xFFFD;
                    }
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    cp = 0xFFFD;
                }
                appendUtf8(out, cp);
                break;
            }
            default:
                out.push_back(e);
                break;
        }
    }
    return out;
}

}  // namespace

std::string jsonStringField(const std::string& text, const std::string& key) {
    std::size_t at = valueStart(text, key);
    if (at >= text.size() || text[at] != '"') return {};
    return decodeString(text, at);
}

std::vector<std::string> jsonStringArrayField(const std::string& text, const std::string& key) {
    std::vector<std::string> out;
    std::size_t at = valueStart(text, key);
    if (at >= text.size() || text[at] != '[') return out;
    ++at;
    while (at < text.size() && text[at] != ']') {
        if (text[at] == '"') {
            out.push_back(decodeString(text, at));
        } else {
            ++at;
        }
    }
    return out;
}

bool jsonBoolField(const std::string& text, const std::string& key) {
    const std::size_t at = valueStart(text, key);
    return at != std::string::npos && text.compare(at, 4, "true") == 0;
}

std::int64_t jsonIntField(const std::string& text, const std::string& key) {
    std::size_t at = valueStart(text, key);
    if (at >= text.size()) return 0;
    bool negative = false;
    if (text[at] == '-') {
        negative = true;
        ++at;
    }
    // Accumulated as unsigned so that an overlong number wraps instead of overflowing.
    std::uint64_t value = 0;
    bool digits = false;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        value = value * 10u + static_cast<std::uint64_t>(text[at] - '0');
        digits = true;
        ++at;
    }
    if (!digits) return 0;
    if (negative) value = 0u - value;
    return static_cast<std::int64_t>(value);
}

}  // namespace kova
