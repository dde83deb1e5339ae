// What a fresh Windows profile has, every stand-in world has: its folders, the registry keys
// programs open without creating them, and the environment a logged-on user's programs get.
// One list for every world: the run script's, the sim tools' and the tests'.
#pragma once

#include <span>
#include <string>

namespace kova::platform {

struct WorldVariable {
    const char* name;
    const char* value;
};

// The user's environment as Windows sets it at logon (TEMP, TMP, USERPROFILE, ...).
std::span<const WorldVariable> standardEnvironment();

// Windows paths of the folders every world has.
std::span<const char* const> standardFolders();

// Lays the world named by KOVA_SIM_ROOT out, keeping what is there: the standard folders,
// the registry keys and the world's own folders (logs, exit records, named objects).
// False when a folder or key cannot be made; `failed` names it.
bool initializeWorld(std::string* failed = nullptr);

}  // namespace kova::platform
