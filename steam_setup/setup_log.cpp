/*
 * Sends every message to standard error and, while a log file is open, also appends it there as a
 * UTF-8 line with UTC time and process id. The functions share logHandle: openLog sets it, logLine
 * tests it on each call and closeLog resets it, so messages before openLog or after closeLog reach
 * standard error only. Failures are swallowed here, so logging never changes the course of a run.
 */
#include "steam_setup/setup_log.h"

#include <cstdarg>
#include <string>
#include <vector>

#include "kova/platform/clock.h"
#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "steam_setup/setup_paths.h"

namespace kova::steam_setup {

namespace p = kova::platform;

p::HANDLE logHandle = p::INVALID_HANDLE_VALUE;

namespace {

void writeStandardError(const std::string& text) {
    const p::HANDLE handle = p::GetStdHandle(p::STD_ERROR_HANDLE);
    if (!handle || handle == p::INVALID_HANDLE_VALUE) return;
    std::size_t done = 0;
    // WriteFile may take fewer bytes than offered, so the loop goes on from `done`. A successful
    // write of zero bytes must also end it, or it would spin.
    while (done < text.size()) {
        p::DWORD wrote = 0;
        if (!p::WriteFile(handle, text.data() + done, static_cast<p::DWORD>(text.size() - done), &wrote, nullptr) ||
            wrote == 0)
            return;
        done += wrote;
    }
}

bool isDirectory(const std::u16string& path) {
    const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set and would pass the directory test, so it is ruled
    // out first.
    return attributes != p::INVALID_FILE_ATTRIBUTES && (attributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

void logLine(const char16_t* format, ...) {
    char16_t message[kMessageUnits] = {};
    va_list args;
    va_start(args, format);
    p::formatWideTruncateV(message, kMessageUnits, format, args);
    va_end(args);
    writeStandardError(p::formatWide(u"kova_steam_setup: %ls\n", message));
    if (logHandle == p::INVALID_HANDLE_VALUE) return;

    p::SYSTEMTIME now{};
    p::GetSystemTime(&now);
    // This buffer is 152 units larger than the message's (2200 against 2048). The 20-unit time,
    // the bracketed process id and the line end fit in that, so even a full message keeps its
    // "\r\n".
    char16_t line[kLogLineUnits] = {};
    p::formatWideTruncate(line, kLogLineUnits, u"%04u-%02u-%02uT%02u:%02u:%02uZ [%lu] %ls\r\n",
                          static_cast<unsigned>(now.wYear), static_cast<unsigned>(now.wMonth),
                          static_cast<unsigned>(now.wDay), static_cast<unsigned>(now.wHour),
                          static_cast<unsigned>(now.wMinute), static_cast<unsigned>(now.wSecond),
                          static_cast<p::DWORD>(p::GetCurrentProcessId()), message);
    // With a length of -1 the count includes the terminating null: 0 is a failure and 1 an empty
    // line. The write below leaves that null out with bytes - 1.
    const int bytes = p::WideCharToMultiByte(p::CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1) return;
    std::vector<char> utf8(static_cast<std::size_t>(bytes));
    if (p::WideCharToMultiByte(p::CP_UTF8, 0, line, -1, utf8.data(), bytes, nullptr, nullptr) != bytes) return;
    p::DWORD wrote = 0;
    // A log that cannot be written does not stop the run.
    p::WriteFile(logHandle, utf8.data(), static_cast<p::DWORD>(bytes - 1), &wrote, nullptr);
}

void openLog(const std::u16string& folder) {
    if (logHandle != p::INVALID_HANDLE_VALUE) return;
    const std::u16string logs = folder + u"\\logs";
    // A new folder inherits the staging root's protection.
    if (!isDirectory(logs) && !p::CreateDirectoryW(logs.c_str(), nullptr)) return;
    // Must follow the creation, because the walk ends at the first prefix that does not exist. A
    // link anywhere on the way would send the log elsewhere, so the log then stays closed.
    if (pathHasReparsePoint(logs)) return;
    const std::u16string file = logs + u"\\kova_steam_setup.log";
    // Append access alone puts each write at the end of the file, which keeps the lines of earlier
    // runs.
    logHandle = p::CreateFileW(file.c_str(), p::FILE_APPEND_DATA, p::FILE_SHARE_READ, nullptr, p::OPEN_ALWAYS,
                               p::FILE_ATTRIBUTE_NORMAL | p::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

void closeLog() {
    if (logHandle == p::INVALID_HANDLE_VALUE) return;
    p::CloseHandle(logHandle);
    logHandle = p::INVALID_HANDLE_VALUE;
}

}  // namespace kova::steam_setup
