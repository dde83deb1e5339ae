// The plug-in probe child: the whole work of a process started with --plugin-probe-child.
// It loads one module, lists its classes, writes them into the result file the parent
// created and ends; the entry point ends the process with the returned code at once.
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

// The module's extension, ASCII lower-cased, is ".vst3" with "vst3" or ".clap" with "clap".
bool probePathMatchesFormat(const std::u16string& modulePath, const std::u16string& format);

}  // namespace kova
