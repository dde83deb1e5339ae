// Connector ids and root instance ids of arbitrary UTF-16 units, split at the first 0xFFFF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "devnode/catalog_rules.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string units;
    for (std::size_t i = 0; i + 1 < size; i += 2) units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    const std::size_t split = units.find(u'\xFFFF');
    const std::u16string connected = units.substr(0, split);
    const std::u16string root = split == std::u16string::npos ? std::u16string() : units.substr(split + 1);
    const bool match = kova::devnode::connectedIdMatchesRoot(connected, root);
    if (root.empty()) check(!match);
    // The root followed by the end of the id always matches, whatever came before.
    std::u16string key = root;
    for (char16_t& unit : key) {
        if (unit == u'\\' || unit == u'/') unit = u'#';
    }
    if (!root.empty()) check(kova::devnode::connectedIdMatchesRoot(connected + key, root));
    return 0;
}
