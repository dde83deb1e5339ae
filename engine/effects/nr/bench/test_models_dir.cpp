/*
 * Hands the benchmarks the model folder named by the build's KOVA_NR_TEST_MODELS.
 */
#include "engine/effects/nr/bench/test_models_dir.h"

namespace kova::engine::nr::bench {

std::string testModelsDir() { return KOVA_NR_TEST_MODELS; }

}  // namespace kova::engine::nr::bench
