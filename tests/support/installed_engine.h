// kova_engine placed as installed in a stand-in world, and the installation-folder
// files that the update helper leaves there.
#pragma once

#include <string>

#include "tests/support/sim_world.h"

namespace kova::test {

inline constexpr const char* kInstallRoot = "C:\\Program Files\\KOVA";

// Copies (or hard-links) `program` to "<installation root>\engine\kova_engine" of the
// world and returns its host path: the engine finds its installation from there.
std::string installEngine(const SimWorld& world, const std::string& program);

// Host path of a file in the installation folder.
std::string installPath(const SimWorld& world, const std::string& name);

// A valid lease naming `ownerPid`, with that process's creation time when `withStartTime`.
std::string maintenanceLease(unsigned ownerPid, bool withStartTime);

// Waits until `needle` appears in the file at `hostPath`.
bool waitForFileText(const std::string& hostPath, const std::string& needle, int timeoutMs);

}  // namespace kova::test
