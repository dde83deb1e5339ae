// Archives written by the system's own python3 and zipfile module (crafted where a row asks),
// and the helper's log lines, for the package tests.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/sim_world.h"

namespace kova::updater::test_archives {

// Writes the archive that `description` (the JSON of make_archive.py) describes at the host
// path; false with the tool's output in `error`.
bool makeArchive(const std::string& description, const std::string& hostPath, std::string& error);

// The messages of the user's updater.log so far, time stamps cut off.
std::vector<std::string> logMessages(const kova::test::SimWorld& world);

// Every file and folder below the world's root, as paths relative to it.
std::set<std::string> worldTree(const kova::test::SimWorld& world);

}  // namespace kova::updater::test_archives
