// The product flavour has no crash or failure points.
#include "updater/frame/test_hooks.h"

namespace kova::updater {

void crashPoint(const char*) {}
void handlerSeam() {}
bool failurePoint(const char*) { return false; }
void stopPoint(const char*) {}

}  // namespace kova::updater
