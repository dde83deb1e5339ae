// Hostile bytes through the hosted state file check; an accepted version-2 generation must
// be exactly what the writer would produce for its chunk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/process/hosted_state/hosted_state_format.h"

namespace {

// Aborts instead of using assert, so a broken rule still stops the fuzzer when NDEBUG is defined.
void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // Each input is parsed twice, once against a fixed identity and path and once with both empty.
    for (const std::string_view identity : {std::string_view("id"), std::string_view()}) {
        const std::string_view pluginPath = identity.empty() ? std::string_view() : std::string_view("pp");
        kova::MemoryStateSource source(bytes);
        // The chunk starts non-empty and kind starts as Ok, so a refusal passes the check below
        // only if the parser clears one and sets the other.
        std::vector<std::uint8_t> chunk{7};
        std::string error;
        kova::StateReadKind kind = kova::StateReadKind::Ok;
        const bool ok = kova::parseHostedStateSource(source, identity, pluginPath, chunk, &error, kind);
        if (!ok) {
            check(chunk.empty() && kind != kova::StateReadKind::Ok && !error.empty());
            continue;
        }
        check(!chunk.empty() && kind == kova::StateReadKind::Ok);
        const std::string_view blob(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        // The size test keeps the read of byte 4 in bounds. Accepted input with another value
        // there skips the rebuild.
        if (size > 4 && data[4] == 2) {
            std::string rebuilt = kova::encodeHostedStateHeader(identity, pluginPath, blob);
            rebuilt.append(identity).append(pluginPath).append(blob);
            // Compares the whole input, so an accepted file with trailing bytes or a differing
            // header aborts.
            check(rebuilt == bytes);
        }
    }
    return 0;
}
