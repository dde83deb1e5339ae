// Any text as the service's consent answer, in both forms: an accepted receipt never has a
// choice on at revision 0 or a time beyond the allowed future, and a POST receipt is never
// of revision 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/services/telemetry/consent_policy.h"
#include "kova/text/text_from_utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    juce::String text;
    if (size > 1 << 16 || !kova::text::textFromUtf8(reinterpret_cast<const char*>(data), size, text)) return 0;
    const juce::int64 now = 1700000000000;
    for (const bool isGet : {true, false}) {
        ConsentReceipt receipt;
        if (!parseConsentReceipt(text, isGet, now, receipt)) continue;
        if ((receipt.events || receipt.crashes) && (receipt.revision < 1 || receipt.updatedAtMs < 1)) std::abort();
        if (receipt.updatedAtMs > now + 300000 || receipt.revision < 0) std::abort();
        if (!isGet && (receipt.revision == 0 || receipt.updatedAtMs == 0)) std::abort();
    }
    return 0;
}
