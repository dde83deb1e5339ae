/*
 * Starts the helper: main opens the logs, records the command line and the release authority, and
 * picks a handler by the command word. The handlers for recovery, the journal, the broker and
 * apply check their arguments, log a start line, do the work and log an exit line with the result.
 * They then call finish, which closes the log, so nothing can be logged after it. Where COM is
 * needed it lives in an inner scope around the work. The handler's result goes back through main
 * as its own.
 */
#include "updater/frame/updater_main.h"

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "kova/platform/com.h"
#include "kova/platform/processes/command_line.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/session.h"
#include "kova/platform/security/security.h"
#include "kova/build_settings.h"
#include "kova/platform/text.h"
#include "updater/frame/build_settings.h"
#include "updater/trust/signer_pins.h"
#include "updater/frame/command_options.h"
#include "updater/trust/install_paths.h"
#include "updater/trust/install_trust.h"
#include "updater/apply/apply_transaction.h"
#include "updater/apply/broker_apply.h"
#include "updater/setup/installer_recovery.h"
#include "updater/setup/maintenance_commands.h"
#include "updater/setup/setup_journal.h"
#include "updater/recovery/recovery_tasks.h"
#include "updater/recovery/update_broker.h"
#include "updater/log/updater_log.h"

namespace kova::updater {
namespace {

namespace p = kova::platform;

// A view of the array that main gets from CommandLineToArgvW. It owns nothing and must not be used
// after main has freed that array, but the texts it hands out are copies.
class Arguments {
public:
    Arguments(int count, p::LPWSTR* values) : count_(count), values_(values) {}
    int count() const { return count_; }
    // A missing argument is an empty text.
    std::u16string operator[](int index) const {
        return index >= 0 && index < count_ && values_[index] != nullptr ? std::u16string(values_[index]) : std::u16string();
    }
    p::LPWSTR* raw() const { return values_; }
    // A null entry becomes an empty text instead of being skipped, so positions stay the same for
    // the option readers, which start at a fixed index.
    std::vector<std::u16string> all() const {
        std::vector<std::u16string> texts;
        for (int i = 0; i < count_; ++i) texts.push_back((*this)[i]);
        return texts;
    }

private:
    int count_;
    p::LPWSTR* values_;
};

bool isCommand(const std::u16string& word, const char16_t* command) { return equalsIgnoringCase(word, command); }

struct ComScope {
    bool initialised = false;
    // A success code other than zero means that COM was already initialised on this thread; it
    // still needs its matching CoUninitialize, while a failed call must not get one.
    ComScope() { initialised = p::CoInitializeEx(nullptr, p::COINIT_APARTMENTTHREADED) >= 0; }
    ~ComScope() {
        if (initialised) p::CoUninitialize();
    }
};

int finish(int result) {
    closeLog();
    return result;
}

int installerRecovery(const Arguments& args, const std::u16string& command, bool driverCheck) {
    InstallerRecoveryOptions options;
    // With the driver check, the version and date take arguments 3 and 4, so options start at 5
    // instead of 3. The count has to be tested as well, because the reader finds nothing wrong
    // with a list that ends before its first option.
    const bool valid = args.count() >= (driverCheck ? 5 : 3) &&
                       readInstallerRecoveryOptions(args.all(), driverCheck ? 5 : 3, options);
    const bool relocated = options.relocated;
    const std::u16string relocationDir = trimTrailingSeparators(options.relocationDir);
    const p::DWORD parentPid = options.parentPid;
    const std::u16string folder = trimTrailingSeparators(args[2]);
    logLine(u"---- kova_updater %s start (pid %lu) ----", command.c_str(), p::GetCurrentProcessId());
    int result = 1;
    {
        // COM is closed at the end of this block, before the relocation folder is cleaned up and
        // the log is closed.
        ComScope com;
        if (valid) {
            result = recoverInstaller(folder, driverCheck ? args[3] : std::u16string(),
                                      driverCheck ? args[4] : std::u16string(), relocated, relocationDir, parentPid);
        }
    }
    if (relocated) cleanupRelocationDir(relocationDir);
    logLine(u"---- kova_updater %s exit %d ----", command.c_str(), result);
    return finish(result);
}

int protectCommand(const Arguments& args) {
    const std::u16string folder = trimTrailingSeparators(args[2]);
    logLine(u"---- kova_updater protect-setup-journal start (pid %lu) ----", p::GetCurrentProcessId());
    int result = 2;
    // Evaluated from left to right: the journal is protected only after exactly one folder was
    // given and its authority check passed. A failure at any point leaves the 2.
    if (args.count() == 3 && !folder.empty() && checkSetupJournalAuthority(folder) && protectSetupJournal(folder)) result = 0;
    logLine(u"---- kova_updater protect-setup-journal exit %d ----", result);
    return finish(result);
}

// Turns a std::exception from the handler into a log line and a 2, so that the caller still
// reaches its clean-up and exit line. The handler is a plain function pointer, so lambdas passed
// here cannot capture and get what they need through args and flag.
int runGuarded(const std::u16string& command, int (*handler)(const std::u16string&, const Arguments&, bool),
               const Arguments& args, bool flag) {
    try {
        return handler(command, args, flag);
    } catch (const std::exception& e) {
        // The exception's text is narrow, hence %S where the UTF-16 texts take %s.
        logLine(u"unhandled exception: %S", e.what());
        return 2;
    }
}

// A person who asks for the usage at a console reads it there too; the log keeps its copy.
void printUsageToParentConsole() {
    // This fails when the parent has no console; the usage then stays in the log alone.
    if (!p::AttachConsole(p::ATTACH_PARENT_PROCESS)) return;
    if (p::reopenConsoleStream("CONOUT$", "w", stdout) == nullptr) return;
    std::fputs(p::narrow(kUsageLine).c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int brokerCommand(const Arguments& args, const std::u16string& command) {
    const std::u16string folder = trimTrailingSeparators(args[2]);
    logLine(u"---- kova_updater %s start (pid %lu) ----", command.c_str(), p::GetCurrentProcessId());
    int result = 2;
    // The tests are in order: one folder must be named, then it must be trusted, and only then
    // does a broker command act on it.
    if (args.count() != 3 || folder.empty()) {
        logLine(u"broker commands take exactly one install directory");
    } else if (!isTrustedInstallDir(folder)) {
        logLine(u"%s refused an untrusted install directory", command.c_str());
    } else if (isCommand(command, u"register-broker")) {
        result = registerBroker(folder) ? 0 : 2;
    } else if (isCommand(command, u"unregister-broker")) {
        result = unregisterBroker(folder) ? 0 : 2;
    } else {
        // Of the three commands that main sends here only apply-broker is left, and it is the one
        // that runs with COM and under the exception guard.
        ComScope com;
        result = runGuarded(
            command, [](const std::u16string&, const Arguments& a, bool) { return applyBroker(trimTrailingSeparators(a[2])); },
            args, false);
    }
    logLine(u"---- kova_updater %s exit %d ----", command.c_str(), result);
    return finish(result);
}

int applyOrRecover(const Arguments& args, const std::u16string& command) {
    const ApplyOptions options = readApplyOptions(args.all());
    const bool relocated = options.relocated;
    const std::u16string relocationDir = trimTrailingSeparators(options.relocationDir);
    if (args[2].empty()) {
        logLine(u"%s", kUsageLine);
        return 1;
    }
    if (relocated) {
        const std::u16string running = parentDirectory(currentExecutablePath());
        // The folder given must be the one this copy runs from, because it is handed to
        // cleanupRelocationDir at the end. A wrong path has to stop here, before any work or
        // clean-up.
        if (relocationDir.empty() || relocationDir.size() != running.size() || !equalsIgnoringCase(relocationDir, running)) {
            logLine(u"relocated invocation has an invalid protected staging path");
            return 1;
        }
    }
    logLine(u"---- kova_updater start (pid %lu%s) ----", p::GetCurrentProcessId(), relocated ? u", relocated" : u"");
    const bool recovery = isCommand(command, u"recover");
    int result = 2;
    {
        ComScope com;
        result = runGuarded(
            command,
            [](const std::u16string&, const Arguments& a, bool r) {
                // The guard passes a single flag, which carries recovery here, so relocated is
                // read from the arguments again.
                return runApplyTransaction(a[2], readApplyOptions(a.all()).relocated, r);
            },
            args, recovery);
    }
    // Reached after a std::exception in the transaction too, since runGuarded has turned it into a
    // result.
    if (relocated) cleanupRelocationDir(relocationDir);
    logLine(u"---- kova_updater exit %d ----", result);
    return finish(result);
}

}  // namespace

std::u16string releaseAuthorityDescriptor() {
    return std::u16string(u"KOVA_UPDATER_RELEASE_AUTHORITY;environment=production;host=") +
           p::widen(kova::build::releaseAuthorityHost) +
           u";signer-cert-sha256=" + kReleaseSignerCertSha256;
}

int main() {
    // The user log comes first, so that lines have somewhere to go before the command and its
    // folder are known.
    openUserLog();
    const p::LPCWSTR line = p::GetCommandLineW();
    int count = 0;
    p::LPWSTR* values = p::CommandLineToArgvW(line, &count);
    if (values == nullptr) return 1;
    const Arguments args(count, values);
    const std::u16string command = args[1];
    // For commands other than apply and recover, argument 2 is taken as the install folder; if it
    // is missing, an empty text is passed on.
    if (!isCommand(command, u"apply") && !isCommand(command, u"recover")) openInstallLog(trimTrailingSeparators(args[2]));
    logLine(u"---- invoked (pid %lu): %s ----", p::GetCurrentProcessId(), line);
    logLine(u"%s", releaseAuthorityDescriptor().c_str());

    int result = 1;
    if (isCommand(command, u"recover-installer-driver")) {
        result = installerRecovery(args, command, true);
    } else if (isCommand(command, u"recover-installer")) {
        result = installerRecovery(args, command, false);
    } else if (isCommand(command, u"protect-setup-journal")) {
        result = protectCommand(args);
    } else if (isCommand(command, u"register-broker") || isCommand(command, u"unregister-broker") ||
               isCommand(command, u"apply-broker")) {
        result = brokerCommand(args, command);
    } else if (isCommand(command, u"stop") || isCommand(command, u"stop-setup") || isCommand(command, u"resume") ||
               isCommand(command, u"verify-driver-resume") || isCommand(command, u"remove-driver") ||
               isCommand(command, u"arm-installer-recovery")) {
        result = finish(runMaintenanceCommand(command, args.count(), args.raw()));
    } else if (isCommand(command, u"apply") || isCommand(command, u"recover")) {
        result = applyOrRecover(args, command);
    } else {
        logLine(u"%s", kUsageLine);
        // Compared exactly, unlike the commands, which ignore case. Asking for help also ends with
        // 1, like an unknown command.
        if (command == u"--help") printUsageToParentConsole();
        result = 1;
    }
    // args points into this block, so it can be freed only after the handler has returned.
    p::LocalFree(values);
    return result;
}

}  // namespace kova::updater
