/*
 * Reads one flat JSON object in a single forward pass over the text. The helpers share the cursor
 * `at`: each starts where the last one stopped and moves it past what it consumed, and a false
 * from any of them ends the whole parse. Members gather in a local vector that reaches the caller
 * only after the closing brace and the end of the text have been checked, so a refused text leaves
 * no partial result.
 */
#include "engine/routing/flat_json_object.h"

#include <limits>

#include "engine/process/persistence/json.h"

namespace kova {

namespace {

// JSON's own four blanks; std::isspace would also accept vertical tab and form feed.
bool isFlatBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skipFlatBlanks(std::string_view text, std::size_t& at) {
    while (at < text.size() && isFlatBlank(text[at])) ++at;
}

// A string starting at its opening quote, decoded; `at` ends past the closing quote.
bool decodeFlatString(std::string_view text, std::size_t& at, std::string& out) {
    out.clear();
    if (at >= text.size() || text[at] != '"') return false;
    ++at;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '"') {
            ++at;
            return true;
        }
        // Control characters must come escaped. The cast matters where char is signed: UTF-8 bytes
        // from 0x80 up would be negative there and be refused too.
        if (static_cast<unsigned char>(c) < 0x20) return false;
        if (c != '\\') {
            // A run of plain bytes in one append.
            std::size_t end = at + 1;
            while (end < text.size() && text[end] != '"' && text[end] != '\\' &&
                   static_cast<unsigned char>(text[end]) >= 0x20)
                ++end;
            out.append(text.substr(at, end - at));
            at = end;
        } else {
            if (at + 1 >= text.size()) return false;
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
                    // `at` is already past the backslash and the 'u', so it points at the four hex
                    // digits.
                    const int unit = parseHex4(text, at);
                    if (unit < 0) return false;
                    at += 4;
                    std::uint32_t code = static_cast<std::uint32_t>(unit);
                    // A low surrogate may only follow a high one.
                    if (code >= 0xDC00 && code <= 0xDFFF) return false;
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        if (at + 2 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
                        const int low = parseHex4(text, at + 2);
                        // A negative result from parseHex4 is below 0xDC00, so bad digits are
                        // refused by this same test.
                        if (low < 0xDC00 || low > 0xDFFF) return false;
                        at += 6;
                        // For example D83D followed by DE00: 0x3D shifted by ten is 0xF400, plus
                        // 0x200 and 0x10000 gives 0x1F600.
                        code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
                    }
                    appendUtf8(out, code);
                    break;
                }
                default: return false;
            }
        }
        // Counts decoded bytes, after each plain run or escape; exactly the limit is still
        // accepted.
        if (out.size() > kFlatJsonStringLimit) return false;
    }
    return false;
}

// "-"? ("0" | [1-9][0-9]*) within the signed 64-bit range.
bool parseFlatInteger(std::string_view text, std::size_t& at, std::uint64_t& out) {
    const bool negative = at < text.size() && text[at] == '-';
    if (negative) ++at;
    if (at >= text.size() || text[at] < '0' || text[at] > '9') return false;
    // The negative side reaches one further, to 2^63, as the signed range does.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    // A leading zero must stand alone: in "01" the digit left over is refused by the check below.
    if (text[at] == '0') {
        ++at;
    } else {
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            const auto digit = static_cast<std::uint64_t>(text[at] - '0');
            // Tested before multiplying, so the product cannot wrap. With magnitude
            // 922337203685477580 and the positive limit, digit 7 passes and digit 8 is refused.
            if (magnitude > (limit - digit) / 10) return false;
            magnitude = magnitude * 10 + digit;
            ++at;
        }
    }
    // A fraction or exponent is no integer.
    if (at < text.size() && (text[at] == '.' || text[at] == 'e' || text[at] == 'E' ||
                             (text[at] >= '0' && text[at] <= '9')))
        return false;
    // Two's complement negation in unsigned arithmetic: "-1" becomes all one bits and "-0" becomes
    // 0.
    out = negative ? ~magnitude + 1 : magnitude;
    return true;
}

}  // namespace

bool parseFlatJsonObject(std::string_view text, std::vector<FlatJsonMember>& members) {
    members.clear();
    std::vector<FlatJsonMember> found;
    found.reserve(8);
    std::size_t at = 0;
    skipFlatBlanks(text, at);
    if (at >= text.size() || text[at] != '{') return false;
    ++at;
    skipFlatBlanks(text, at);
    // The empty object is accepted only here; after a comma the loop demands another key, so
    // {"a":1,} is refused.
    if (at < text.size() && text[at] == '}') {
        ++at;
    } else {
        for (;;) {
            FlatJsonMember member;
            skipFlatBlanks(text, at);
            if (!decodeFlatString(text, at, member.key) || member.key.empty()) return false;
            for (const FlatJsonMember& earlier : found)
                if (earlier.key == member.key) return false;
            skipFlatBlanks(text, at);
            if (at >= text.size() || text[at] != ':') return false;
            ++at;
            skipFlatBlanks(text, at);
            if (at < text.size() && text[at] == '"') {
                member.isString = true;
                if (!decodeFlatString(text, at, member.text)) return false;
            } else if (!parseFlatInteger(text, at, member.integer)) {
                return false;
            }
            found.push_back(std::move(member));
            skipFlatBlanks(text, at);
            if (at >= text.size()) return false;
            if (text[at] == '}') {
                ++at;
                break;
            }
            if (text[at] != ',') return false;
            ++at;
        }
    }
    skipFlatBlanks(text, at);
    if (at != text.size()) return false;
    members = std::move(found);
    return true;
}

}  // namespace kova
