/*
 * Returns the path the build supplies through the KOVA_SIM_BIN_DIR macro.
 */
#include "sim/devnode/sim_bin_dir.h"

namespace kova::sim::devnode {

std::string simBinDir() { return KOVA_SIM_BIN_DIR; }

}  // namespace kova::sim::devnode
