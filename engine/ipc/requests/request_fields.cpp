/*
 * Turns one member of a request's text into a typed value, or refuses it. The accessors fetch the
 * member's raw text and hand it to a checker for its kind. Numbers are matched against the JSON
 * grammar before the C library converts them, since strtoll and strtod alone would accept more,
 * such as leading blanks. The number, string and array parsers work on locals and store to out
 * once their checks have passed.
 */
#include "engine/ipc/requests/request_fields.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "engine/core/engine_types.h"
#include "engine/process/persistence/json.h"

namespace kova {

namespace {

// Tested as a double before the cast in parseJsonFloat, because converting a double beyond float
// range is undefined in C++.
constexpr double kFloatLimit = 3.4028234663852886e38;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Counts each byte up to 0x20, not just JSON's four blanks. The cast keeps UTF-8 bytes from 0x80
// up from comparing as negative where char is signed.
bool isBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// "-"? ("0" | [1-9][0-9]*), advancing `position`.
bool scanIntegerPart(std::string_view text, std::size_t& position) {
    if (position < text.size() && text[position] == '-') ++position;
    if (position >= text.size() || !isDigit(text[position])) return false;
    // A leading zero ends the integer part. For 007 the position stops at 1, and isIntegerText
    // refuses because two characters remain.
    if (text[position] == '0') {
        ++position;
        return true;
    }
    while (position < text.size() && isDigit(text[position])) ++position;
    return true;
}

bool isIntegerText(std::string_view text) {
    std::size_t position = 0;
    return scanIntegerPart(text, position) && position == text.size();
}

// A point and an exponent each need at least one digit after them, so 1. and 2e+ are refused and
// -0.5e3 passes.
bool isNumberText(std::string_view text) {
    std::size_t position = 0;
    if (!scanIntegerPart(text, position)) return false;
    if (position < text.size() && text[position] == '.') {
        ++position;
        if (position >= text.size() || !isDigit(text[position])) return false;
        while (position < text.size() && isDigit(text[position])) ++position;
    }
    if (position < text.size() && (text[position] == 'e' || text[position] == 'E')) {
        ++position;
        if (position < text.size() && (text[position] == '+' || text[position] == '-')) ++position;
        if (position >= text.size() || !isDigit(text[position])) return false;
        while (position < text.size() && isDigit(text[position])) ++position;
    }
    return position == text.size();
}

bool rawMember(std::string_view request, const char* key, std::string& raw) {
    return findRequestMember(request, key, &raw);
}

// Needs two range checks: 99999999999999999999 overflows long long and shows as ERANGE, while
// 3000000000 converts and is stopped by the int32 bounds.
bool parseInt(const std::string& raw, std::int32_t& out) {
    if (!isIntegerText(raw)) return false;
    // strtoll doesn't clear errno on success, so an old ERANGE would refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(raw.c_str(), &end, 10);
    if (errno == ERANGE || end != raw.c_str() + raw.size()) return false;
    if (value < INT32_MIN || value > INT32_MAX) return false;
    out = static_cast<std::int32_t>(value);
    return true;
}

}  // namespace

bool requestBool(std::string_view request, const char* key, bool& out) {
    std::string raw;
    if (!rawMember(request, key, raw)) return false;
    if (raw == "true") {
        out = true;
        return true;
    }
    if (raw == "false") {
        out = false;
        return true;
    }
    return false;
}

// Keeps absence and refusal apart through the present flag: a missing member yields the fallback,
// while one that is present but neither true nor false makes the call fail.
bool requestBoolOr(std::string_view request, const char* key, bool fallback, bool& out) {
    std::string raw;
    bool present = false;
    if (!findRequestMember(request, key, &raw, &present)) return false;
    if (!present) {
        out = fallback;
        return true;
    }
    return requestBool(request, key, out);
}

bool requestInt(std::string_view request, const char* key, std::int32_t& out) {
    std::string raw;
    return rawMember(request, key, raw) && parseInt(raw, out);
}

std::int32_t requestIntOr(std::string_view request, const char* key, std::int32_t fallback) {
    std::int32_t value = fallback;
    return requestInt(request, key, value) ? value : fallback;
}

CableField readCableField(std::string_view request, std::int32_t& cable) {
    // Set first, so that a Missing return leaves -1 rather than the caller's old value.
    cable = -1;
    std::int32_t given = -1;
    if (!requestInt(request, "cable", given) || given < 0) return CableField::Missing;
    cable = given;
    // The cast keeps the value because negatives were turned away above; a cable equal to
    // kEngineCableCount is the first out of range.
    return static_cast<std::uint32_t>(given) < kEngineCableCount ? CableField::Valid : CableField::OutOfRange;
}

bool requestFloat(std::string_view request, const char* key, float& out) {
    std::string raw;
    return rawMember(request, key, raw) && parseJsonFloat(raw, out);
}

bool parseJsonFloat(std::string_view raw, float& out) {
    if (!isNumberText(raw)) return false;
    // The engine never changes the C locale, so strtod reads "." as the decimal point.
    const std::string text(raw);
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // ERANGE refuses 1e999 and also 1e-400, which is too small for a double. 1e-60 passes as a
    // double and becomes 0 as a float.
    if (errno == ERANGE || end != text.c_str() + text.size()) return false;
    if (!std::isfinite(value) || std::fabs(value) > kFloatLimit) return false;
    out = static_cast<float>(value);
    return true;
}

bool requestString(std::string_view request, const char* key, std::string& out) {
    std::string raw;
    return rawMember(request, key, raw) && decodeJsonStringLiteral(raw, out);
}

bool requestStringArray(std::string_view request, const char* key, std::vector<std::string>& out) {
    std::string raw;
    return rawMember(request, key, raw) && parseJsonStringArray(raw, out);
}

std::vector<std::string> requestPaths(std::string_view request) {
    std::vector<std::string> paths;
    if (!requestStringArray(request, "paths", paths)) paths.clear();
    return paths;
}

std::string requestRawMember(std::string_view request, const char* key, char open, char close) {
    std::string raw;
    if (!rawMember(request, key, raw) || raw.empty() || raw.front() != open || raw.back() != close) return {};
    return raw;
}

// Tracks string state and bracket depth so that commas inside strings or nested values don't
// split: [1,{"a":[2,3]},"x,y"] gives three elements. Text without the outer brackets gives none,
// just like an empty array.
std::vector<std::string> splitJsonArray(std::string_view raw) {
    std::vector<std::string> elements;
    if (raw.size() < 2 || raw.front() != '[' || raw.back() != ']') return elements;
    const std::string_view inner = raw.substr(1, raw.size() - 2);
    // Blank stretches are dropped, so [1,,2] gives two elements.
    auto keep = [&](std::size_t begin, std::size_t end) {
        while (begin < end && isBlank(inner[begin])) ++begin;
        while (end > begin && isBlank(inner[end - 1])) --end;
        if (end > begin) elements.emplace_back(inner.substr(begin, end - begin));
    };
    bool inString = false;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        if (inString) {
            // Skips the escaped character, so that an escaped quote doesn't end the string.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            keep(start, i);
            start = i + 1;
        }
    }
    keep(start, inner.size());
    return elements;
}

