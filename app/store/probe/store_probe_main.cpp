// store_probe: the store runtime run from the outside, as the application would run it. The
// main thread runs the message loop (the pump's home); commands come from standard input on a
// thread of their own, so every operation runs off the message thread. One JSON line answers
// each command:
//   detect       the context of a fresh detection, no session
//   snapshot     the runtime's context
//   initialise   {"initState": <n>, "init": <word>}
//   shutdown     {"shutdown": true}
//   describe     the store page's account object
//   load         one verified load of the bridge by a module of its own, then its unload
//   pump         {"pumpCallbacks": <n>}
//   wait <ms>    {"waited": <ms>}
//   driverSetup  the answer of the page's "runSteamDriverSetup"
//   driverStatus the driver status the page's "getSteamStatus" carries as "driverSetup"
//   quit         (also at the end of the input) shuts the runtime down and ends with 0
#include <juce_events/juce_events.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "app/store/driver_setup/driver_setup_launcher.h"
#include "app/store/driver_setup/driver_status.h"
#include "app/store/runtime_context_json.h"
#include "app/store/steam_bridge_module.h"
#include "app/store/steamworks_runtime.h"
#include "kova/build_settings.h"
#include "kova/json/json_format.h"
#include "kova/platform/processes/environment.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"

namespace {

using kova::steam::SteamworksRuntime;

juce::var object(std::initializer_list<std::pair<const char*, juce::var>> members) {
    auto* record = new juce::DynamicObject();
    for (const auto& [name, value] : members) record->setProperty(name, value);
    return juce::var(record);
}

juce::var loadOnce() {
    auto module = kova::steam::SteamBridgeModule::make();
    const bool loaded = kova::steam::loadSteamBridge(
        *module, kova::steam::getOwnExecutablePath(), kova::build::makerCompanyName, kova::build::makerOrganisation,
        kova::platform::widen(kova::build::applicationVersion));
    const bool api = module->api() != nullptr;
    const bool unloaded = module->unload() && module->api() == nullptr;
    const char* word = kova::steam::bridgeLoadStatusName(module->status());
    kova::steam::SteamBridgeModule::destroy(std::move(module));
    return object({{"loaderStatus", word}, {"verified", loaded}, {"api", api}, {"unloaded", unloaded}});
}

// The application log, where the application keeps it: "%LOCALAPPDATA%\KOVA\app.log".
std::unique_ptr<juce::FileLogger> openApplicationLog() {
    const std::u16string localAppData = kova::platform::environmentVariable(u"LOCALAPPDATA");
    std::string host;
    if (localAppData.empty() || !kova::platform::mapWindowsPath(localAppData + u"\\KOVA\\app.log", host)) return nullptr;
    return std::make_unique<juce::FileLogger>(juce::File(juce::String::fromUTF8(host.c_str())), "store_probe starting");
}

juce::var driverSetup() {
    juce::var answer;
    kova::steam::startSteamDriverSetup([&answer](juce::var result) { answer = std::move(result); });
    return answer;
}

juce::var driverStatus() {
    const juce::File folder = juce::File::getSpecialLocation(juce::File::currentExecutableFile).getParentDirectory();
    return kova::steam::steamDriverStatusJson(kova::steam::readSteamDriverRegistry(folder));
}

// The answer to one command; void for "quit".
juce::var run(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    SteamworksRuntime& runtime = SteamworksRuntime::instance();
    if (command == "detect") return kova::steam::runtimeContextToJson(SteamworksRuntime::detect());
    if (command == "snapshot") return kova::steam::runtimeContextToJson(runtime.snapshot());
    if (command == "initialise") {
        const std::int32_t state = runtime.initialise();
        return object({{"initState", state}, {"init", kova::steam::steamInitStateName(state)}});
    }
    if (command == "shutdown") {
        runtime.shutdown();
        return object({{"shutdown", true}});
    }
    if (command == "describe") return runtime.describeSteamAccount();
    if (command == "load") return loadOnce();
    if (command == "driverSetup") return driverSetup();
    if (command == "driverStatus") return driverStatus();
    if (command == "pump") return object({{"pumpCallbacks", runtime.pumpCallbacks()}});
    if (command == "wait") {
        int ms = 0;
        words >> ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return object({{"waited", ms}});
    }
    return object({{"error", juce::String("unknown command: ") + juce::String(command)}});
}

}  // namespace

int main() {
    const std::unique_ptr<juce::FileLogger> log = openApplicationLog();
    juce::Logger::setCurrentLogger(log.get());
    juce::MessageManager* manager = juce::MessageManager::getInstance();
    std::thread commands([manager] {
        for (std::string line; std::getline(std::cin, line);) {
            if (line.empty()) continue;
            if (line == "quit") break;
            std::cout << kova::json::toString(run(line)).toStdString() << std::endl;
        }
        SteamworksRuntime::instance().shutdown();
        manager->stopDispatchLoop();
    });
    manager->runDispatchLoop();
    commands.join();
    juce::MessageManager::deleteInstance();
    juce::Logger::setCurrentLogger(nullptr);
    return 0;
}
