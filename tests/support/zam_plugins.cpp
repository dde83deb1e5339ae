/*
 * Finds the system's VST3 bundles whose names start with "Za" and copies them into a simulated
 * world, returning the drive paths they have there.
 */
#include "tests/support/zam_plugins.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace kova::test {

namespace fs = std::filesystem;

std::vector<std::string> zamVst3Bundles() {
    std::vector<std::string> names;
    std::error_code ec;
    // A folder that cannot be opened yields an end iterator here, so the list comes back empty and
    // nothing is thrown.
    for (const auto& entry : fs::directory_iterator(kSystemVst3Dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("Za") && name.ends_with(".vst3")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> copyZamBundles(const SimWorld& world, const std::vector<std::string>& names) {
    const std::vector<std::string> wanted = names.empty() ? zamVst3Bundles() : names;
    const fs::path target = world.hostPath(kWorldVst3Dir);
    std::error_code ec;
    fs::create_directories(target, ec);
    std::vector<std::string> paths;
    for (const std::string& name : wanted) {
        fs::copy(fs::path(kSystemVst3Dir) / name, target / name, fs::copy_options::recursive, ec);
        // Bundles copied before the failing one stay in the world.
        if (ec) return {};
        paths.push_back(std::string(kWorldVst3Dir) + "\\" + name);
    }
    return paths;
}

}  // namespace kova::test
