// The build's bin/sim, where the world's tools are. Only sim_bin_dir.cpp sees the path, so that
// the helper's own file compiles to the same object in a clone in another folder.
#pragma once

#include <string>

namespace kova::sim::devnode {

std::string simBinDir();

}  // namespace kova::sim::devnode
