// bin/sim/cable_driver: the stand-in cable driver as its own process.
//   cable_driver [--no-control] [--no-ks] [--version <v>] [--build <d>] [--instance <device instance id>]
//                [--exec "<command>"]...
// Runs the --exec commands in order, prints "ready", then serves until a "quit" command
// or SIGTERM / SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kova/platform/text.h"
#include "sim/cable_driver/lib/cable_driver.h"
#include "sim/tool_help.h"

namespace {

// The only state the handler touches: it sets this flag and the main loop polls it, so no cleanup
// runs inside a signal handler.
volatile std::sig_atomic_t stopSignal = 0;

void onSignal(int signal) { stopSignal = signal; }

}  // namespace

int main(int argc, char** argv) {
    if (kova::sim::answerHelp(argc, argv,
                              "usage: cable_driver [--no-control] [--no-ks] [--version v] [--build d] [--instance id] [--exec \"cmd\"]...\n"
                              "  The stand-in kernel cable driver of the world KOVA_SIM_ROOT names: publishes the ten cables'\n"
                              "  endpoints and its control device, prints \"ready\", and runs until it is ended (SIGTERM).\n")) {
        return 0;
    }
    kova::sim::DriverOptions options;
    std::vector<std::string> commands;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--no-control") {
            options.publishControl = false;
        } else if (arg == "--no-ks") {
            options.publishKs = false;
        } else if (arg == "--version" && i + 1 < argc) {
            // Base 0 lets the prefix choose: "0x10" is 16 and "10" is ten. ++i consumes the value,
            // so it is not read as an option next.
            options.version = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        } else if (arg == "--build" && i + 1 < argc) {
            options.loadedBuild = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        } else if (arg == "--instance" && i + 1 < argc) {
            options.instanceId = kova::platform::widen(argv[++i]);
        } else if (arg == "--exec" && i + 1 < argc) {
            commands.emplace_back(argv[++i]);
        } else {
            // An option whose value is missing also ends up here, because its branch asks for i +
            // 1 < argc.
            std::fprintf(stderr, "usage: cable_driver [--no-control] [--no-ks] [--version v] [--build d] [--instance id] "
                                 "[--exec \"cmd\"]...\n");
            return 2;
        }
    }
    // Installed before start, so a signal during start or a command is remembered: the loop below
    // then ends at its first check.
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    // A write to a peer that is gone then fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    kova::sim::CableDriver driver;
    std::string error;
    if (!driver.start(options, &error)) {
        std::fprintf(stderr, "cable_driver: %s\n", error.c_str());
        return 1;
    }
    for (const std::string& command : commands) {
        const std::string reply = driver.command(command);
        // rfind at position 0 tests the prefix only. The first reply that does not begin with "ok"
        // ends the program with 1, so "ready" means that every command was accepted.
        if (reply.rfind("ok", 0) != 0) {
            std::fprintf(stderr, "cable_driver: %s: %s\n", command.c_str(), reply.c_str());
            return 1;
        }
    }
    std::printf("ready\n");
    // stdout is buffered when it goes to a pipe, so without the flush a process waiting for
    // "ready" would not see it while the loop runs.
    std::fflush(stdout);
    while (!stopSignal && !driver.quitRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Says why it stopped: a test whose driver went away reads it in the driver's output.
    if (stopSignal) {
        std::printf("stopping on signal %d\n", static_cast<int>(stopSignal));
    } else {
        std::printf("stopping on quit\n");
    }
    std::fflush(stdout);
    driver.stop();
    return 0;
}
