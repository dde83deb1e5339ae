// Arbitrary argument lists through the option readers: the bytes are UTF-16 units (two bytes
// each, little-endian), a unit 0 ends an argument.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "updater/frame/command_options.h"

namespace u = kova::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::u16string> args(1);
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const char16_t unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0) args.emplace_back();
        else args.back().push_back(unit);
    }
    for (std::size_t first = 0; first <= args.size() + 1; ++first) {
        u::InstallerRecoveryOptions options;
        if (u::readInstallerRecoveryOptions(args, first, options)) {
            bool named = options.relocationDir.empty();
            for (const auto& a : args) named = named || a == options.relocationDir;
            if (!named) std::abort();
        }
    }
    const u::ApplyOptions apply = u::readApplyOptions(args);
    bool named = apply.relocationDir.empty();
    for (const auto& a : args) named = named || a == apply.relocationDir;
    if (!named) std::abort();
    for (const auto& a : args) {
        std::uint32_t pid = 0;
        if (!u::parseParentPid(a, pid)) continue;
        // An accepted id is the text's value: digits only, not 0.
        std::uint64_t value = 0;
        for (char16_t c : a) {
            if (c < u'0' || c > u'9') std::abort();
            value = value * 10 + static_cast<unsigned>(c - u'0');
        }
        if (pid == 0 || value != pid) std::abort();
    }
    return 0;
}
