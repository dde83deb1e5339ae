// user_setup_stub: stands in for the store's user-level setup helper (a program outside the
// system). Each run appends one line to "$KOVA_SIM_ROOT/user_setup/runs.log":
//   args=<arguments after the program, separated by U+001F>\tcwd=<host folder>\televated=<0|1>\tshow=<n>
// then, while "user_setup/hold" exists, waits; then exits with the 32-bit code in
// "user_setup/exit-code" (decimal; 0 without the file).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "kova/platform/processes/process.h"
#include "kova/platform/world.h"

namespace {

bool tokenIsElevated() {
    const char* record = std::getenv("KOVA_SIM_TOKEN");
    std::stringstream items(record != nullptr ? record : "");
    for (std::string item; std::getline(items, item, ',');)
        if (item == "elevated" || item == "system") return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string folder = kova::platform::simRoot() + "/user_setup";
    std::string args;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) args += '\x1f';
        args += argv[i];
    }
    char cwd[4096] = {};
    if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    const char* show = std::getenv("KOVA_SIM_SHOW");
    {
        std::ofstream log(folder + "/runs.log", std::ios::app);
        log << "args=" << args << "\tcwd=" << cwd << "\televated=" << (tokenIsElevated() ? 1 : 0)
            << "\tshow=" << (show != nullptr ? show : "") << "\n";
    }
    while (::access((folder + "/hold").c_str(), F_OK) == 0) ::usleep(10000);
    unsigned long code = 0;
    std::ifstream codeFile(folder + "/exit-code");
    if (codeFile) codeFile >> code;
    kova::platform::ExitProcess(static_cast<kova::platform::UINT>(code));
}
