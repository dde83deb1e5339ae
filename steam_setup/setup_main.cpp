/*
 * Turns the command line into one call of a flow and passes that flow's code back as the process
 * result. COM is set up before the flow and released after it, and the log is closed once the flow
 * has returned. Any other command line gets the usage text and kExitInvalidArguments.
 */
#include "steam_setup/setup_main.h"

#include <string>

#include "kova/platform/com.h"
#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"
#include "steam_setup/elevation.h"
#include "steam_setup/exit_codes.h"
#include "steam_setup/setup_log.h"
#include "updater/trust/install_paths.h"

namespace kova::steam_setup {

namespace p = kova::platform;

namespace {

constexpr char kUsage[] =
    "Usage:\n"
    "  kova_steam_setup.exe install <INSTALLDIR> <driverBuild>\n"
    "  kova_steam_setup.exe uninstall\n";

void writeUsage() {
    const p::HANDLE handle = p::GetStdHandle(p::STD_ERROR_HANDLE);
    if (!handle || handle == p::INVALID_HANDLE_VALUE) return;
    p::DWORD wrote = 0;
    // sizeof counts the literal's terminating null, which must not be written.
    p::WriteFile(handle, kUsage, sizeof kUsage - 1, &wrote, nullptr);
}

bool isWord(const char16_t* argument, std::u16string_view word) {
    return argument != nullptr && updater::equalsIgnoringCase(argument, word);
}

}  // namespace

int main(int argc, const char16_t* const* argv) {
    const p::HRESULT com = p::CoInitializeEx(nullptr, p::COINIT_APARTMENTTHREADED);
    std::int32_t code = 0;
    // argc includes the program name, so "install" needs exactly two more words; a missing or
    // extra one leads to the usage text.
    if (argc == 4 && isWord(argv[1], u"install")) {
        code = installSteamDriver(argv[2], argv[3]);
    } else if (argc == 2 && isWord(argv[1], u"uninstall")) {
        code = uninstallSteamDriver();
    } else {
        writeUsage();
        // Without elevation the registry could not take the word anyway.
        if (isElevated()) recordExitCode(kExitInvalidArguments);
        code = kExitInvalidArguments;
    }
    closeLog();
    // S_FALSE means COM was already initialised on this thread, and it needs its own
    // CoUninitialize too. After a failure there is nothing to balance.
    if (com == p::S_OK || com == p::S_FALSE) p::CoUninitialize();
    return code;
}

}  // namespace kova::steam_setup
