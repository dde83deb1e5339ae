// The folder of the stand-in world's helper programs (the build's bin/sim), or "" in a build
// that has none. Only sim_bin_dir.cpp sees the path, so that the files that start the helpers
// compile to the same objects in a clone in another folder.
#pragma once

namespace kova::platform::detail {

const char* simBinDir();

}  // namespace kova::platform::detail
