// Any command line (UTF-16 units): split without fault, and the arguments joined again split
// back into the same arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "processes/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string line;
    for (std::size_t i = 0; i + 1 < size; i += 2) line.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    const auto args = kova::platform::detail::splitCommandLine(line);
    if (args.empty()) std::abort();
    if (kova::platform::detail::splitCommandLine(kova::platform::detail::joinCommandLine(args)) != args) std::abort();
    return 0;
}
