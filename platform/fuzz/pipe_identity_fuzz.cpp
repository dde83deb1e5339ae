// What the pipe stand-in reads of another process to learn its session: its environment
// block and the session record it published.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pipes/named_pipe_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kova::platform;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string value;
    DWORD session = 0;
    DWORD tokenSession = 0;
    if (detail::environmentValue(bytes, "KOVA_SIM_SESSION", value)) detail::parseSessionValue(value, session);
    if (detail::environmentValue(bytes, "KOVA_SIM_TOKEN_SESSION", value)) detail::parseSessionValue(value, tokenSession);
    if (detail::parsePublishedSessions(bytes, session, tokenSession)) {
        // What was read is written back the same way.
        const std::string again = std::to_string(session) + " " + std::to_string(tokenSession) + "\n";
        DWORD s = 0, t = 0;
        if (!detail::parsePublishedSessions(again, s, t) || s != session || t != tokenSession) __builtin_trap();
    }
    return 0;
}
