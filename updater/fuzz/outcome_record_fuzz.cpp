// Arbitrary bytes where the outcome record belongs, through the reader the end of a transaction
// trusts: a record it accepts is small, and its entries are texts it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/state/outcome_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    kova::updater::OutcomeRecord record;
    if (!kova::updater::parseOutcomeRecord(bytes, record)) {
        if (!record.transactionId.empty() || !record.components.empty()) std::abort();
        return 0;
    }
    if (size == 0 || size > kova::updater::kMaxOutcomeRecordBytes || record.components.size() > size) std::abort();
    for (const auto& entry : record.components) {
        if (entry.component.size() > size || entry.version.size() > size) std::abort();
    }
    return 0;
}
