/*
 * Finds running processes by the full path of their image, waits for them, ends them, and starts
 * executables that were opened and signature-checked beforehand. Stopping an installation handles
 * the app first and the engine second; each gets time to exit by itself and is terminated only if
 * it is still there. The engine is also asked to stop through a pinned run of its own executable.
 * A pin must be made before a child can start from it, and its open handle protects the file until
 * it is released. No process list is kept between calls: each look takes a new snapshot.
 */
#include "updater/process/process_control.h"

#include <algorithm>

#include "kova/platform/clock.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_image.h"
#include "kova/platform/sync/sync.h"
#include "kova/platform/processes/toolhelp.h"
#include "updater/trust/install_paths.h"
#include "updater/privileged_input/privileged_input.h"
#include "updater/trust/signature_gate.h"
#include "updater/log/updater_log.h"

namespace kova::updater {
namespace p = kova::platform;
namespace {

constexpr p::DWORD kImagePathUnits = 32768;
constexpr p::DWORD kPollMs = 250;

unsigned long code(p::DWORD value) { return static_cast<unsigned long>(value); }

// Waits for a pinned child; on timeout it is terminated with 1 and waited for without limit.
bool awaitPinnedChild(p::HANDLE process, p::DWORD limitMs, const std::u16string& path) {
    if (p::WaitForSingleObject(process, limitMs) == p::WAIT_OBJECT_0) return true;
    logLine(u"pinned child did not exit within %lu ms, terminating: %s", code(limitMs), path.c_str());
    if (!p::TerminateProcess(process, 1)) {
        logLine(u"TerminateProcess failed for pinned child (0x%08lX)", code(p::GetLastError()));
    }
    p::WaitForSingleObject(process, p::INFINITE);
    return false;
}

// Still running after the wait: one exact termination and a short settle.
bool stopProgram(const std::u16string& program, p::DWORD limitMs) {
    if (waitForImageExit(program, limitMs)) return true;
    // The result is not used, because the wait that follows looks for the program again and
    // decides. A process that exited by itself in the meantime therefore counts as stopped.
    terminateExactProcess(program);
    return waitForImageExit(program, kTerminateSettleMs);
}

}  // namespace

PinnedExecutable::~PinnedExecutable() { release(); }

void PinnedExecutable::release() {
    if (handle != p::INVALID_HANDLE_VALUE && handle != nullptr) p::CloseHandle(handle);
    // Back to the invalid value, so that the destructor after an explicit release does not close
    // the handle twice.
    handle = p::INVALID_HANDLE_VALUE;
}

std::u16string installedAppPath(std::u16string_view installDir) {
    return trimTrailingSeparators(installDir) + u"\\KOVA.exe";
}

std::u16string installedEnginePath(std::u16string_view installDir) {
    return trimTrailingSeparators(installDir) + u"\\engine\\kova_engine.exe";
}

bool processImagePath(p::HANDLE process, std::u16string& out) {
    out.clear();
    if (process == nullptr) return false;
    std::u16string buffer(kImagePathUnits, u'\0');
    // Goes in as the capacity of the buffer and comes back as the length of the path without its
    // terminator, which is why the resize below leaves exactly the path.
    p::DWORD size = kImagePathUnits;
    if (!p::QueryFullProcessImageNameW(process, 0, buffer.data(), &size) || size == 0) return false;
    buffer.resize(size);
    out = std::move(buffer);
    return true;
}

std::vector<p::DWORD> findProcessesByImage(std::u16string_view program) {
    std::vector<p::DWORD> found;
    p::HANDLE snapshot = p::CreateToolhelp32Snapshot(p::TH32CS_SNAPPROCESS, 0);
    if (snapshot == p::INVALID_HANDLE_VALUE) return found;
    // A process whose image is the program has the program's leaf name in the snapshot: the
    // others need not be opened at all.
    const std::u16string leaf = privileged_input::leafName(program);
    p::PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure size is filled in first.
    entry.dwSize = sizeof entry;
    for (bool more = p::Process32FirstW(snapshot, &entry); more; more = p::Process32NextW(snapshot, &entry)) {
        if (!equalsIgnoringCase(entry.szExeFile, leaf)) continue;
        p::HANDLE process = p::OpenProcess(p::PROCESS_QUERY_LIMITED_INFORMATION, p::FALSE, entry.th32ProcessID);
        if (process == nullptr) continue;
        std::u16string image;
        // The leaf name was only a cheap filter; the full path decides. A KOVA.exe running from
        // another folder passes the first test and is dropped here.
        if (processImagePath(process, image) && equalsIgnoringCase(image, program)) found.push_back(entry.th32ProcessID);
        p::CloseHandle(process);
    }
    p::CloseHandle(snapshot);
    return found;
}

bool waitForImageExit(std::u16string_view program, p::DWORD limitMs) {
    // The tick count is 64 bits wide, so adding the limit does not wrap as it could with the
    // 32-bit counter.
    const p::ULONGLONG deadline = p::GetTickCount64() + limitMs;
    while (p::GetTickCount64() < deadline) {
        if (findProcessesByImage(program).empty()) return true;
        p::Sleep(kPollMs);
    }
    // One last look after the deadline catches an exit during the final sleep. With a limit of 0
    // the loop does not run and this is the only look.
    return findProcessesByImage(program).empty();
}

// True means that no step failed, not that something was terminated: with no matching process the
// result is true as well. A failure on one pid does not stop the work on the others.
bool terminateExactProcess(std::u16string_view program) {
    bool result = true;
    for (const p::DWORD pid : findProcessesByImage(program)) {
        p::HANDLE process =
            p::OpenProcess(p::PROCESS_TERMINATE | p::SYNCHRONIZE | p::PROCESS_QUERY_LIMITED_INFORMATION, p::FALSE, pid);
        if (process == nullptr) {
            logLine(u"cannot open pid %lu for termination (error 0x%08lX)", code(pid), code(p::GetLastError()));
            result = false;
            continue;
        }
        // The id may have been reused since the snapshot: the image is read again through
        // the handle that would terminate it.
        std::u16string image;
        if (!processImagePath(process, image)) {
            const p::DWORD error = p::GetLastError();
            // An unreadable image is no failure if the process has already exited, which the zero
            // wait shows. The error was saved above because this wait may change it.
            if (p::WaitForSingleObject(process, 0) != p::WAIT_OBJECT_0) {
                logLine(u"cannot authenticate pid %lu before termination (error 0x%08lX)", code(pid), code(error));
                result = false;
            }
        } else if (!equalsIgnoringCase(image, program)) {
            logLine(u"pid %lu changed identity before termination; skipping", code(pid));
        } else {
            if (!p::TerminateProcess(process, kTerminatedExitCode)) {
                logLine(u"TerminateProcess pid %lu failed (error 0x%08lX)", code(pid), code(p::GetLastError()));
                result = false;
            }
            // TerminateProcess only starts the termination, so the process gets a limited time to
            // be gone before the handle is closed.
            p::WaitForSingleObject(process, kTerminateSettleMs);
        }
        p::CloseHandle(process);
    }
    return result;
}

// The order matters to callers: if the app cannot be stopped, the function returns before the
// engine is touched.
bool stopInstalledApp(std::u16string_view installDir) {
    const std::u16string app = installedAppPath(installDir);
    const std::u16string engine = installedEnginePath(installDir);
    logLine(u"waiting up to %lu ms for installed app to exit", code(kAppExitWaitMs));
    if (!stopProgram(app, kAppExitWaitMs)) {
        logLine(u"shutdown failed: installed app is still running");
        return false;
    }
    logLine(u"installed app is gone");
    PinnedExecutable pin;
    // A missing engine file, or one that fails the pin, only skips the request to stop. The wait
    // and termination by path below still run.
    if (p::GetFileAttributesW(engine.c_str()) != p::INVALID_FILE_ATTRIBUTES && pinExecutable(pin, engine)) {
        logLine(u"stopping engine: \"%s\" --stop", engine.c_str());
        p::PROCESS_INFORMATION child{};
        if (startPinnedChild(pin, u"--stop", p::CREATE_NO_WINDOW, nullptr, child)) {
            // The child runs from the same image path as the engine, so the search below would
            // find it too; it has to end first. Its result is not used, since that search decides.
            awaitPinnedChild(child.hProcess, kEngineExitWaitMs, pin.path);
            p::CloseHandle(child.hThread);
            p::CloseHandle(child.hProcess);
        }
    }
    // Until this point the open handle keeps others from writing or deleting the engine file.
    pin.release();
    if (!stopProgram(engine, kEngineExitWaitMs)) {
        logLine(u"shutdown failed: installed engine is still running");
        return false;
    }
    logLine(u"installed engine is gone");
    p::Sleep(kTerminateSettleMs);
    return true;
}

// An earlier pin is dropped first, even if the new one then fails. The path is stored only after
// all checks pass, and startPinnedChild refuses an empty path, so a failed pin cannot start
// anything.
bool pinExecutable(PinnedExecutable& pin, std::u16string_view path) {
    pin.path.clear();
    pin.release();
    const std::u16string file(path);
    // Sharing only reads makes later opens for writing or deleting fail while the handle lives.
    // Opening before the signature check means the file cannot be rewritten between the check and
    // the start of a child.
    pin.handle = p::CreateFileW(file.c_str(), p::GENERIC_READ | p::FILE_READ_ATTRIBUTES, p::FILE_SHARE_READ, nullptr,
                                p::OPEN_EXISTING, p::FILE_ATTRIBUTE_NORMAL | p::FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (pin.handle == p::INVALID_HANDLE_VALUE) {
        logLine(u"executable pin failed for \"%s\" (error 0x%08lX)", file.c_str(), code(p::GetLastError()));
        return false;
    }
    p::BY_HANDLE_FILE_INFORMATION info{};
    if (!p::GetFileInformationByHandle(pin.handle, &info) || (info.dwFileAttributes & p::FILE_ATTRIBUTE_DIRECTORY) ||
        !verifySignature(file)) {
        pin.release();
        return false;
    }
    pin.path = file;
    return true;
}

bool startPinnedChild(const PinnedExecutable& pin, std::u16string_view arguments, p::DWORD flags, const char16_t* folder,
                      p::PROCESS_INFORMATION& out) {
    if (pin.handle == p::INVALID_HANDLE_VALUE || pin.handle == nullptr || pin.path.empty()) return false;
    // The program is also passed to CreateProcessW by itself, so Windows does not have to find its
    // end in the command line. The arguments are appended as they are, so the caller must already
    // have quoted them. On success the caller owns both handles in out.
    std::u16string line = quoteArgument(pin.path);
    if (!arguments.empty()) {
        line += u' ';
        line += arguments;
    }
    p::STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    out = {};
    if (!p::CreateProcessW(pin.path.c_str(), line.data(), nullptr, nullptr, p::FALSE, flags, nullptr, folder, &startup,
                           &out)) {
        logLine(u"CreateProcess failed for pinned \"%s\" (error 0x%08lX)", pin.path.c_str(), code(p::GetLastError()));
        return false;
    }
    return true;
}

// True means the child ended in time and its exit code was read, even if that code reports a
// failure, so callers must check exitCode too. After a failed start or a timeout exitCode is left
// as it was.
bool runPinnedChild(const PinnedExecutable& pin, std::u16string_view arguments, p::DWORD limitMs, p::DWORD& exitCode) {
    p::PROCESS_INFORMATION child{};
    if (!startPinnedChild(pin, arguments, p::CREATE_NO_WINDOW, nullptr, child)) return false;
    bool ok = awaitPinnedChild(child.hProcess, limitMs, pin.path);
    if (ok) ok = p::GetExitCodeProcess(child.hProcess, &exitCode) != 0;
    p::CloseHandle(child.hThread);
    p::CloseHandle(child.hProcess);
    return ok;
}

}  // namespace kova::updater
