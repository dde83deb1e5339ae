// Receipt texts, mutated from ones the corpus's test authority signed. Never a crash, every
// refusal a failure word or the JSON library's parse error, and never an acceptance of
// signed bytes other than the authority's own: the signature itself may change (ECDSA
// admits a second form of each signature), the header and payload may not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "app/store/native_release/fuzz/receipt_fuzz_authority.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    static const kova::native_release::ReleaseValues values = receipt_fuzz::releaseValues();
    kova::native_release::VerifiedReceipt out;
    try {
        kova::native_release::verifyReceipt(text, values, receipt_fuzz::kNow, out);
    } catch (const nlohmann::json::exception&) {
        if (out.verified) std::abort();
        return 0;
    } catch (const std::runtime_error&) {
        if (out.verified) std::abort();
        return 0;
    }
    if (!out.verified || text.substr(0, text.rfind('.')) != receipt_fuzz::kSigningInput) std::abort();
    return 0;
}
