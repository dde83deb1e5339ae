// outcome_probe <action> [arguments], the helper's whole-file records in a process of its own
// (development crash points linked in):
//   atomic <path> <content>           writeFileAtomic
//   versions <folder> <json text>     writeVersionsJson
// Prints "ok" or "failed" and exits 0 or 1; 2 for a usage error. Lines go to the user's log.
#include <cstdio>
#include <string_view>

#include "kova/platform/text.h"
#include "updater/state/atomic_file.h"
#include "updater/state/installed_versions.h"
#include "updater/log/updater_log.h"

namespace p = kova::platform;
namespace u = kova::updater;

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string_view action = argv[1];
    u::openUserLog();
    int code = 2;
    bool ok = false;
    if (action == "atomic") {
        ok = u::writeFileAtomic(p::widen(argv[2]), argv[3]);
        code = ok ? 0 : 1;
    } else if (action == "versions") {
        ok = u::writeVersionsJson(p::widen(argv[2]), nlohmann::json::parse(argv[3], nullptr, false));
        code = ok ? 0 : 1;
    }
    if (code != 2) std::printf(ok ? "ok\n" : "failed\n");
    u::closeLog();
    return code;
}
