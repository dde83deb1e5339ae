/*
 * Runs a child process to examine one module and turns whatever happens to it into a
 * ModuleProbeResult. runProbe checks the arguments, creates a result file and a job, starts the
 * child, puts it in the job, resumes it and then polls for stop, timeout or exit. Only an exit
 * code of 0 leads to the result file being read. The outcome starts as Failed and changes only
 * where a more exact one is known, so an early return needs no further step. ProbeResources cleans
 * up on every way out, exceptions included.
 */
#include "engine/hosting/scan/plugin_probe.h"

#include <algorithm>
#include <vector>

#include "engine/hosting/scan/probe_child.h"
#include "engine/hosting/scan/probe_result_file.h"
#include "engine/process/engine_clock.h"
#include "engine/process/plugin_paths.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/job_object.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_create.h"
#include "kova/platform/processes/process_info.h"
#include "kova/platform/sync/sync.h"

namespace kova {

namespace p = platform;

namespace {

constexpr p::DWORD kProbeCreationFlags = 0x0C000404u;
constexpr p::DWORD kProbeJobLimits = 0x2608u;
constexpr p::DWORD kProbeSliceMs = 25;
constexpr p::DWORD kProbeKillWaitMs = 1000;
// These codes end a child from this side. They do not show up in result.exitCode, because the
// paths that use them return before the exit code is read.
constexpr p::UINT kExitCancelled = 1223;
constexpr p::UINT kExitTimedOut = 258;
constexpr p::UINT kExitWaitFailed = 31;
constexpr p::UINT kExitResumeFailed = 1;
constexpr p::UINT kExitAssignFailed = 5;

bool engineExecutablePath(std::u16string& path) {
    // A path that does not fit comes back cut to the buffer's size, so the buffer doubles and the
    // call is repeated. For 1500 characters the first try returns 1024 and is rejected, and the
    // second, with 2048, succeeds.
    for (p::DWORD size = 1024; size <= 32768; size *= 2) {
        std::u16string buffer(size, u'\0');
        const p::DWORD n = p::GetModuleFileNameW(nullptr, buffer.data(), size);
        if (n == 0) return false;
        if (n < size - 1) {
            buffer.resize(n);
            path = std::move(buffer);
            return true;
        }
    }
    return false;
}

// Remembers which call failed, with its error, for the scanner to tell the user.
bool setupFailed(ModuleProbeResult& result, const char* call) {
    result.setupCall = call;
    result.setupError = p::GetLastError();
    return false;
}

bool makeProbeResultPath(std::u16string& path, ModuleProbeResult& result) {
    std::u16string temp(32768, u'\0');
    const p::DWORD n = p::GetTempPathW(32768, temp.data());
    // GetTempPathW returns 0 on failure and the size it needs when the buffer is too small, so
    // both ends are checked.
    if (n == 0 || n > 32767) return setupFailed(result, "GetTempPathW");
    temp.resize(n);
    char16_t name[p::MAX_PATH] = {};
    // With 0 as the unique number, the call also creates the empty file, which reserves the name
    // and is why it has to be deleted later.
    if (p::GetTempFileNameW(temp.c_str(), u"kvp", 0, name) == 0) return setupFailed(result, "GetTempFileNameW");
    path = name;
    return true;
}

// Closes the job (killing what is left in it) and deletes the result file on every path.
class ProbeResources {
public:
    ~ProbeResources() {
        if (process != nullptr) p::CloseHandle(process);
        if (job != nullptr) p::CloseHandle(job);
        if (!resultPath.empty()) p::DeleteFileW(resultPath.c_str());
    }
    std::u16string resultPath;
    p::HANDLE job = nullptr;
    p::HANDLE process = nullptr;
};

// The number comes from a file the child wrote, so a value outside the known ones becomes
// InvalidResult.
ProbeOutcome outcomeOfStatus(std::uint32_t status) {
    switch (static_cast<ProbeStatus>(status)) {
        case ProbeStatus::ClassesFound: return ProbeOutcome::ClassesFound;
        case ProbeStatus::NoClasses: return ProbeOutcome::NoClasses;
        case ProbeStatus::HostUnavailable: return ProbeOutcome::HostUnavailable;
        default: return ProbeOutcome::InvalidResult;
    }
}

void runProbe(const std::string& format, const std::string& modulePath, const std::atomic<bool>* stop,
              const ProbeRunSettings& settings, ModuleProbeResult& result) {
    // Refused arguments leave outcome Failed with setupCall empty, which tells them apart from a
    // child that could not be started.
    if ((format != "vst3" && format != "clap") || !isCanonicalPluginPath(modulePath)) return;
    const std::u16string wideFormat = fromUtf8(format);
    const std::u16string widePath = fromUtf8(modulePath);
    if (wideFormat.empty() || widePath.empty() || !probePathMatchesFormat(widePath, wideFormat)) return;
    std::u16string program = settings.program;
    if (program.empty() && !engineExecutablePath(program)) {
        setupFailed(result, "GetModuleFileNameW");
        return;
    }

    ProbeResources r;
    if (!makeProbeResultPath(r.resultPath, result)) return;
    r.job = p::CreateJobObjectW(nullptr, nullptr);
    if (r.job == nullptr) {
        setupFailed(result, "CreateJobObjectW");
        return;
    }
    p::JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = kProbeJobLimits;
    // At most 4 processes at once and 0x80000000 bytes, 2 GiB, for the job as a whole; each value
    // counts only where LimitFlags selects it.
    limits.BasicLimitInformation.ActiveProcessLimit = 4;
    limits.JobMemoryLimit = 0x80000000u;
    if (!p::SetInformationJobObject(r.job, p::JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        setupFailed(result, "SetInformationJobObject");
        return;
    }

    // Held in a writable string because CreateProcessW may modify the command line it is given.
    // The child receives format, module path and result path in this order.
    std::u16string commandLine = quoteCommandLineArgument(program) + u" --plugin-probe-child " +
                                 quoteCommandLineArgument(wideFormat) + u" " + quoteCommandLineArgument(widePath) +
                                 u" " + quoteCommandLineArgument(r.resultPath);
    p::STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    p::PROCESS_INFORMATION info{};
    if (!p::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, 0, kProbeCreationFlags, nullptr,
                           nullptr, &startup, &info)) {
        setupFailed(result, "CreateProcessW");
        return;
    }
    r.process = info.hProcess;
    // The child joins the job before ResumeThread, so that module code cannot run outside it. If
    // joining fails the job does not hold the process, so the process is terminated directly.
    if (!p::AssignProcessToJobObject(r.job, info.hProcess)) {
        setupFailed(result, "AssignProcessToJobObject");
        p::TerminateProcess(info.hProcess, kExitAssignFailed);
        p::WaitForSingleObject(info.hProcess, kProbeKillWaitMs);
        p::CloseHandle(info.hThread);
        return;
    }
    if (p::ResumeThread(info.hThread) == static_cast<p::DWORD>(-1)) {
        setupFailed(result, "ResumeThread");
        p::TerminateJobObject(r.job, kExitResumeFailed);
        p::WaitForSingleObject(info.hProcess, kProbeKillWaitMs);
        p::CloseHandle(info.hThread);
        return;
    }
    p::CloseHandle(info.hThread);

    // The engine's clock, so that a test can let the budget pass faster.
    EngineClock& clock = engineClock();
    const p::ULONGLONG start = clock.tickMs();
    for (;;) {
        // Stop is tested before the budget, so a probe that is both stopped and overdue reports
        // Cancelled.
        if (stop != nullptr && stop->load()) {
            p::TerminateJobObject(r.job, kExitCancelled);
            // Terminating only starts the kill; the wait gives the child time to go before its
            // result file is deleted. Its limit of 1000 ms on top of the 15000 ms budget gives the
            // header's 16 s.
            p::WaitForSingleObject(r.process, kProbeKillWaitMs);
            result.outcome = ProbeOutcome::Cancelled;
            return;
        }
        const p::ULONGLONG elapsed = clock.tickMs() - start;
        if (elapsed >= settings.budgetMs) {
            p::TerminateJobObject(r.job, kExitTimedOut);
            p::WaitForSingleObject(r.process, kProbeKillWaitMs);
            result.outcome = ProbeOutcome::TimedOut;
            return;
        }
        // Short slices let stop be noticed within about 25 ms. The check above guarantees elapsed
        // is below the budget, so the subtraction cannot wrap: at 14990 of 15000 ms the slice is
        // 10.
        const auto slice = static_cast<p::DWORD>(std::min<p::ULONGLONG>(kProbeSliceMs, settings.budgetMs - elapsed));
        const p::DWORD waited = clock.waitAny(1, &r.process, slice);
        if (waited == p::WAIT_TIMEOUT) continue;
        if (waited != p::WAIT_OBJECT_0) {
            p::TerminateJobObject(r.job, kExitWaitFailed);
            p::WaitForSingleObject(r.process, kProbeKillWaitMs);
            return;
        }
        break;
    }

    p::DWORD exitCode = 0;
    if (!p::GetExitCodeProcess(r.process, &exitCode)) return;
    result.exitCode = exitCode;
    if (exitCode != 0) {
        // Codes from BadArguments to FallbackFailed are the child's own reports of failure; any
        // other nonzero code is taken as a crash.
        const bool childFailure = exitCode >= static_cast<p::DWORD>(ProbeExitCode::BadArguments) &&
                                  exitCode <= static_cast<p::DWORD>(ProbeExitCode::FallbackFailed);
        result.outcome = childFailure ? ProbeOutcome::Failed : ProbeOutcome::Crashed;
        return;
    }
    std::vector<std::uint8_t> image;
    std::uint32_t status = 0;
    if (!readProbeResultFile(r.resultPath, image) || !decodeProbeResult(image, status, result.descriptors)) {
        // Decoding may have filled part of the list before it failed, and descriptors may
        // accompany only ClassesFound.
        result.descriptors.clear();
        result.outcome = ProbeOutcome::InvalidResult;
        return;
    }
    result.outcome = outcomeOfStatus(status);
    if (result.outcome != ProbeOutcome::ClassesFound) result.descriptors.clear();
}

}  // namespace

std::u16string quoteCommandLineArgument(const std::u16string& argument) {
    std::u16string out = u"\"";
    // Backslashes are held back until the next character is known, because they are special only
    // before a quote. One backslash and a quote become three backslashes and a quote; before any
    // other character the count is unchanged.
    std::size_t slashes = 0;
    for (char16_t c : argument) {
        if (c == u'\\') {
            ++slashes;
            continue;
        }
        out.append(c == u'"' ? slashes * 2 + 1 : slashes, u'\\');
        slashes = 0;
        out.push_back(c);
    }
    // The closing quote follows, so trailing backslashes are doubled; otherwise a path ending in
    // one would escape that quote and swallow the next argument.
    out.append(slashes * 2, u'\\');
    out.push_back(u'"');
    return out;
}

ModuleProbeResult probePluginModule(const std::string& format, const std::string& modulePath,
                                    const std::atomic<bool>* stop) {
    return probePluginModule(format, modulePath, stop, ProbeRunSettings{});
}

ModuleProbeResult probePluginModule(const std::string& format, const std::string& modulePath,
                                    const std::atomic<bool>* stop, const ProbeRunSettings& settings) {
    ModuleProbeResult result;
    try {
        runProbe(format, modulePath, stop, settings, result);
    } catch (...) {
        result = ModuleProbeResult{};
    }
    return result;
}

}  // namespace kova
