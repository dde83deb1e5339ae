// Any address: what the store edition allows the standalone edition allows too, and
// everything allowed is the maker's site over HTTPS.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/bridge/native_support/external_url.h"
#include "kova/platform/text.h"

// The page's texts arrive as well-formed Unicode (JSON strings): invalid bytes become U+FFFD.
static juce::String pageText(const std::uint8_t* data, std::size_t size) {
    const std::string valid =
        kova::platform::narrow(kova::platform::widen(std::string_view(reinterpret_cast<const char*>(data), size)));
    return juce::String::fromUTF8(valid.data(), static_cast<int>(valid.size()));
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const juce::String url = pageText(data, size);
    kova::steam::RuntimeContext store;
    store.kind = kova::steam::RuntimeKind::steam;
    const bool standalone = isAllowedExternalUrl({}, url);
    const bool inStore = isAllowedExternalUrl(store, url);
    if (inStore && !standalone) std::abort();
    if (standalone) {
        const juce::String site = "https://" + makerWebHost();
        const juce::String rest = url.substring(site.length());
        if (!url.startsWithIgnoreCase(site) || !url.startsWith("https://") ||
            !(rest.isEmpty() || rest.startsWithChar('/') || rest.startsWithChar('?') || rest.startsWithChar('#') ||
              rest.startsWith(":443"))) {
            std::abort();
        }
    }
    return 0;
}
