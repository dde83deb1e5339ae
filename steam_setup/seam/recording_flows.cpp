// Recording stand-ins for the install and uninstall flows, which are not linked in yet. Each
// appends one line "<flow>|<argument>|..." to C:\Windows\Temp\kova-steam-setup-seam-calls.txt,
// so that a test sees which flow the command line reached with which words, and fails with
// internal_error.
#include <string>

#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"
#include "steam_setup/exit_codes.h"
#include "steam_setup/setup_main.h"

namespace kova::steam_setup {

namespace {

namespace p = kova::platform;

void record(std::initializer_list<std::u16string> fields) {
    std::string line;
    for (const std::u16string& field : fields) {
        if (!line.empty()) line += '|';
        line += p::narrow(field);
    }
    line += '\n';
    const p::HANDLE file = p::CreateFileW(u"C:\\Windows\\Temp\\kova-steam-setup-seam-calls.txt", p::GENERIC_WRITE, 0,
                                          nullptr, p::OPEN_ALWAYS, p::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == p::INVALID_HANDLE_VALUE) return;
    p::LARGE_INTEGER zero{};
    p::DWORD wrote = 0;
    if (p::SetFilePointerEx(file, zero, nullptr, p::FILE_END))
        p::WriteFile(file, line.data(), static_cast<p::DWORD>(line.size()), &wrote, nullptr);
    p::CloseHandle(file);
}

}  // namespace

std::int32_t installSteamDriver(const std::u16string& installDir, const std::u16string& driverBuild) {
    record({u"install", installDir, driverBuild});
    return recordExitCode(kExitInternalError);
}

std::int32_t uninstallSteamDriver() {
    record({u"uninstall"});
    return recordExitCode(kExitInternalError);
}

}  // namespace kova::steam_setup
