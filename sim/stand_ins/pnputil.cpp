// pnputil: the system's driver-store tool as the store setup runs it, installed in a world as
// C:\Windows\System32\pnputil.exe.
//   /add-driver "<inf>"   publishes the INF in the world's driver store and prints its
//                         published name; exit 0, or 1 when the store refused it
// The world's "policy/pnputil" may hold "exit <code>" (that code after the work) and "hang"
// (never ends). Every call is appended to "pnputil/calls.log" with its command line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "kova/platform/processes/command_line.h"
#include "kova/platform/setupapi/driver_store.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"

namespace {

namespace p = kova::platform;

std::string policy() {
    std::ifstream in(p::worldPath("policy/pnputil"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (p::ensureWorldDir("pnputil"))
        std::ofstream(p::worldPath("pnputil/calls.log"), std::ios::app) << p::narrow(p::GetCommandLineW()) << "\n";
    const std::string rules = policy();
    if (rules.find("hang") != std::string::npos) {
        for (;;) ::pause();
    }
    if (argc != 3 || std::string(argv[1]) != "/add-driver") {
        std::printf("Invalid command line.\n");
        return 87;
    }
    char16_t destination[260] = {};
    char16_t* component = nullptr;
    const std::u16string inf = p::widen(argv[2]);
    int code = 0;
    if (p::SetupCopyOEMInfW(inf.c_str(), nullptr, p::SPOST_PATH, 0, destination, 260, nullptr, &component) && component) {
        std::printf("Driver package added successfully.\nPublished Name: %s\n", p::narrow(component).c_str());
    } else {
        std::printf("Failed to add driver package: error %lu\n", static_cast<unsigned long>(p::GetLastError()));
        code = 1;
    }
    std::fflush(stdout);
    const std::size_t exit = rules.find("exit ");
    if (exit != std::string::npos) code = std::atoi(rules.c_str() + exit + 5);
    return code;
}
