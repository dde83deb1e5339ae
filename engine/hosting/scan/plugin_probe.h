// Describes one plug-in module in a throw-away child copy of the engine, inside a job that
// kills it on close, so that a module that crashes, hangs or writes garbage costs only the child.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/hosting/scan/probe_result.h"

namespace kova {

enum class ProbeOutcome : std::uint32_t {
    ClassesFound = 0,
    NoClasses = 1,
    HostUnavailable = 2,
    Cancelled = 3,
    TimedOut = 4,
    Crashed = 5,
    InvalidResult = 6,
    Failed = 7,
};

struct ModuleProbeResult {
    ProbeOutcome outcome = ProbeOutcome::Failed;
    std::vector<ProbeDescriptor> descriptors;  // sorted by classUid; only with ClassesFound
    std::uint32_t exitCode = 0;                // 0 when the child was killed or never ran
    // When the child could not be started: the call that failed ("GetTempFileNameW",
    // "CreateProcessW", ...) and its Win32 error; empty once the child ran.
    std::string setupCall;
    std::uint32_t setupError = 0;
};

// Format "vst3" or "clap", a UTF-8 module path; `stop` may be null. Blocks up to about 16 s.
ModuleProbeResult probePluginModule(const std::string& format, const std::string& modulePath,
                                    const std::atomic<bool>* stop);

// For tests: the program started as the child (empty: the running program) and the budget.
struct ProbeRunSettings {
    std::u16string program;
    std::uint64_t budgetMs = 15000;
};
ModuleProbeResult probePluginModule(const std::string& format, const std::string& modulePath,
                                    const std::atomic<bool>* stop, const ProbeRunSettings& settings);

// Every argument is quoted, so that CommandLineToArgvW gives it back unchanged.
std::u16string quoteCommandLineArgument(const std::u16string& argument);

}  // namespace kova
