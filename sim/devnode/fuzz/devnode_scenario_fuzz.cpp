// Any scenario text: read without fault; every rule names a command and carries an action.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sim/devnode/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kova::sim::devnode;
    const auto rules = parseScenario(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const Rule& rule : rules) {
        if (rule.command.empty()) std::abort();
        const Actions a = actionsFor(rules, rule.command, rule.call == 0 ? 1 : rule.call);
        if (!a.exitCode && !a.hang && !a.noState && !a.broken && a.waitFor.empty()) std::abort();
    }
    return 0;
}
