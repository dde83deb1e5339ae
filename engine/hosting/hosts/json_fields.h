// Tolerant field extraction from JSON-like text: the first occurrence of a quoted key
// followed by a colon anywhere in the text wins, whatever its nesting, and a value of
// another type reads as empty or zero. Used on plug-in metadata and on the scan cache, which may be damaged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kova {

std::string jsonStringField(const std::string& text, const std::string& key);
std::vector<std::string> jsonStringArrayField(const std::string& text, const std::string& key);
bool jsonBoolField(const std::string& text, const std::string& key);
std::int64_t jsonIntField(const std::string& text, const std::string& key);

}  // namespace kova