bool isJsonStringLiteral(std::string_view raw) {
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
    const std::size_t end = raw.size() - 1;  // the closing quote
    for (std::size_t i = 1; i < end; ++i) {
        const char c = raw[i];
        if (static_cast<unsigned char>(c) < 0x20 || c == '"') return false;
        if (c != '\\') continue;
        // A backslash right before the closing quote would escape it and leave the literal open.
        if (i + 1 >= end) return false;
        const char escape = raw[++i];
        switch (escape) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                break;
            case 'u':
                // The four digits lie before the closing quote.
                if (i + 4 >= end || parseHex4(raw, i + 1) < 0) return false;
                i += 4;
                break;
            default:
                return false;
        }
    }
    return true;
}

// Checks the literal, then splices it into a small object, {"v":...}, so that the engine's own
// JSON reader does the decoding. Without the check, text that closed the string early could add
// members of its own.
bool decodeJsonStringLiteral(std::string_view raw, std::string& out) {
    if (!isJsonStringLiteral(raw)) return false;
    std::string wrapped;
    wrapped.reserve(raw.size() + 6);
    wrapped.append("{\"v\":").append(raw).push_back('}');
    std::string value;
    if (!findJsonMember(wrapped, "v", &value)) return false;
    std::string decoded = getJsonString(wrapped, "v");
    // Only "" decodes to nothing; an empty result of anything longer is a refusal.
    if (decoded.empty() && raw.size() > 2) return false;
    out = std::move(decoded);
    return true;
}

bool parseJsonStringArray(std::string_view raw, std::vector<std::string>& out) {
    if (raw.size() < 2 || raw.front() != '[' || raw.back() != ']') return false;
    const std::size_t close = raw.size() - 1;
    std::size_t i = 1;
    auto skipBlanks = [&] {
        while (i < close && isBlank(raw[i])) ++i;
    };
    skipBlanks();
    // An array with nothing but blanks between its brackets is a valid empty list.
    if (i == close) {
        out.clear();
        return true;
    }
    std::vector<std::string> list;
    for (;;) {
        skipBlanks();
        if (i >= close || raw[i] != '"') return false;
        const std::size_t begin = i++;
        while (i < close && raw[i] != '"') {
            if (raw[i] == '\\') ++i;
            ++i;
        }
        // No closing quote before the final bracket; an escape may have carried i one past close.
        if (i >= close) return false;
        std::string element;
        if (!decodeJsonStringLiteral(raw.substr(begin, i + 1 - begin), element)) return false;
        list.push_back(std::move(element));
        ++i;
        skipBlanks();
        if (i == close) break;
        if (raw[i] != ',') return false;
        ++i;
        skipBlanks();
        if (i == close) return false;  // trailing comma
    }
    // Stored after the whole array has passed, so a bad third element doesn't leave the caller
    // with the first two.
    out = std::move(list);
    return true;
}

}  // namespace kova
