// The build's noise-reduction test models. Only test_models_dir.cpp sees the path, so that the
// benchmarks compile to the same objects in a clone in another folder.
#pragma once

#include <string>

namespace kova::engine::nr::bench {

std::string testModelsDir();

}  // namespace kova::engine::nr::bench
