// store_checks_probe: the store setup's checks and the engine switch, one per process, as the
// install flow will run them, so that a test or a person can run them over a world and end
// one at a crash point (KOVA_TEST_CRASH_AT) as a power cut would. The setup's lines go to
// standard error; the outcome is the exit code (0 yes, 1 no, or the package check's result).
//   gate release|microsoft|whcp <path>
//   package <folder> <driver build>
//   place <depot engine folder> <staging folder>
//   switch <product folder> <staging folder>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kova/platform/text.h"
#include "steam_setup/engine_placement/engine_placement.h"
#include "steam_setup/gate/signature_gate.h"
#include "steam_setup/package/package_check.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: store_checks_probe gate release|microsoft|whcp <path> | package <folder> <build> |"
                 " place <depot> <staging> | switch <product> <staging>\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    namespace p = kova::platform;
    namespace s = kova::steam_setup;
    if (argc != 4) return usage();
    const std::string_view command = argv[1];
    const std::u16string first = p::widen(argv[2]);
    const std::u16string second = p::widen(argv[3]);
    if (command == "gate") {
        const std::string_view kind = argv[2];
        bool accepted = false;
        if (kind == "release") accepted = s::verifyReleaseSigner(second);
        else if (kind == "microsoft") accepted = s::verifyMicrosoftSigner(second);
        else if (kind == "whcp") accepted = s::verifyWhcpSigner(second);
        else return usage();
        return accepted ? 0 : 1;
    }
    if (command == "package") return s::verifyDepotDriverPackage(first, static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)));
    if (command == "place") {
        std::u16string version;
        const bool placed = s::placeEngine(kova::privileged_input::Directory::openAbsolute(first, kova::privileged_input::loadNativeApi()),
                                           second, version);
        std::printf("version \"%s\"\n", p::narrow(version).c_str());
        return placed ? 0 : 1;
    }
    if (command == "switch") return s::switchEngineFolder(first, second) ? 0 : 1;
    return usage();
}
