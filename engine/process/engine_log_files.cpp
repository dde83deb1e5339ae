// The engine's log files in %LOCALAPPDATA%\KOVA and how a process claims them.
#include <clocale>
#include <cstdio>

#include "engine/process/engine_log.h"
#include "kova/platform/clock.h"
#include "kova/platform/processes/environment.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/session.h"
#include "kova/platform/text.h"

namespace kova {

namespace p = kova::platform;

namespace {

using DWORD = p::DWORD;

constexpr std::size_t kLogPathBuffer = 260;
constexpr int kClaimAttempts = 5;
constexpr DWORD kClaimRetryMs = 400;

void useUtf8Output() { std::setlocale(LC_CTYPE, "C.UTF-8"); }

// Formats a log file name into the 260-character buffer the engine uses; a name that
// does not fit is refused rather than cut into another file's name.
bool formatLogPath(std::u16string& out, const std::u16string& directory, const char* suffixFormat, DWORD pid) {
    std::string suffix = p::formatNarrow(suffixFormat, pid);
    out = directory + p::widen(suffix);
    // Strictly less, because the terminating zero needs one of the 260 places.
    return out.size() < kLogPathBuffer;
}

bool reopenStdout(const std::u16string& path) { return p::crtReopenStream(path.c_str(), "w", stdout); }

// "engine.<pid>.log" with a non-zero 32-bit decimal pid; false for anything else.
bool parseProcessLogName(const char16_t* name, DWORD& pid) {
    std::u16string n(name);
    // Prefix and suffix take 11 characters, so engine.log is too short, while engine.1234.log
    // leaves 1234. In engine.1234.fallback.log the dot after the number fails the digit test, so
    // removeStaleEngineLogs leaves fallback logs in place.
    if (n.size() <= 11) return false;
    if (n.compare(0, 7, u"engine.") != 0 || n.compare(n.size() - 4, 4, u".log") != 0) return false;
    std::u16string digits = n.substr(7, n.size() - 11);
    if (digits.empty()) return false;
    std::uint64_t value = 0;
    for (char16_t c : digits) {
        if (c < u'0' || c > u'9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - u'0');
        // Tested after each digit, so the 64-bit value cannot overflow however long the name is.
        if (value > 0xFFFFFFFFull) return false;
    }
    if (value == 0) return false;
    pid = static_cast<DWORD>(value);
    return true;
}

}  // namespace

std::u16string engineLogDirectory() {
    bool found = false;
    std::u16string base = p::environmentVariable(u"LOCALAPPDATA", &found);
    if (!found || base.empty()) return {};
    std::u16string directory = base + u"\\KOVA";
    p::CreateDirectoryW(directory.c_str(), nullptr);  // an existing folder is fine
    return directory;
}

bool processMayBeAlive(unsigned long processId) {
    if (processId == 0) return true;
    p::HANDLE process = p::OpenProcess(p::PROCESS_QUERY_LIMITED_INFORMATION, p::FALSE, static_cast<DWORD>(processId));
    // Windows reports an id that belongs to no process as an invalid parameter. Other failures,
    // such as denied access, leave the question open, and doubt counts as alive because
    // removeStaleEngineLogs deletes the log on false.
    if (!process) return p::GetLastError() != p::ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    p::BOOL ok = p::GetExitCodeProcess(process, &code);
    p::CloseHandle(process);
    if (!ok) return true;
    // A process that ended with exit code 259, the value of STILL_ACTIVE, also reads as alive, and
    // its log is kept.
    return code == p::STILL_ACTIVE;
}

unsigned removeStaleEngineLogs(const std::u16string& directory) {
    if (directory.empty()) return 0;
    std::u16string pattern = directory + u"\\engine.*.log";
    p::WIN32_FIND_DATAW data{};
    p::HANDLE find = p::FindFirstFileW(pattern.c_str(), &data);
    if (find == p::INVALID_HANDLE_VALUE) return 0;
    unsigned removed = 0;
    do {
        // In a do-while loop, continue jumps to the condition, so a skipped entry still moves the
        // search on to the next file.
        if (data.dwFileAttributes & p::FILE_ATTRIBUTE_DIRECTORY) continue;
        DWORD pid = 0;
        if (!parseProcessLogName(data.cFileName, pid)) continue;
        if (processMayBeAlive(pid)) continue;
        std::u16string path = directory + u"\\" + data.cFileName;
        if (p::DeleteFileW(path.c_str())) ++removed;
    } while (p::FindNextFileW(find, &data));
    p::FindClose(find);
    return removed;
}

void setLogBuffering() {
    // Static, because the streams go on using these buffers until the process exits. setvbuf has
    // to come before other operations on a newly opened stream, so the callers reopen stdout first
    // and log afterwards.
    static char outBuffer[4096];
    static char errBuffer[1024];
    std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);
    std::setvbuf(stderr, errBuffer, _IOFBF, sizeof errBuffer);
}

bool redirectLogToProcessFile() {
    useUtf8Output();
    std::u16string directory = engineLogDirectory();
    if (directory.empty()) return false;
    removeStaleEngineLogs(directory);
    std::u16string path;
    // A log left by an earlier process with the same id survives the clean-up above, where this
    // process counts as its living owner, and is truncated when reopened with "w".
    if (!formatLogPath(path, directory, "\\engine.%lu.log", p::GetCurrentProcessId())) return false;
    if (!reopenStdout(path)) return false;
    setLogBuffering();
    return true;
}

// Moves the previous engine.log to engine.log.old and opens a new one, in up to five attempts 400
// ms apart, so at most 1.6 seconds of sleeping. If that fails, the run logs to a fallback file
// named after the process id. The result tells whether engine.log itself was claimed: false covers
// the fallback as well as having no log file at all.
bool claimEngineLog() {
    useUtf8Output();
    std::u16string directory = engineLogDirectory();
    if (directory.empty()) return false;
    unsigned stale = removeStaleEngineLogs(directory);

    const std::u16string logPath = directory + u"\\engine.log";
    const std::u16string oldPath = directory + u"\\engine.log.old";
    bool claimed = false;
    bool lastFailedOnSharing = false;
    for (int attempt = 0; attempt < kClaimAttempts && !claimed; ++attempt) {
        if (attempt > 0) p::Sleep(kClaimRetryMs);
        // Reset on each attempt, so the message below gives the reason for the last failure and
        // not an earlier one.
        lastFailedOnSharing = false;
        if (!p::MoveFileExW(logPath.c_str(), oldPath.c_str(), p::MOVEFILE_REPLACE_EXISTING)) {
            DWORD error = p::GetLastError();
            if (error == p::ERROR_SHARING_VIOLATION) {
                lastFailedOnSharing = true;
                continue;  // still open in another process
            }
            // Reopening with "w" would truncate a log that could not be moved aside:
            // only go on when there is no previous log to lose.
            if (error != p::ERROR_FILE_NOT_FOUND && error != p::ERROR_PATH_NOT_FOUND) continue;
        }
        claimed = reopenStdout(logPath);
    }

    bool usingFallback = false;
    if (!claimed) {
        std::u16string fallback;
        if (!formatLogPath(fallback, directory, "\\engine.%lu.fallback.log", p::GetCurrentProcessId()) ||
            !reopenStdout(fallback)) {
            p::OutputDebugStringW(u"[KOVA] engine could not open ANY log file; running without diagnostics\n");
            return false;
        }
        usingFallback = true;
    }
    // Comes after the last reopen and before the first logWide, as the new stream must not have
    // been written to yet.
    setLogBuffering();
    if (usingFallback) {
        logWide(u"[log] engine.log could not be claimed (%ls); this run logs to engine.%lu.fallback.log and the "
                u"previous run's log is left intact\n",
                lastFailedOnSharing ? u"still open in another process" : u"open failed", p::GetCurrentProcessId());
    }
    // Reported this late because a line logged before the reopen would not reach the new file.
    if (stale != 0) logWide(u"[log] removed %u stale engine.<pid>.log file(s) left by earlier duplicates\n", stale);
    return claimed;
}

}  // namespace kova
