/*
 * Reads a registry value in two queries, one for its size and one for its data, then turns it into
 * text according to its type. The overload that takes a key path opens the key, uses the other
 * overload and closes it again.
 */
#include "app/store/registry_text.h"

#include <cstring>
#include <vector>

namespace kova::steam {

namespace p = kova::platform;

std::optional<std::u16string> readRegistryText(p::HKEY key, const char16_t* valueName) {
    p::DWORD type = 0, bytes = 0;
    if (key == nullptr || p::RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &bytes) != p::ERROR_SUCCESS)
        return std::nullopt;
    // One spare zeroed unit is kept out of the size given to the second query. A value that grew
    // between the two queries makes that query fail, and the result is nothing.
    std::vector<p::BYTE> data(bytes + sizeof(char16_t), 0);
    p::DWORD size = bytes;
    if (p::RegQueryValueExW(key, valueName, nullptr, &type, data.data(), &size) != p::ERROR_SUCCESS) return std::nullopt;
    if (type == p::REG_SZ || type == p::REG_EXPAND_SZ) {
        // Division drops an odd last byte, so 7 bytes give 3 units.
        std::u16string value(size / sizeof(char16_t), u'\0');
        std::memcpy(value.data(), data.data(), value.size() * sizeof(char16_t));
        const auto end = value.find(u'\0');
        if (end != std::u16string::npos) value.resize(end);
        return value;
    }
    if (type == p::REG_DWORD && size == sizeof(p::DWORD)) {
        p::DWORD number = 0;
        std::memcpy(&number, data.data(), sizeof number);
        const std::string digits = std::to_string(number);
        return std::u16string(digits.begin(), digits.end());
    }
    return std::u16string();
}

std::optional<std::u16string> readRegistryText(p::HKEY root, const char16_t* keyPath, const char16_t* valueName) {
    p::HKEY key = nullptr;
    if (p::RegOpenKeyExW(root, keyPath, 0, p::KEY_QUERY_VALUE, &key) != p::ERROR_SUCCESS) return std::nullopt;
    std::optional<std::u16string> text = readRegistryText(key, valueName);
    p::RegCloseKey(key);
    return text;
}

}  // namespace kova::steam
