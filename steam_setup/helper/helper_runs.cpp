/*
 * Runs child programs with a time limit and sends their output to the setup log. For the
 * device-node helper, the file is opened and held, its signer is checked, a launch path is derived
 * from the open handle, and only then is the child started, with the handle still held. A false
 * result means that no exit code was obtained, and the caller's exit code variable is then left
 * untouched; a child that ran and failed still gives true.
 */
#include "steam_setup/helper/helper_runs.h"

#include <vector>

#include "kova/platform/files/file_identity.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_create.h"
#include "kova/platform/processes/handle_duplicate.h"
#include "kova/platform/sync/sync.h"
#include "steam_setup/gate/signature_gate.h"
#include "steam_setup/setup_log.h"
#include "updater/trust/install_paths.h"

namespace kova::steam_setup {

namespace p = kova::platform;
namespace pi = kova::privileged_input;

void (*launchPathReopenObserver)(std::u16string& path) = nullptr;

namespace {
constexpr p::DWORD kErrorBadDevice = 1200;
constexpr p::DWORD kErrorFileInvalid = 1006;
}  // namespace

bool pathLiesIn(std::u16string_view path, std::u16string_view folder) {
    if (folder.empty() || path.size() < folder.size()) return false;
    if (!updater::equalsIgnoringCase(path.substr(0, folder.size()), folder)) return false;
    // The character after the prefix decides. With the folder C:\pkg, C:\pkg\a.inf passes because
    // index 6 is a backslash, while C:\pkg2\a.inf fails because index 6 is "2".
    return path.size() == folder.size() || path[folder.size()] == u'\\' || folder.back() == u'\\';
}

std::u16string resolveLaunchPath(const pi::File& file) {
    if (file.empty()) return {};
    std::vector<char16_t> buffer(32768, u'\0');
    const p::DWORD length = p::GetFinalPathNameByHandleW(file.handle(), buffer.data(), 32768, 0);
    // On success the length leaves out the terminator. When the buffer is too small, the call
    // returns the size it needs instead, so a value of 32768 or more means that the buffer holds
    // no usable path.
    if (length == 0 || length >= 32768) return {};
    std::u16string path(buffer.data(), length);
    // In \\?\C:\dir the drive letter is at index 4, the colon at 5 and the backslash at 6. A
    // network path, \\?\UNC\server, has "N" at index 5 and is refused.
    if (path.size() < 7 || path.compare(0, 4, u"\\\\?\\") != 0 || path[5] != u':' || path[6] != u'\\') {
        p::SetLastError(kErrorBadDevice);
        return {};
    }
    path.erase(0, 4);
    if (launchPathReopenObserver) launchPathReopenObserver(path);
    const pi::File again =
        pi::File::openAbsolute(path, file.state()->sizeLimit, pi::kReadAccess, file.state()->parent.state()->api);
    if (again.empty() || again.state()->volumeSerial != file.state()->volumeSerial ||
        again.state()->fileIndex != file.state()->fileIndex) {
        p::SetLastError(kErrorFileInvalid);
        return {};
    }
    return path;
}

bool runChild(const std::u16string& program, const std::u16string& arguments, std::uint32_t limitMs,
              std::uint32_t& exitCode) {
    // CreateProcessW may write into its command line, so it gets a local, writable string. The
    // quotes keep a program path with spaces as one argument.
    std::u16string commandLine = u"\"" + program + u"\" " + arguments;
    p::STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // Whatever the child prints lands in the setup log.
    p::HANDLE output = nullptr;
    // The child can inherit only an inheritable handle, so a duplicate is made with that flag and
    // the log's own handle is left as it is. If this fails, the child still runs, but without
    // redirected output and with inheritance off.
    if (logHandle != p::INVALID_HANDLE_VALUE &&
        p::DuplicateHandle(p::GetCurrentProcess(), logHandle, p::GetCurrentProcess(), &output, 0, p::TRUE,
                           p::DUPLICATE_SAME_ACCESS)) {
        startup.dwFlags = p::STARTF_USESTDHANDLES;
        startup.hStdOutput = output;
        startup.hStdError = output;
    } else {
        output = nullptr;
    }
    logLine(u"run: %ls", commandLine.c_str());
    p::PROCESS_INFORMATION info{};
    const p::BOOL started = p::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr,
                                              output != nullptr ? p::TRUE : p::FALSE, p::CREATE_NO_WINDOW, nullptr,
                                              nullptr, &startup, &info);
    // Taken before CloseHandle, which could replace the last error.
    const p::DWORD startError = p::GetLastError();
    if (output != nullptr) p::CloseHandle(output);
    if (!started) {
        logLine(u"could not start \"%ls\" (error %lu)", program.c_str(), startError);
        return false;
    }
    p::CloseHandle(info.hThread);
    if (p::WaitForSingleObject(info.hProcess, limitMs) != p::WAIT_OBJECT_0) {
        logLine(u"\"%ls\" did not finish in %lu ms; terminating it", program.c_str(), static_cast<p::DWORD>(limitMs));
        p::TerminateProcess(info.hProcess, 1);
        // TerminateProcess only starts the ending. The wait makes sure that the child is gone
        // before the caller goes on to touch files it may have had open.
        p::WaitForSingleObject(info.hProcess, p::INFINITE);
        p::CloseHandle(info.hProcess);
        return false;
    }
    p::DWORD code = 0;
    const p::BOOL read = p::GetExitCodeProcess(info.hProcess, &code);
    p::CloseHandle(info.hProcess);
    if (!read) return false;
    exitCode = code;
    logLine(u"exit code %lu", code);
    return true;
}

bool runDevnode(const std::u16string& folder, const std::u16string& arguments, std::uint32_t& exitCode) {
    const std::u16string program = folder + u"\\kova_devnode.exe";
    // Held with read sharing only until the run is over: the helper that runs is the one verified.
    const pi::File helper = pi::File::openAbsolute(program, kHelperSizeLimit, pi::kReadAccess, pi::loadNativeApi());
    if (helper.empty() || !verifyReleaseSigner(helper.path())) {
        logLine(u"refusing to run an unverified \"%ls\"", program.c_str());
        return false;
    }
    const std::u16string launch = resolveLaunchPath(helper);
    if (launch.empty()) {
        // Read before logging, whose own calls could change the last error.
        const p::DWORD error = p::GetLastError();
        logLine(u"could not resolve a launch path for \"%ls\" (error %lu)", program.c_str(), error);
        return false;
    }
    return runChild(launch, arguments, kHelperRunLimitMs, exitCode);
}

}  // namespace kova::steam_setup
