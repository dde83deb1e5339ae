/*
 * Reads a package's DriverVer date and version through SetupAPI, which parses the INF. The path is
 * first opened as a checked, size-limited File, and only then handed to the parser. Results are
 * collected in locals and reach the caller only when both fields were read and are valid, so a
 * half-read identity never gets out.
 */
#include "updater/driver/driver_identity.h"

#include "kova/platform/base.h"
#include "kova/platform/setupapi/inf_file.h"
#include "updater/state/journal_values.h"
#include "updater/privileged_input/privileged_input.h"
#include "updater/log/updater_log.h"

namespace kova::updater {

namespace p = kova::platform;
namespace pi = kova::privileged_input;

namespace {

// Field sizes with their terminator: 2..31 for the date, 2..127 for the version.
bool readField(const p::INFCONTEXT& context, p::DWORD index, p::DWORD largest, std::u16string& out) {
    p::DWORD size = 0;
    if (!p::SetupGetStringFieldW(&context, index, nullptr, 0, &size) || size < 2 || size > largest) return false;
    std::u16string text(size, u'\0');
    if (!p::SetupGetStringFieldW(&context, index, text.data(), size, nullptr)) return false;
    text.resize(size - 1);
    out = std::move(text);
    return true;
}

}  // namespace

bool readInfDriverVer(std::u16string_view infPath, std::u16string& date, std::u16string& version) {
    date.clear();
    version.clear();
    const std::u16string path(infPath);
    // `file` lives until the function returns, so its handle is still held while SetupAPI opens
    // the same path by name.
    const pi::File file = pi::File::openAbsolute(path, kInfReadLimit, pi::kReadAccess, pi::loadNativeApi());
    if (file.empty()) return false;
    p::UINT errorLine = 0;
    p::HINF inf = p::SetupOpenInfFileW(file.path().c_str(), nullptr, p::INF_STYLE_WIN4 | p::INF_STYLE_CACHE_DISABLE,
                                       &errorLine);
    if (inf == p::INVALID_HANDLE_VALUE) {
        logLine(u"cannot open driver INF for DriverVer: \"%s\" (line %u, error 0x%08lX)", path.c_str(), errorLine,
                static_cast<unsigned long>(p::GetLastError()));
        return false;
    }
    p::INFCONTEXT context{};
    std::u16string readDate, readVersion;
    const bool read = p::SetupFindFirstLineW(inf, u"Version", u"DriverVer", &context) &&
                      readField(context, 1, 31, readDate) && readField(context, 2, 127, readVersion);
    // Closed before the values are judged, so the accepting and the refusing path both release the
    // INF handle.
    p::SetupCloseInfFile(inf);
    if (read && isDriverVerDate(readDate) && isDottedVersion(readVersion)) {
        date = std::move(readDate);
        version = std::move(readVersion);
        return true;
    }
    logLine(u"driver INF has no valid DriverVer date/version: \"%s\"", path.c_str());
    return false;
}

}  // namespace kova::updater
