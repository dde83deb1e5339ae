// Arbitrary 65536-byte listing batches through the record walk: no read outside the batch
// (the sanitizers watch), and every entry it accepts is a safe name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "updater/privileged_input/privileged_input.h"

namespace pi = kova::privileged_input;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The walk always sees a whole buffer, as the listing call leaves it: the input, then zeros.
    std::vector<std::uint8_t> batch(pi::kListingBufferBytes, 0);
    std::memcpy(batch.data(), data, size < batch.size() ? size : batch.size());
    for (const std::size_t maximum : {std::size_t{2}, std::size_t{200000}}) {
        std::vector<pi::Directory::Entry> entries;
        (void)pi::appendDirectoryRecords(batch.data(), batch.size(), entries, maximum);
        if (entries.size() > maximum) std::abort();
        for (const pi::Directory::Entry& entry : entries) {
            if (!pi::isSafeComponentName(entry.name)) std::abort();
        }
    }
    return 0;
}
