// Plug-in trees built in a test's world: files, folders, links and special nodes at drive
// paths, for discovery, fingerprints, the scan cache and the scanner.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/sim_world.h"

namespace kova::test {

inline const std::string kVst3Root = "C:\\Program Files\\Common Files\\VST3";
inline const std::string kClapRoot = "C:\\Program Files\\Common Files\\CLAP";

// Writes a file at a drive path, creating its folders.
inline void putFile(const SimWorld& world, const std::string& drivePath, const std::string& content) {
    const std::filesystem::path host = world.hostPath(drivePath);
    std::filesystem::create_directories(host.parent_path());
    writeFile(host.string(), content);
}

inline void putFolder(const SimWorld& world, const std::string& drivePath) {
    std::filesystem::create_directories(world.hostPath(drivePath));
}

// A link at `drivePath` to `targetDrivePath`, both in the world.
inline void putLink(const SimWorld& world, const std::string& drivePath, const std::string& targetDrivePath) {
    const std::filesystem::path host = world.hostPath(drivePath);
    std::filesystem::create_directories(host.parent_path());
    std::filesystem::create_symlink(world.hostPath(targetDrivePath), host);
}

inline bool putFifo(const SimWorld& world, const std::string& drivePath) {
    const std::filesystem::path host = world.hostPath(drivePath);
    std::filesystem::create_directories(host.parent_path());
    return ::mkfifo(host.c_str(), 0644) == 0;
}

inline bool putSocket(const SimWorld& world, const std::string& drivePath) {
    const std::filesystem::path host = world.hostPath(drivePath);
    std::filesystem::create_directories(host.parent_path());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (host.string().size() >= sizeof(address.sun_path)) return false;
    std::strncpy(address.sun_path, host.c_str(), sizeof(address.sun_path) - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// The cache and marker files of the world, as host paths.
inline std::string cacheFile(const SimWorld& world) { return world.kovaDataDir() + "/plugin_scan_cache.json"; }
inline std::string markerFile(const SimWorld& world) { return world.kovaDataDir() + "/scan_probe.marker"; }

}  // namespace kova::test
