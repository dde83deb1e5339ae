// relaunch_probe app <application> <installation> | guard <installation> | candidates |
//                desktop <application> <installation>
// The update helper's relaunch in a process of its own, with the token and session the test
// gives it: "app" relaunches, "guard" leaves an armed PreflightRelaunchGuard's scope,
// "candidates" prints the ordered shell candidates ("<pid> <session> <rank>" lines),
// "desktop" asks the desktop shell alone and prints its result ("0x%08lx").
// Exit 0 on success, 1 on failure, 2 on a usage error.
#include <cstdint>
#include <cstdio>
#include <string>

#include "kova/platform/text.h"
#include "updater/process/relaunch.h"
#include "updater/log/updater_log.h"

namespace u = kova::updater;

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string command = argv[1];
    u::openUserLog();
    int result = 2;
    if (command == "app" && argc == 4) {
        result = u::relaunchApp(kova::platform::widen(argv[2]), kova::platform::widen(argv[3])) ? 0 : 1;
    } else if (command == "guard" && argc == 3) {
        u::PreflightRelaunchGuard guard{kova::platform::widen(argv[2]), true};
        result = 0;
    } else if (command == "desktop" && argc == 4) {
        const auto hr = u::shellExecuteFromDesktop(kova::platform::widen(argv[2]), kova::platform::widen(argv[3]));
        std::printf("0x%08lx\n", static_cast<unsigned long>(static_cast<std::uint32_t>(hr)));
        result = kova::platform::SUCCEEDED(hr) ? 0 : 1;
    } else if (command == "candidates") {
        for (const u::ShellCandidate& c : u::collectShellCandidates()) {
            std::printf("%lu %lu %d\n", static_cast<unsigned long>(c.processId), static_cast<unsigned long>(c.sessionId),
                        c.rank);
        }
        result = 0;
    }
    u::closeLog();
    return result;
}
