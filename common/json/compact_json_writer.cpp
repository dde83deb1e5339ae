/*
 * Appends JSON to a growing string, token by token. The JsonWriter methods share needComma: keys
 * and values first pass through commaRule, which writes a comma where one is due, so the caller
 * only has to make the calls in a valid order. Text goes through appendJsonStringBody, which
 * escapes it and replaces ill-formed UTF-8 by U+FFFD. Numbers are formatted in a stack buffer and
 * then appended.
 */
#include "common/json/compact_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kova {

namespace {

// Cuts at the first NUL, so a view with a NUL inside is written like the same text passed as a C
// string.
std::string_view untilNul(std::string_view text) {
    const std::size_t nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// A null pointer counts as empty text and so is written as "" and not as the literal null.
std::string_view untilNul(const char* text) {
    return text == nullptr ? std::string_view() : std::string_view(text);
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence that starts `text` (its first byte is 0x80 or
// above), or 0 with `subpart` set to the length of its maximal ill-formed subpart: the
// longest start of a well-formed sequence, at least one byte.
std::size_t wellFormedLength(std::string_view text, std::size_t& subpart) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    // Lead bytes 0x80 to 0xC1 and 0xF5 upwards match no branch and keep length 0, because no
    // well-formed sequence starts with them.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The narrowed second byte shuts out overlong forms after 0xE0 and 0xF0, surrogates after
        // 0xED, and code points above U+10FFFF after 0xF4.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    }
    subpart = 1;
    if (length == 0) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= text.size()) return 0;
        const unsigned char byte = at(i);
        if (i == 1 ? (byte < low || byte > high) : (byte < 0x80 || byte > 0xBF)) return 0;
        // For the bytes E2 82 41 this reaches 2 before the third byte fails, so the first two are
        // replaced together and 41 is read afresh.
        subpart = i + 1;
    }
    return length;
}

}  // namespace

void appendJsonStringBody(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            std::size_t subpart = 0;
            const std::size_t length = wellFormedLength(text.substr(i), subpart);
            if (length > 0) {
                // One less than the length, since the loop's own step adds the last byte.
                i += length - 1;
                continue;
            }
            out.append(text.data() + runStart, i - runStart);
            out.append(kReplacement, 3);
            i += subpart - 1;
            runStart = i + 1;
            continue;
        }
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            continue;
        }
        out.append(text.data() + runStart, i - runStart);
        runStart = i + 1;
        switch (byte) {
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            default: {
                const char escape[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
                out.append(escape, sizeof escape);
                break;
            }
        }
    }
    out.append(text.data() + runStart, text.size() - runStart);
}

// Counts each U+FFFD as one byte instead of three: a, U+FFFD, b takes 5 bytes and gives 5 - 2 = 3.
// One that was in the text from the start counts the same way.
std::size_t lengthAgainstLimit(std::string_view text) {
    std::size_t replacements = 0;
    for (std::size_t at = text.find(kReplacement); at != std::string_view::npos; at = text.find(kReplacement, at + 3))
        ++replacements;
    return text.size() - 2 * replacements;
}

// Does not go through commaRule, so a direct caller has to take care of the comma.
void appendJsonString(JsonWriter& writer, const char* text) {
    writer.out.push_back('"');
    appendJsonStringBody(writer.out, untilNul(text));
    writer.out.push_back('"');
}

void appendJsonString(JsonWriter& writer, std::string_view text) {
    writer.out.push_back('"');
    appendJsonStringBody(writer.out, untilNul(text));
    writer.out.push_back('"');
}

// In {"a":1,"b":2} the brace and the first key reset needComma, the 1 leaves it set, and so the
// second key writes a comma first.
void JsonWriter::commaRule() {
    if (needComma) {
        out.push_back(',');
    }
    needComma = true;
}

void JsonWriter::beginObject() {
    commaRule();
    out.push_back('{');
    needComma = false;
}

void JsonWriter::beginArray() {
    commaRule();
    out.push_back('[');
    needComma = false;
}

void JsonWriter::key(const char* text) {
    commaRule();
    appendJsonString(*this, text);
    out.push_back(':');
    // The value comes right after the colon, so its commaRule must write nothing.
    needComma = false;
}

void JsonWriter::key(std::string_view text) {
    commaRule();
    appendJsonString(*this, text);
    out.push_back(':');
    needComma = false;
}

void JsonWriter::string(const char* text) {
    commaRule();
    appendJsonString(*this, text);
}

void JsonWriter::string(std::string_view text) {
    commaRule();
    appendJsonString(*this, text);
}

void JsonWriter::boolean(bool value) {
    commaRule();
    out.append(value ? "true" : "false");
}

void JsonWriter::int64(std::int64_t value) {
    commaRule();
    char buffer[24];
    // The longest value, -9223372036854775808, has 20 characters, so 24 are enough and the error
    // code needs no check.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void JsonWriter::uint64(std::uint64_t value) {
    commaRule();
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void JsonWriter::number(float value, int precision, float fallback) {
    commaRule();
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(value)) {
        value = fallback;
    }
    // Fixed-point digits as "%.*f" prints them, without printf's cost or its locale.
    static constexpr std::size_t kMaxLength = 31;
    // A negative precision means 6 digits, as it does for printf.
    const int digits = precision < 0 ? 6 : precision;
    char buffer[128];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value),
                                      std::chars_format::fixed, digits);
    if (result.ec == std::errc()) {
        out.append(buffer, std::min(static_cast<std::size_t>(result.ptr - buffer), kMaxLength));
        return;
    }
    // Precision too large for the buffer: only the first 31 characters are kept anyway.
    char cut[kMaxLength + 1];
    // snprintf returns the length of the full text and not of what fitted: 1.0 with precision 200
    // gives 202 while `cut` holds 31 characters, so strlen supplies the length.
    if (std::snprintf(cut, sizeof cut, "%.*f", digits, static_cast<double>(value)) > 0) {
        out.append(cut, std::strlen(cut));
    }
}

}  // namespace kova
