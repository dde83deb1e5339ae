// The plug-in probe child: the whole work of a process started with --plugin-probe-child.
// Stand-in until the real plug-in hosts land: the arguments are checked as the real child
// checks them, but no module is loaded; the result file always reports that the plug-in
// host is unavailable, which the scanner records as "not probed".
#pragma once

#include <cstdint>
#include <string>

namespace kova {

enum class ProbeExitCode : std::uint32_t {
    ResultWritten = 0,
    BadArguments = 0x5A7A1001u,
    EncodeFailed = 0x5A7A1002u,
    WriteFailed = 0x5A7A1003u,
    FallbackFailed = 0x5A7A1004u,
};

// Format "vst3" or "clap" (exactly), the module's path, the existing ".tmp" result file.
ProbeExitCode runProbeChild(const std::u16string& format, const std::u16string& modulePath,
                            const std::u16string& resultPath);

}  // namespace kova
