// swap_probe <action> [arguments], the component swaps in a process of their own (development
// crash points linked in), with a fresh journal of the given version and transaction identity:
//   app <install> <version> <transaction id>              swapAppComponent
//   dir <install> <component> <version> <transaction id>  swapWholeDirectory
// Prints "ok" or "failed", then one line per journaled swap: "<component> <hadOld>" and
// " <name> <hadOld>" per entry; exits 0 or 1, 2 for a usage error. Lines go to the user's log.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kova/platform/text.h"
#include "updater/recovery/file_swaps.h"
#include "updater/log/updater_log.h"

namespace p = kova::platform;
namespace u = kova::updater;

namespace {

u::TransactionJournal journal(const char* version, const char* transactionId) {
    u::TransactionJournal j;
    j.version = std::atoi(version);
    j.transactionId = p::widen(transactionId);
    return j;
}

int report(bool ok, const u::TransactionJournal& j) {
    std::printf("%s\n", ok ? "ok" : "failed");
    for (const u::SwapRecord& swap : j.swaps) {
        std::printf("%s %d\n", p::narrow(swap.component).c_str(), swap.hadOld ? 1 : 0);
        for (const u::SwapEntry& entry : swap.entries) std::printf(" %s %d\n", p::narrow(entry.name).c_str(), entry.hadOld ? 1 : 0);
    }
    u::closeLog();
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string_view action = argv[1];
    u::openUserLog();
    if (action == "app" && argc == 5) {
        u::TransactionJournal j = journal(argv[3], argv[4]);
        const bool ok = u::swapAppComponent(p::widen(argv[2]), j);
        return report(ok, j);
    }
    if (action == "dir" && argc == 6) {
        u::TransactionJournal j = journal(argv[4], argv[5]);
        const bool ok = u::swapWholeDirectory(p::widen(argv[2]), j, p::widen(argv[3]));
        return report(ok, j);
    }
    u::closeLog();
    return 2;
}
