// Arbitrary bytes as pending-apply.json. An accepted record names 1 to 3 distinct known
// components whose versions all read as version texts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/services/update_files/pending_apply.h"
#include "app/services/update_files/version_quad.h"

// Each abort marks a broken promise of readPendingApply and makes the fuzzer report the input;
// returning 0 means that the promises held.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PendingApply record;
    if (!readPendingApply(std::string_view(reinterpret_cast<const char*>(data), size), record)) {
        // A refusal must leave the output empty, even when it comes after some entries were
        // already read.
        if (!record.components.empty()) std::abort();
        return 0;
    }
    if (record.components.empty() || record.components.size() > 3) std::abort();
    for (std::size_t i = 0; i < record.components.size(); ++i) {
        const PendingComponent& c = record.components[i];
        if (c.component != "app" && c.component != "engine" && c.component != "driver") std::abort();
        std::array<std::uint32_t, 4> quad{};
        if (!parseVersionQuad(c.from, quad) || !parseVersionQuad(c.to, quad)) std::abort();
        if (c.from.length() > 64 || c.to.length() > 64) std::abort();
        // Comparing with the earlier entries only covers each pair once: three entries need three
        // comparisons.
        for (std::size_t j = 0; j < i; ++j) {
            if (record.components[j].component == c.component) std::abort();
        }
    }
    return 0;
}
