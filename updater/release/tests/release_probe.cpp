// release_probe checks <install folder> (<component> <version> <sha256>)...
// release_probe authorize <component> <version> <sha256> <channel>
//
// Runs the release checks of a plan of those components (or one authorisation attempt) with
// the helper's log open, and prints "authorized" and each component's size, or "refused".
// Exit code 0 when authorised, 1 otherwise, 2 on usage errors.
#include <cstdio>
#include <string>
#include <vector>

#include "kova/platform/text.h"
#include "updater/release/release_authority.h"
#include "updater/release/release_checks.h"
#include "updater/log/updater_log.h"

namespace u = kova::updater;
namespace p = kova::platform;

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    u::openUserLog();
    if (args.size() >= 2 && args[0] == "checks" && (args.size() - 2) % 3 == 0) {
        u::UpdatePlan plan;
        plan.installDir = p::widen(args[1]);
        for (std::size_t i = 2; i < args.size(); i += 3) {
            plan.components.push_back({p::widen(args[i]), p::widen(args[i + 1]), u"C:\\x.zip", p::widen(args[i + 2]), 0});
        }
        const bool ok = u::runReleaseChecks(plan.installDir, plan);
        std::printf("%s", ok ? "authorized" : "refused");
        for (const u::PlanComponent& c : plan.components) std::printf(" %llu", static_cast<unsigned long long>(c.authorizedSize));
        std::printf("\n");
        u::closeLog();
        return ok ? 0 : 1;
    }
    if (args.size() == 5 && args[0] == "authorize") {
        const u::PlanComponent component{p::widen(args[1]), p::widen(args[2]), u"C:\\x.zip", p::widen(args[3]), 0};
        std::uint64_t size = 0;
        const bool ok = u::authorizeRelease(component, p::widen(args[4]), size);
        std::printf("%s %llu\n", ok ? "authorized" : "refused", static_cast<unsigned long long>(size));
        u::closeLog();
        return ok ? 0 : 1;
    }
    std::fprintf(stderr, "usage: release_probe checks <install folder> (<component> <version> <sha256>)...\n");
    return 2;
}
