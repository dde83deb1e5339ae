// protected_write_probe <action> [arguments], the helper's protected file operations in a
// process of its own (development crash points linked in):
//   write <target> <content> <sddl>     atomicWriteProtected ("-" content: empty)
//   move <source> <destination>         moveWithRetry
//   open <path>                         openWithContentionRetry, read access, read sharing, existing
// Prints "ok" or "failed <Win32 error>" and exits 0 or 1; 2 for a usage error. Lines go to the
// user's updater log.
#include <cstdio>
#include <string>
#include <string_view>

#include "kova/platform/text.h"
#include "updater/state/protected_write.h"
#include "updater/log/updater_log.h"

namespace p = kova::platform;
namespace u = kova::updater;

namespace {

int report(bool ok) {
    const p::DWORD error = p::GetLastError();
    if (ok) std::printf("ok\n");
    else std::printf("failed %lu\n", static_cast<unsigned long>(error));
    u::closeLog();
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string_view action = argv[1];
    u::openUserLog();
    if (action == "write" && argc == 5) {
        const std::string content = std::string_view(argv[3]) == "-" ? std::string() : std::string(argv[3]);
        return report(u::atomicWriteProtected(p::widen(argv[2]), content, p::widen(argv[4])));
    }
    if (action == "move" && argc == 4) return report(u::moveWithRetry(p::widen(argv[2]), p::widen(argv[3])));
    if (action == "open" && argc == 3) {
        p::HANDLE file = u::openWithContentionRetry(p::widen(argv[2]), p::GENERIC_READ, p::FILE_SHARE_READ,
                                                    p::OPEN_EXISTING, 0, nullptr);
        const bool ok = file != p::INVALID_HANDLE_VALUE;
        if (ok) p::CloseHandle(file);
        return report(ok);
    }
    u::closeLog();
    return 2;
}
