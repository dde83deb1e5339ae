// The product flavour has no crash points.
#include "updater/frame/test_hooks.h"

namespace kova::updater {

void crashPoint(const char*) {}
void handlerSeam() {}

}  // namespace kova::updater
