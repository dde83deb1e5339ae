/*
 * Returns the folder that KOVA_TEST_PKI_DIR names at compile time.
 */
#include "sim/update_service/pki_dir.h"

namespace kova::sim {

std::string testPkiDir() { return KOVA_TEST_PKI_DIR; }

}  // namespace kova::sim
