/*
 * Returns two folder paths fixed at compile time by macros.
 */
#include "sim/installer/build_folders.h"

namespace kova::sim::installer {

std::string sourceDir() { return KOVA_SOURCE_DIR; }
std::string buildDir() { return KOVA_BUILD_DIR; }

}  // namespace kova::sim::installer
