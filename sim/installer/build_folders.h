// The project's source folder and its build folder, where the installer finds its scripts and
// what it lays out. Only build_folders.cpp sees the paths, so that the installer compiles to the
// same objects in a clone in another folder.
#pragma once

#include <string>

namespace kova::sim::installer {

std::string sourceDir();
std::string buildDir();

}  // namespace kova::sim::installer
