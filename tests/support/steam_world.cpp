#include "tests/support/steam_world.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kova::test {

namespace {

// The stream is a temporary, closed at the end of its statement, so the bytes are written out
// before the rename. A reader of the final path then meets the old content or the new, not a
// partial file.
void writeWhole(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path + ".tmp", std::ios::binary | std::ios::trunc) << bytes;
    std::filesystem::rename(path + ".tmp", path);
}

}  // namespace

void SteamWorld::setState(const std::string& json) const { writeWhole(world_.root() + "/steam/client.json", json); }

void SteamWorld::setRunning(bool running) const {
    const std::string path = world_.root() + "/steam/client.pid";
    if (running)
        writeWhole(path, std::to_string(::getpid()) + "\n");
    else
        std::filesystem::remove(path);
}

void SteamWorld::setCloudFile(std::uint64_t steamId, const std::string& bytes, const std::string& name) const {
    writeWhole(world_.root() + "/steam/cloud/" + std::to_string(steamId) + "/" + name, bytes);
}

// A missing file reads as an empty string, the same as an empty one.
std::string SteamWorld::cloudFile(std::uint64_t steamId, const std::string& name) const {
    std::ifstream in(world_.root() + "/steam/cloud/" + std::to_string(steamId) + "/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::vector<std::string> SteamWorld::log() const {
    std::ifstream in(world_.root() + "/steam/client.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void SteamWorld::clearLog() const { std::filesystem::remove(world_.root() + "/steam/client.log"); }

int SteamWorld::logCount(const std::string& linePrefix) const {
    int n = 0;
    // rfind from position 0 matches only at the line's start; an empty prefix counts each line.
    for (const std::string& line : log())
        if (line.rfind(linePrefix, 0) == 0) ++n;
    return n;
}

}  // namespace kova::test
