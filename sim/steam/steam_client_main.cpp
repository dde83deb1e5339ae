// steam_client: the stand-in store client's process. While it runs the world has a running
// store client ("steam/client.pid" names it); it ends when its standard input closes or on
// SIGTERM, and then the client is gone. Options: --app-id <n> and --steam-id <n> seed
// "steam/client.json" when it does not exist yet.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim/steam/steam_client_state.h"
#include "sim/tool_help.h"

namespace {

volatile sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

}  // namespace

int main(int argc, char** argv) {
    if (kova::sim::answerHelp(argc, argv,
                              "usage: steam_client [--app-id <n>] [--steam-id <n>]\n"
                              "  The stand-in store client's process: while it runs the world has a running store client\n"
                              "  (steam/client.pid). Ends when its standard input closes or on SIGTERM.\n")) {
        return 0;
    }
    std::string appId = "0", steamId = "0";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--app-id") == 0) appId = argv[i + 1];
        if (std::strcmp(argv[i], "--steam-id") == 0) steamId = argv[i + 1];
    }
    const std::string folder = kova::sim::steam::steamFolder();
    std::filesystem::create_directories(folder + "/cloud");
    if (!std::filesystem::exists(folder + "/client.json"))
        std::ofstream(folder + "/client.json") << "{\"appId\":" << std::stoul(appId) << ",\"steamId\":" << std::stoull(steamId)
                                               << "}\n";
    const std::string pidFile = folder + "/client.pid";
    {
        std::ofstream(pidFile + ".tmp") << ::getpid() << "\n";
        std::filesystem::rename(pidFile + ".tmp", pidFile);
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    kova::sim::steam::appendClientLog("client started");
    std::printf("steam_client running\n");
    std::fflush(stdout);
    char buffer[256];
    while (stopping == 0) {
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    std::filesystem::remove(pidFile);
    kova::sim::steam::appendClientLog("client stopped");
    return 0;
}
