// Any address: what the store edition allows the standalone edition allows too, and
// everything allowed is the maker's site over HTTPS.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/bridge/external_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const juce::String url = juce::String::fromUTF8(reinterpret_cast<const char*>(data), static_cast<int>(size));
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
