// Shared pieces of the library's tests in a stand-in world.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kova/platform/processes/process_info.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "tests/support/sim_world.h"

namespace kova::privileged_input::test_world {

namespace p = kova::platform;

// Lets tests name objects by Windows paths while the helpers create them as host files through the
// world's path mapping, or pass the widened path to the platform layer. Missing parent folders are
// made on the way, and existing ones are accepted.
inline void makeFolder(const kova::test::SimWorld& world, const std::string& windowsPath) {
    std::filesystem::create_directories(world.hostPath(windowsPath));
}

inline void makeFile(const kova::test::SimWorld& world, const std::string& windowsPath, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(world.hostPath(windowsPath)).parent_path());
    kova::test::writeFile(world.hostPath(windowsPath), content);
}

// Rewrites the whole table with the line added at its end; the newline is supplied here, so `line`
// comes without one.
inline void appendDriveLine(const kova::test::SimWorld& world, const std::string& line) {
    const std::string table = world.root() + "/drives.conf";
    kova::test::writeFile(table, kova::test::readFile(table) + line + "\n");
}

inline p::DWORD handleCount() {
    // Stays 0 if the query fails.
    p::DWORD count = 0;
    p::GetProcessHandleCount(p::GetCurrentProcess(), &count);
    return count;
}

inline bool setSecurity(const std::string& windowsPath, const std::string& text) {
    return p::setStandInFileSecurity(p::widen(windowsPath).c_str(), text);
}

inline std::u16string wide(const std::string& text) { return p::widen(text); }

}  // namespace kova::privileged_input::test_world
