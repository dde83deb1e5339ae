// The release proof's JSON reading: a bounded, duplicate-free, optionally canonical parse and
// the field validators over its result. Every refusal is a thrown failure word (a
// std::runtime_error whose message is one short word); malformed JSON throws the JSON
// library's own parse error instead.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kova::native_release {

// Throws the failure word `word`.
[[noreturn]] void fail(const char* word);

namespace detail {

// At most 16 nested containers; no key twice in one object; with requireCanonical the text
// must be exactly the library's compact serialisation of what it parsed.
nlohmann::json parse(std::string_view text, std::uint64_t maxBytes, bool requireCanonical);

// Whether the whole text matches the ECMAScript pattern. The check's own patterns are compiled
// once, any other for the call.
bool matchesShape(const std::string& text, const std::string& pattern);

bool hasMember(const nlohmann::json& value, const std::string& key);
void requireExactMembers(const nlohmann::json& value, std::initializer_list<const char*> names);

std::uint64_t readPositiveInteger(const nlohmann::json& object, const std::string& key, std::uint64_t max);
std::string readBoundedString(const nlohmann::json& object, const std::string& key, std::size_t maxBytes);
std::string readExpectedString(const nlohmann::json& object, const std::string& key, const std::string& expected);
std::string readSha256Hex(const nlohmann::json& object, const std::string& key);

// The SHA-256 shape on its own: 64 lower-case hexadecimal digits, not all zero.
bool isSha256Hex(const std::string& text);

}  // namespace detail
}  // namespace kova::native_release
