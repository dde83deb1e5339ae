// Any bytes as an archive: the walk of its central directory either refuses them with
// "zip_open" or "zip_entry_bound", or gives entries whose names and sizes it read in bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "app/store/native_release/central_directory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kova::native_release::detail;
    const ArchiveRead read = [data, size](std::uint64_t offset, void* buffer, std::size_t count) {
        if (offset > size || count > size - offset) return false;
        std::memcpy(buffer, data + offset, count);
        return true;
    };
    try {
        const auto entries = walkCentralDirectory(read, size, 4096);
        if (entries.empty() || entries.size() > 4096) std::abort();
        for (const CentralEntry& entry : entries) {
            if (entry.storedName.size() > 65535) std::abort();
        }
    } catch (const std::runtime_error& error) {
        if (std::strcmp(error.what(), "zip_open") != 0 && std::strcmp(error.what(), "zip_entry_bound") != 0) {
            std::abort();
        }
    }
    return 0;
}
