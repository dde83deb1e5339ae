/*
 * Returns the two folder paths fixed when this file is compiled.
 */
#include "tests/support/build_paths.h"

namespace kova::test {

std::string sourceTreeDir() { return KOVA_SOURCE_TREE_DIR; }
std::string buildTreeDir() { return KOVA_BUILD_TREE_DIR; }

}  // namespace kova::test
