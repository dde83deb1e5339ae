// steam_tool: scripts the stand-in store client of the world.
//   steam_tool set <key> <json value>...   merges knobs into "steam/client.json"
//                                          (keys as steam_client_state.h lists them)
//   steam_tool unset <key>...
//   steam_tool cloud <steamId> <file> <host file>   places a cloud file
//   steam_tool log                         prints the client's call log
//   steam_tool redist                      installs the common redistributable the store
//                                          installs before a game's own install script: the
//                                          Visual C++ 2015-2022 x64 runtime ("Installed" 1)
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "kova/platform/registry/registry.h"
#include "sim/steam/steam_client_state.h"

namespace {

// On standard output, and exit 0, when asked for with --help.
int usage(std::FILE* to = stderr) {
    std::fprintf(to, "usage: steam_tool set <key> <json>... | unset <key>... | cloud <steamId> <file> <host file> | log | redist\n");
    return to == stdout ? 0 : 2;
}

nlohmann::json readState(const std::string& path) {
    std::ifstream in(path);
    if (!in) return nlohmann::json::object();
    nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
}

bool writeState(const std::string& path, const nlohmann::json& j) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        std::ofstream out(path + ".tmp");
        out << j.dump() << "\n";
        if (!out) return false;
    }
    std::filesystem::rename(path + ".tmp", path);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) return usage(stdout);
    if (argc < 2) return usage();
    const std::string command = argv[1];
    const std::string folder = kova::sim::steam::steamFolder();
    const std::string statePath = folder + "/client.json";
    if (command == "set" && argc >= 4 && argc % 2 == 0) {
        nlohmann::json state = readState(statePath);
        for (int i = 2; i + 1 < argc; i += 2) {
            const nlohmann::json value = nlohmann::json::parse(argv[i + 1], nullptr, false);
            if (value.is_discarded()) {
                std::fprintf(stderr, "steam_tool: not JSON: %s\n", argv[i + 1]);
                return 2;
            }
            state[argv[i]] = value;
        }
        return writeState(statePath, state) ? 0 : 1;
    }
    if (command == "unset" && argc >= 3) {
        nlohmann::json state = readState(statePath);
        for (int i = 2; i < argc; ++i) state.erase(argv[i]);
        return writeState(statePath, state) ? 0 : 1;
    }
    if (command == "cloud" && argc == 5) {
        std::ifstream in(argv[4], std::ios::binary);
        if (!in) return 1;
        std::ostringstream bytes;
        bytes << in.rdbuf();
        const std::string data = bytes.str();
        return kova::sim::steam::writeCloudFile(std::stoull(argv[2]), argv[3], data.data(), data.size()) ? 0 : 1;
    }
    if (command == "log" && argc == 2) {
        std::ifstream in(folder + "/client.log");
        std::cout << in.rdbuf();
        return 0;
    }
    if (command == "redist" && argc == 2) {
        using kova::platform::registry_host::View;
        if (!kova::platform::registry_host::setDword(View::Machine64, u"SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64",
                                                     u"Installed", 1)) {
            std::fprintf(stderr, "steam_tool: the runtime's value could not be written\n");
            return 1;
        }
        std::printf("installed the Visual C++ 2015-2022 x64 runtime\n");
        return 0;
    }
    return usage();
}
