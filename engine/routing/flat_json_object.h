// The strict reader of one flat JSON object that the routing manifest's lines use: string
// and integer values only, no repeated key, no nesting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kova {

struct FlatJsonMember {
    std::string key;       // decoded UTF-8
    bool isString = false;
    std::string text;      // the decoded value when isString
    std::uint64_t integer = 0;  // the signed 64-bit value's bits otherwise
};

// Longest decoded string the reader accepts.
inline constexpr std::size_t kFlatJsonStringLimit = 262144;

// False on anything but one object of string and integer members with distinct non-empty
// keys; whitespace (space, tab, LF, CR) allowed around every token. `members` is filled in
// order on success and left empty otherwise.
bool parseFlatJsonObject(std::string_view text, std::vector<FlatJsonMember>& members);

}  // namespace kova
