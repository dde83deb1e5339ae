/*
 * Runs the driver helper and the installed engine as child processes and turns their outcomes into
 * result codes. Both ways of installing a package meet in runDevnodeInstall, which follows a run
 * that did not complete with one that restores endpoints. Verification has two stages: the helper
 * checks the expected version and date, and after its exit code 0 the engine's probe runs under an
 * interactive user's token and decides the result. Each program is pinned before it is started.
 */
#include "updater/driver/devnode_runs.h"

#include "kova/platform/processes/console_session.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_create.h"
#include "kova/platform/sync/sync.h"
#include "updater/driver/driver_store_steps.h"
#include "updater/trust/install_paths.h"
#include "updater/state/journal_values.h"
#include "updater/process/process_control.h"
#include "updater/process/relaunch.h"
#include "updater/log/updater_log.h"
#include "updater/recovery/file_tree.h"

namespace kova::updater {

namespace p = kova::platform;

namespace {

// The log's %lu and %08lX take an unsigned long, which need not be the type behind DWORD.
unsigned long code(p::DWORD value) { return static_cast<unsigned long>(value); }

std::u16string join(std::u16string_view folder, std::u16string_view relative) {
    std::u16string path = trimTrailingSeparators(folder);
    path += u'\\';
    path += relative;
    return path;
}


}  // namespace

// Codes 11 and 12 share result 3. Any code not listed, 13 for example, becomes 6, the value
// runDevnodeInstall also returns when the helper is missing, cannot be pinned or does not
// complete.
DevnodeInstallResult devnodeInstallResultFor(p::DWORD exitCode) {
    switch (exitCode) {
        case 0: return 0;
        case 10: return 1;
        case 14: return 2;
        case 11:
        case 12: return 3;
        case 15: return 4;
        case 16: return 5;
        default: return 6;
    }
}

DevnodeInstallResult runDevnodeInstall(std::u16string_view installDir, std::u16string_view infPath,
                                       std::u16string_view statePath, bool rollback) {
    const std::u16string helper = join(installDir, u"driver\\kova_devnode.exe");
    const std::u16string inf(infPath);
    if (!pathExists(inf) || !pathExists(helper)) {
        logLine(u"driver: inf or kova_devnode.exe missing after swap");
        return 6;
    }
    // The pin lives until the function returns, so the install run and the resume run below use
    // the same pinned file.
    PinnedExecutable pin;
    if (!pinExecutable(pin, helper)) return 6;
    std::u16string arguments = u"install \"" + inf + u"\"";
    // An empty state path leaves the argument out. With a state path and rollback the arguments
    // read: install "inf" "state" --rollback.
    if (!statePath.empty()) arguments += u" \"" + std::u16string(statePath) + u"\"";
    if (rollback) arguments += u" --rollback";
    const std::u16string line = quoteArgument(helper) + u" " + arguments;
    logLine(u"driver: %s", line.c_str());
    p::DWORD exitCode = 0;
    if (runPinnedChild(pin, arguments, kDevnodeInstallLimitMs, exitCode)) {
        logLine(u"driver: kova_devnode exit code %lu", code(exitCode));
        // Install never answers a command line of ours with 1 (usage): that is a run terminated
        // part-way (the code a terminated process ends with), one that did not complete.
        if (exitCode != 1) return devnodeInstallResultFor(exitCode);
    }
    // Endpoints the helper hid while switching must not stay hidden.
    logLine(u"driver: kova_devnode did not complete; running resume-endpoints to restore any quiesced endpoints");
    // The outcome of this run is logged and does not change the result: the install itself did not
    // complete, so 6 is returned either way.
    p::DWORD resumeCode = 0;
    if (runPinnedChild(pin, u"resume-endpoints", kDevnodeResumeLimitMs, resumeCode)) {
        logLine(u"driver: resume-endpoints exit code %lu", code(resumeCode));
    } else {
        logLine(u"driver: resume-endpoints could not be run; endpoints may stay hidden until the device is restarted");
    }
    return 6;
}

DevnodeInstallResult installCurrentDriverPackage(std::u16string_view installDir) {
    return runDevnodeInstall(installDir, join(installDir, u"driver\\kova_audio.inf"), u"", false);
}

// The helper comes from installDir and the INF from packageDir, so the package may lie outside the
// installation's driver folder. The result is that of the helper run, not of the staging before
// it.
DevnodeInstallResult rebindDriverPackage(std::u16string_view installDir, std::u16string_view packageDir,
                                         std::u16string_view statePath, bool rollback) {
    const std::u16string inf = join(packageDir, u"kova_audio.inf");
    std::u16string unused;
    stageDriverPackage(inf, unused);
    return runDevnodeInstall(installDir, inf, statePath, rollback);
}

// Returns 0 when both stages pass, 1 when one rejects or cannot be run, and 2 when the probe had
// to be put off.
int runDevnodeVerify(std::u16string_view installDir, std::u16string_view expectedVersion,
                     std::u16string_view expectedDate, std::u16string_view statePath) {
    // Both values become part of the helper's command line, so their form is checked before
    // anything is pinned or started.
    if (!isDottedVersion(expectedVersion) || !isDriverVerDate(expectedDate)) {
        logLine(u"driver activation refused an invalid expected INF identity");
        return 1;
    }
    PinnedExecutable pin;
    if (!pinExecutable(pin, join(installDir, u"driver\\kova_devnode.exe"))) {
        logLine(u"post-reboot driver verification refused an untrusted or missing kova_devnode.exe");
        return 1;
    }
    const std::u16string version(expectedVersion), date(expectedDate);
    std::u16string arguments = u"verify \"" + version + u"\" \"" + date + u"\"";
    if (!statePath.empty()) arguments += u" \"" + std::u16string(statePath) + u"\"";
    p::DWORD exitCode = 0;
    if (!runPinnedChild(pin, arguments, kDevnodeVerifyLimitMs, exitCode)) {
        logLine(u"post-reboot driver verification helper did not complete");
        return 1;
    }
    logLine(u"post-reboot kova_devnode verify exit code %lu", code(exitCode));
    if (exitCode != 0) return 1;
    // The helper is done. Without this its pin would be held through the whole probe, which pins
    // the engine for itself.
    pin.release();
    logLine(u"driver %s dated %s passed exact live root/version/service/package/endpoint verification; starting "
            u"standard-user controller probe",
            version.c_str(), date.c_str());
    return runStandardUserDriverProbe(installDir);
}

// Result 2 means the engine was not started, for want of a token or because process creation
// failed, so nothing is known about the driver. Result 1 covers an engine that cannot be pinned, a
// timeout and a nonzero exit.
int runStandardUserDriverProbe(std::u16string_view installDir) {
    const std::u16string engine = join(installDir, u"engine\\kova_engine.exe");
    PinnedExecutable pin;
    if (!pinExecutable(pin, engine)) {
        logLine(u"driver probe refused a missing, untrusted or unpinnable installed engine");
        return 1;
    }
    p::HANDLE token = nullptr;
    p::DWORD tokenSession = 0;
    if (!findInteractiveShellToken(token, tokenSession)) {
        logLine(u"driver probe deferred: no authenticated medium-integrity Windows Explorer token is available in an "
                u"interactive session");
        return 2;
    }
    p::DWORD ownSession = 0;
    // The session numbers are for the log; a failed lookup shows as 4294967295.
    if (!p::ProcessIdToSessionId(p::GetCurrentProcessId(), &ownSession)) ownSession = 0xFFFFFFFFu;
    logLine(u"driver probe selected standard-user session %lu (updater session %lu, console session %lu)",
            code(tokenSession), code(ownSession), code(p::WTSGetActiveConsoleSessionId()));
    // Not const, because CreateProcessWithTokenW takes a writable command line.
    std::u16string line = quoteArgument(engine) + u" --driver-probe";
    const std::u16string folder = join(installDir, u"engine");
    p::STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    p::PROCESS_INFORMATION child{};
    const bool started = p::CreateProcessWithTokenW(token, 0, pin.path.c_str(), line.data(), p::CREATE_NO_WINDOW,
                                                    nullptr, folder.c_str(), &startup, &child) != 0;
    // Read before CloseHandle, which could change it. The token is closed on both outcomes, as the
    // started child does not need this handle.
    const p::DWORD startError = p::GetLastError();
    p::CloseHandle(token);
    if (!started) {
        logLine(u"driver probe deferred: standard-user process creation failed (0x%08lX)", code(startError));
        return 2;
    }
    // Starts as rejected; exit code 0 is the one way to change it.
    int result = 1;
    if (p::WaitForSingleObject(child.hProcess, kDriverProbeLimitMs) != p::WAIT_OBJECT_0) {
        logLine(u"standard-user driver probe timed out; terminating it");
        p::TerminateProcess(child.hProcess, 1);
        // TerminateProcess returns before the process has ended, so this wait keeps the pin and
        // the handles until it is gone.
        p::WaitForSingleObject(child.hProcess, p::INFINITE);
    } else {
        p::DWORD exitCode = 1;
        // An exit code that cannot be read counts as a rejection.
        if (!p::GetExitCodeProcess(child.hProcess, &exitCode)) exitCode = 1;
        if (exitCode == 0) {
            logLine(u"standard-user driver probe mapped and unmapped all ten cables");
            result = 0;
        } else {
            logLine(u"standard-user driver probe rejected activation (exit %lu)", code(exitCode));
        }
    }
    p::CloseHandle(child.hThread);
    p::CloseHandle(child.hProcess);
    return result;
}

}  // namespace kova::updater
