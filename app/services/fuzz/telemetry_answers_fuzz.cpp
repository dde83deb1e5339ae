// Any text as the service's answer to an event batch, a crash claim and a crash status: an
// accepted claim names a version-4 id expiring within the allowed time, an accepted status
// names the claim asked about.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/services/telemetry/telemetry_answers.h"
#include "app/services/telemetry/telemetry_json.h"
#include "kova/text/text_from_utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    juce::String text;
    if (size > 1 << 16 || !kova::text::textFromUtf8(reinterpret_cast<const char*>(data), size, text)) return 0;
    const juce::int64 now = 1700000000000;
    parseEventsAnswer(text, 3, 2);
    juce::String claimId = "stale";
    juce::int64 expires = -1;
    if (parseClaimAnswer(text, now, claimId, expires)) {
        if (!isCanonicalUuid(claimId, true) || expires < 0 || expires > now + 1200000) std::abort();
    } else if (claimId.isNotEmpty() || expires != 0) {
        std::abort();
    }
    juce::var status;
    const juce::String asked = "00000000-0000-4000-8000-000000000001";
    if (parseCrashStatusAnswer(text, asked, status)) {
        if (status["claim_id"].toString() != asked || !status["state"].isString()) std::abort();
    } else if (!status.isVoid()) {
        std::abort();
    }
    return 0;
}
