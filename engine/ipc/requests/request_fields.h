// The one family of accessors through which pipe handlers read their request: one member at
// a time, each with a strict syntax per value kind. Every lookup parses the whole request
// with the engine's JSON reader, so a request that is not one valid object refuses every
// member; a repeated key refuses only the lookups of that key (findRequestMember).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kova {

// Accessors: true when the member is present and of the right kind. A refused or absent
// member leaves `out` untouched.
bool requestBool(std::string_view request, const char* key, bool& out);
// Absent: true with out = fallback.
bool requestBoolOr(std::string_view request, const char* key, bool fallback, bool& out);
// A JSON integer ("-" optional, no leading zeros, no fraction or exponent) in int32 range.
bool requestInt(std::string_view request, const char* key, std::int32_t& out);
// The fallback for an absent or refused member.
std::int32_t requestIntOr(std::string_view request, const char* key, std::int32_t fallback);
// A finite JSON number within float range, stored as the nearest float.
bool requestFloat(std::string_view request, const char* key, float& out);
// A valid JSON string literal, decoded to UTF-8.
bool requestString(std::string_view request, const char* key, std::string& out);
// An array of JSON strings, decoded.
bool requestStringArray(std::string_view request, const char* key, std::vector<std::string>& out);
// "paths" as requestStringArray; empty when absent or refused.
std::vector<std::string> requestPaths(std::string_view request);
// The member's raw text when it starts with `open` and ends with `close`; empty otherwise.
std::string requestRawMember(std::string_view request, const char* key, char open, char close);

// The one check of "cable" that every command taking a cable makes: a JSON integer naming one
// of the engine's cables. Missing: absent, not an integer in int32 range, or negative (`cable`
// is then -1); OutOfRange: past the last cable (`cable` holds it).
enum class CableField : std::uint8_t { Valid, Missing, OutOfRange };
CableField readCableField(std::string_view request, std::int32_t& cable);
// What the channel and instrument commands answer for a cable past the last, as the engine's
// own channel operations do.
inline constexpr const char* kCableOutOfRange = "cable out of range";

// Raw-text helpers.
// A raw JSON number that converts completely to a finite value within float range.
bool parseJsonFloat(std::string_view raw, float& out);
// The raw element texts of an array, split at top-level commas and trimmed; not validated.
std::vector<std::string> splitJsonArray(std::string_view raw);
bool isJsonStringLiteral(std::string_view raw);
bool decodeJsonStringLiteral(std::string_view raw, std::string& out);
// On refusal `out` is left as it was.
bool parseJsonStringArray(std::string_view raw, std::vector<std::string>& out);

}  // namespace kova
