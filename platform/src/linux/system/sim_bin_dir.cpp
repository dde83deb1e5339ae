/*
 * Returns the helper folder fixed at compile time.
 */
#include "system/sim_bin_dir.h"

#ifndef KOVA_SIM_BIN_DIR
#define KOVA_SIM_BIN_DIR ""
#endif

namespace kova::platform::detail {

const char* simBinDir() { return KOVA_SIM_BIN_DIR; }

}  // namespace kova::platform::detail
