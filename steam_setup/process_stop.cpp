/*
 * Finds processes by the full path of their image and brings them to an end, first the app and
 * then the engine at each of its two places. The app gets time to exit by itself, while an engine
 * is first asked through its event; what remains after the wait is terminated and waited for
 * again. No process handle is kept between these steps: each one takes a new listing, and success
 * is judged by that listing being empty, not by the result of a termination.
 */
#include "steam_setup/process_stop.h"

#include <vector>

#include "kova/platform/clock.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_image.h"
#include "kova/platform/sync/sync.h"
#include "kova/platform/processes/toolhelp.h"
#include "steam_setup/setup_log.h"
#include "updater/trust/install_paths.h"

namespace kova::steam_setup {

namespace p = kova::platform;

namespace {

// Room for the longest extended path, 32767 units, and its terminator.
constexpr p::DWORD kImagePathUnits = 32768;

// The process's image is still the one asked for (its id may belong to another by now).
bool hasImagePath(p::HANDLE process, const std::u16string& imagePath) {
    std::u16string actual;
    return queryProcessImagePath(process, actual) && updater::equalsIgnoringCase(actual, imagePath);
}

}  // namespace

bool queryProcessImagePath(p::HANDLE process, std::u16string& path) {
    path.clear();
    std::vector<char16_t> buffer(kImagePathUnits, u'\0');
    p::DWORD units = kImagePathUnits;
    // units goes in as the buffer's size and comes back as the length without the terminator, so
    // the assignment below takes exactly the path. On failure path stays empty.
    if (!p::QueryFullProcessImageNameW(process, 0, buffer.data(), &units) || units == 0) return false;
    path.assign(buffer.data(), units);
    return true;
}

std::vector<std::uint32_t> findProcessesByImagePaths(const std::vector<std::u16string>& imagePaths) {
    std::vector<std::uint32_t> found;
    const p::HANDLE snapshot = p::CreateToolhelp32Snapshot(p::TH32CS_SNAPPROCESS, 0);
    if (snapshot == p::INVALID_HANDLE_VALUE || snapshot == nullptr) return found;
    // A process whose program has another file name cannot have one of these images: only those
    // of the same name are opened and asked, which keeps a listing among many processes cheap.
    std::vector<std::u16string_view> leaves;
    // leaves runs parallel to imagePaths and holds views into its strings, so both must stay
    // unchanged during the listing. For "C:\K\KOVA.exe" the last slash is at 4 and the leaf is
    // "KOVA.exe"; a path without a slash is its own leaf.
    for (const std::u16string& path : imagePaths) {
        const std::size_t slash = path.find_last_of(u"\\/");
        leaves.push_back(slash == std::u16string::npos ? std::u16string_view(path)
                                                       : std::u16string_view(path).substr(slash + 1));
    }
    p::PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    for (bool more = p::Process32FirstW(snapshot, &entry); more; more = p::Process32NextW(snapshot, &entry)) {
        // Several paths can share one leaf, as the two engine paths do, so a process that fails
        // the full comparison is still tried against the next path. The break after a match keeps
        // its id from being listed twice.
        for (std::size_t i = 0; i < imagePaths.size(); ++i) {
            if (!updater::equalsIgnoringCase(entry.szExeFile, leaves[i])) continue;
            const p::HANDLE process = p::OpenProcess(p::PROCESS_QUERY_LIMITED_INFORMATION, p::FALSE, entry.th32ProcessID);
            if (!process) continue;
            const bool match = hasImagePath(process, imagePaths[i]);
            p::CloseHandle(process);
            if (match) {
                found.push_back(entry.th32ProcessID);
                break;
            }
        }
    }
    p::CloseHandle(snapshot);
    return found;
}

std::vector<std::uint32_t> findProcessesByImagePath(const std::u16string& imagePath) {
    return findProcessesByImagePaths({imagePath});
}

bool waitForProcessesToExit(const std::u16string& imagePath, std::uint32_t timeoutMs) {
    // The 64-bit tick count does not wrap in practice, so the deadline can be compared directly.
    const p::ULONGLONG deadline = p::GetTickCount64() + timeoutMs;
    while (p::GetTickCount64() < deadline) {
        if (findProcessesByImagePath(imagePath).empty()) return true;
        p::Sleep(kPollMs);
    }
    // One last look after the deadline: it counts a process that left during the final sleep, and
    // with a timeout of 0 it is the only look taken.
    return findProcessesByImagePath(imagePath).empty();
}

void terminateProcessesByPath(const std::u16string& imagePath) {
    for (const std::uint32_t pid : findProcessesByImagePath(imagePath)) {
        // The three rights serve the wait, the termination and the repeated path check, all on
        // this one handle.
        const p::HANDLE process =
            p::OpenProcess(p::SYNCHRONIZE | p::PROCESS_TERMINATE | p::PROCESS_QUERY_LIMITED_INFORMATION, p::FALSE, pid);
        if (!process) continue;
        // The open handle keeps the id from passing to another process, so the one checked is the
        // one terminated. Termination finishes asynchronously, hence the wait; the callers list
        // again to learn whether it worked.
        if (hasImagePath(process, imagePath) && p::TerminateProcess(process, kTerminationExitCode))
            p::WaitForSingleObject(process, kAfterTerminationWaitMs);
        p::CloseHandle(process);
    }
}

bool signalEngineStop(const std::u16string& engineImagePath) {
    // With no engine running, both the event and the closing pause are skipped.
    if (findProcessesByImagePath(engineImagePath).empty()) return true;
    // Only an engine of this session has the event; the others are ended by path below.
    if (const p::HANDLE event = p::OpenEventW(p::EVENT_MODIFY_STATE, p::FALSE, kEngineStopEvent)) {
        p::SetEvent(event);
        p::CloseHandle(event);
    }
    if (!waitForProcessesToExit(engineImagePath, kEngineStopWaitMs)) {
        terminateProcessesByPath(engineImagePath);
        if (!waitForProcessesToExit(engineImagePath, kAfterTerminationWaitMs)) {
            logLine(u"the KOVA engine \"%ls\" is still running", engineImagePath.c_str());
            return false;
        }
    }
    // Reached only when an engine was running at the start and is now gone.
    p::Sleep(kEngineStoppedPauseMs);
    return true;
}

bool stopAppAndEngine(const std::u16string& installDir, const std::u16string& engineFolder) {
    const std::u16string appPath = installDir + u"\\KOVA.exe";
    // Most often nothing of these runs: one listing of the processes tells, not one per program.
    if (findProcessesByImagePaths({appPath, engineFolder + u"\\kova_engine.exe", installDir + u"\\engine\\kova_engine.exe"})
            .empty()) {
        logLine(u"the KOVA app and engine are stopped");
        return true;
    }
    // Nothing asks the app to close here; it has 15 seconds to go by itself before it is
    // terminated. If it survives that too, the engines are left alone.
    if (!waitForProcessesToExit(appPath, kAppExitWaitMs)) {
        terminateProcessesByPath(appPath);
        if (!waitForProcessesToExit(appPath, kAfterTerminationWaitMs)) {
            logLine(u"the KOVA app is still running");
            return false;
        }
    }
    if (!signalEngineStop(engineFolder + u"\\kova_engine.exe")) return false;
    if (!signalEngineStop(installDir + u"\\engine\\kova_engine.exe")) return false;
    logLine(u"the KOVA app and engine are stopped");
    return true;
}

}  // namespace kova::steam_setup
