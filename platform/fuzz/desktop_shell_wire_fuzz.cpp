// The frames a desktop shell and its callers read of each other.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shell/desktop_shell_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kova::platform::detail;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> fields;
    if (!decodeShellFields(bytes, fields)) return 0;
    // What was read is written back byte for byte.
    std::string again;
    if (!encodeShellFields(fields, again) || again != bytes) __builtin_trap();
    for (const std::string& field : fields) {
        std::uint32_t value = 0;
        if (parseShellNumber(field, value) && field.size() > 10) __builtin_trap();
    }
    return 0;
}
