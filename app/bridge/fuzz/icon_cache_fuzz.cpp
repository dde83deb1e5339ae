// Three texts split at NUL bytes: an icons request, an engine reply and a cache file's
// content. The cache has no folder, so nothing is read from or written to disk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/bridge/native_support/app_icon_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string parts[3];
    int part = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && part < 2) {
            ++part;
            continue;
        }
        parts[part] += static_cast<char>(data[i]);
    }
    const auto text = [](const std::string& s) { return juce::String::fromUTF8(s.data(), static_cast<int>(s.size())); };
    AppIconCache cache{std::u16string()};
    const AppIconLookup lookup = cache.lookup(text(parts[0]));
    if (lookup.missedPaths.size() != lookup.missedKeys.size() || lookup.missedPaths.size() > AppIconCache::kMaxPaths) std::abort();
    const juce::String ask = AppIconCache::missRequest(lookup);
    if (ask.isNotEmpty() && !juce::JSON::parse(ask).isObject()) std::abort();
    (void)cache.mergeAndStore(lookup, text(parts[1]));
    (void)AppIconCache::isBase64Text(text(parts[2]));
    return 0;
}
