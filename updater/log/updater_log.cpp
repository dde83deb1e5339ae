/*
 * Formats each message once and writes it to whichever of two append streams is open, the user's
 * and the installation's. Both live in file-level pointers that start null; an opener fills its
 * pointer only while it is null, so the first success wins and a failed attempt can be repeated.
 * Messages logged before a stream opens do not reach that file. Closing sets both pointers back to
 * null, after which logging does nothing until a stream is opened again.
 */
#include "updater/log/updater_log.h"

#include <cstdarg>
#include <cstdio>

#include "kova/platform/clock.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/shell/shell.h"
#include "kova/platform/text.h"
#include "updater/trust/install_paths.h"
#include "updater/trust/install_trust.h"
#include "updater/privileged_input/privileged_input.h"

namespace kova::updater {
namespace {

namespace p = kova::platform;

std::FILE* gUserLog = nullptr;
std::FILE* gInstallLog = nullptr;

// Gives null when the file can't be opened; the openers store that as it is and logLine skips it.
// Append mode keeps earlier lines, and the no-deny share mode lets other processes hold the same
// file open.
std::FILE* openLogFileIn(const std::u16string& folder) {
    // Only the last component is created; "already exists" is the usual answer.
    p::CreateDirectoryW(folder.c_str(), nullptr);
    const std::u16string file = folder + u"\\updater.log";
    return p::crtOpenSharedStream(file.c_str(), u"a, ccs=UTF-8", p::_SH_DENYNO);
}

}  // namespace

std::u16string localAppDataDir() {
    char16_t buffer[p::MAX_PATH] = {};
    if (p::SHGetFolderPathW(nullptr, p::CSIDL_LOCAL_APPDATA, nullptr, p::SHGFP_TYPE_CURRENT, buffer) != p::S_OK) return {};
    return buffer;
}

void openUserLog() {
    if (gUserLog != nullptr) return;
    const std::u16string base = localAppDataDir();
    if (base.empty()) return;
    gUserLog = openLogFileIn(base + u"\\KOVA");
}

void openInstallLog(std::u16string_view installDir) {
    if (gInstallLog != nullptr || installDir.empty()) return;
    const auto folder = privileged_input::Directory::openAbsolute(installDir, privileged_input::loadNativeApi());
    if (folder.empty() || folder.handle() == nullptr || folder.handle() == p::INVALID_HANDLE_VALUE) return;
    if (!isTrustedInstallDir(installDir)) return;
    const std::u16string opened = folder.path();
    if (opened.empty()) return;
    gInstallLog = openLogFileIn(opened + u"\\logs");
}

void openInstallLogOfRefusedTree(std::u16string_view installDir) {
    if (gInstallLog != nullptr || installDir.empty()) return;
    const std::u16string folder = trimTrailingSeparators(installDir);
    if (!isInstallLocation(folder)) return;
    // Only through real folders to a file that is no link: the tree holds a link elsewhere.
    const std::u16string logs = folder + u"\\logs";
    std::u16string canonical;
    // A link on the way makes the resolved path differ from the one asked for. This test comes
    // before the folder is created, so that nothing is created through a link; logs gets the same
    // test afterwards because it may already exist as one.
    if (!privileged_input::canonicalDirectoryPath(folder, canonical) || !equalsIgnoringCase(canonical, folder)) return;
    p::CreateDirectoryW(logs.c_str(), nullptr);  // "already exists" is the usual answer
    if (!privileged_input::canonicalDirectoryPath(logs, canonical) || !equalsIgnoringCase(canonical, logs)) return;
    const std::u16string file = logs + u"\\updater.log";
    // These are the attributes of a link itself, not of its target. A missing file passes, since
    // the append open creates it.
    const p::DWORD attributes = p::GetFileAttributesW(file.c_str());
    if (attributes != p::INVALID_FILE_ATTRIBUTES &&
        (attributes & (p::FILE_ATTRIBUTE_REPARSE_POINT | p::FILE_ATTRIBUTE_DIRECTORY)) != 0)
        return;
    gInstallLog = openLogFileIn(logs);
}

void logLine(const char16_t* format, ...) {
    if (gUserLog == nullptr && gInstallLog == nullptr) return;
    p::SYSTEMTIME now{};
    p::GetLocalTime(&now);
    char16_t line[kLogLineUnits];
    line[0] = 0;
    const int prefix = p::formatWideTruncate(line, kLogLineUnits, u"[%04u-%02u-%02u %02u:%02u:%02u.%03u] ",
                                             unsigned{now.wYear}, unsigned{now.wMonth}, unsigned{now.wDay},
                                             unsigned{now.wHour}, unsigned{now.wMinute}, unsigned{now.wSecond},
                                             unsigned{now.wMilliseconds});
    // The message goes right after the time stamp, into what is left of the buffer: the usual
    // 26-unit prefix leaves 4070 units. Without a prefix the arguments are not read.
    if (prefix > 0) {
        va_list args;
        va_start(args, format);
        p::formatWideTruncateV(line + prefix, kLogLineUnits - static_cast<std::size_t>(prefix), format, args);
        va_end(args);
    }
    for (std::FILE* stream : {gUserLog, gInstallLog}) {
        if (stream == nullptr) continue;
        p::crtPutWide(line, stream);
        p::crtPutWide(u"\n", stream);
        std::fflush(stream);
    }
}

void closeLog() {
    for (std::FILE** stream : {&gUserLog, &gInstallLog}) {
        if (*stream != nullptr) std::fclose(*stream);
        *stream = nullptr;
    }
}

}  // namespace kova::updater
