// The engine's own compact JSON: a streaming writer that appends to a byte string and a
// validating reader that accepts exactly one object and hands out raw member slices. Below
// every program: the engine, the stand-ins and the fuzzers share it.
// All text is UTF-8 in byte strings; nothing here converts to wide text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kova/json/json_nesting.h"

namespace kova {

// Comma rule for every value and key: append "," when needComma, then set needComma.
// Brackets other than "{" are written by callers straight into `out`; they set needComma
// false after an opening bracket and true after a closing one.
struct JsonWriter {
    std::string out;
    bool needComma = false;

    void beginObject();
    // "," when needed, then "["; the caller appends the closing "]".
    void beginArray();
    // Texts end at their first NUL byte, whichever overload is used.
    void key(const char* text);
    void key(std::string_view text);
    void string(const char* text);
    void string(std::string_view text);
    void boolean(bool value);
    void int64(std::int64_t value);
    void uint64(std::uint64_t value);
    // "%.*f" of the value (NaN and infinities replaced by `fallback`), cut to 31 characters.
    void number(float value, int precision, float fallback);

  private:
    void commaRule();
};

// Appends the quoted, escaped text (no comma handling). The text ends at its first NUL byte;
// a null pointer writes "". What is not well-formed UTF-8 is written as U+FFFD, one for each
// maximal ill-formed subpart, so that every text written decodes strictly.
void appendJsonString(JsonWriter& writer, const char* text);
void appendJsonString(JsonWriter& writer, std::string_view text);
// How many bytes a text counts against a byte limit of the files the writer writes: each
// U+FFFD as one, since the writer puts one in place of one ill-formed byte or more. A text
// that was within its limit is so again when read back from what the writer made of it.
std::size_t lengthAgainstLimit(std::string_view text);
// The same escaping, without the quotes, of the whole text into `out` (a NUL byte is
// escaped as \u0000), for writers that build their JSON by hand.
void appendJsonStringBody(std::string& out, std::string_view text);

struct JsonMember {
    std::string key;    // the key's body exactly as between its quotes, escapes kept
    std::string value;  // the value's exact text (strings with quotes, containers whole)
};

// The same member as slices of the parsed text, valid while that text is.
struct JsonMemberView {
    std::string_view key;
    std::string_view value;
};

// Nesting limit of objects and arrays, the outer object included.
inline constexpr int kJsonMaxDepth = json::kMaxNesting;

// Validates `text` as exactly one object (whitespace around it allowed), refusing repeated
// ASCII keys. `members` (optional) is emptied and, on success, filled in order; it stays
// empty on any failure.
bool parseJsonObjectMembers(std::string_view text, std::vector<JsonMember>* members);
// As parseJsonObjectMembers, without copying the members out of `text`.
bool parseJsonObjectViews(std::string_view text, std::vector<JsonMemberView>* members);
// The member list, empty on any failure.
std::vector<JsonMember> parseJsonObject(std::string_view text);
// Finds the one member whose raw key equals `key`. With `present`: an absent key gives true
// and present false. Without it an absent key gives false. `value` is set only on a match.
bool findJsonMember(std::string_view text, const char* key, std::string* value,
                    bool* present = nullptr);
// The member's string value decoded to UTF-8; empty when the text is not one valid object,
// the key is absent or repeated, or the value is not a string.
std::string getJsonString(std::string_view text, const char* key);

// The same two lookups for pipe requests: a repeated key fails only the lookups of that key,
// so a client's slip in one member costs that member and not the whole request.
bool findRequestMember(std::string_view text, const char* key, std::string* value,
                       bool* present = nullptr);
std::string getRequestString(std::string_view text, const char* key);

// Scanners: validate one token or container at `position` and advance past it on success.
bool scanJsonValue(std::string_view text, std::size_t& position, int depth);
bool scanJsonArray(std::string_view text, std::size_t& position, int depth);
// Members are appended only when the whole object is valid.
bool scanJsonObject(std::string_view text, std::size_t& position, int depth,
                    std::vector<JsonMember>* members = nullptr);
// As scanJsonObject, the members as slices of `text`.
bool scanJsonObjectViews(std::string_view text, std::size_t& position, int depth,
                         std::vector<JsonMemberView>& members);
// bodyStart/bodyEnd receive the positions of the first body byte and of the closing quote.
bool scanJsonString(std::string_view text, std::size_t& position,
                    std::size_t* bodyStart = nullptr, std::size_t* bodyEnd = nullptr);
bool scanJsonNumber(std::string_view text, std::size_t& position);

// Decodes a raw string value (quotes included) to UTF-8, as getJsonString does for a member.
// False when the value is not one valid JSON string.
bool decodeJsonStringValue(std::string_view raw, std::string* output);
// Decodes a raw key or string body. Stops at the first non-ASCII byte or \u above 0x7F:
// output empty, asciiOnly false, result true.
bool unescapeJsonString(std::string_view body, std::string* output, bool* asciiOnly);
// Decodes `body` as above and compares with `text` without a copy; non-ASCII is unequal.
bool jsonStringEquals(std::string_view body, const char* text);
// Appends the code point as UTF-8 (surrogates are not checked).
void appendUtf8(std::string& out, std::uint32_t codePoint);
// Value of the four hexadecimal digits at `position`, or -1.
int parseHex4(std::string_view text, std::size_t position);
// 1..64 bytes of A-Z, a-z, 0-9, "-" and "_".
bool isValidParameterId(std::string_view text);

}  // namespace kova
