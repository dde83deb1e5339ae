// package_probe <component> <version> <zip> <sha256> <authorised size> <staging folder>
//
// Verifies a staged archive as the apply pipeline does (opened by handle, length, digest) and
// extracts it from the same stream into the staging folder, with the helper's log open.
// Prints "extracted" or "refused"; exit code 0 when extracted, 1 otherwise, 2 on usage errors.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kova/platform/text.h"
#include "updater/package/package_extract.h"
#include "updater/package/staged_package.h"
#include "updater/log/updater_log.h"

namespace u = kova::updater;
namespace p = kova::platform;

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: package_probe <component> <version> <zip> <sha256> <size> <staging folder>\n");
        return 2;
    }
    u::openUserLog();
    const u::PlanComponent component{p::widen(argv[1]), p::widen(argv[2]), p::widen(argv[3]), p::widen(argv[4]),
                                     std::strtoull(argv[5], nullptr, 10)};
    u::StagedArchive staged;
    bool ok = u::verifyStagedPackage(component, staged);
    if (ok) ok = u::extractPackage(staged.stream, component.zip, p::widen(argv[6]));
    std::printf("%s\n", ok ? "extracted" : "refused");
    staged.close();
    u::closeLog();
    return ok ? 0 : 1;
}
