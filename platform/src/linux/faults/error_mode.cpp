/*
 * Keeps one error mode for the whole process; setting it returns the previous one.
 */
#include "kova/platform/faults/error_mode.h"

#include <atomic>

namespace kova::platform {

namespace {

std::atomic<UINT> gErrorMode{0};

}  // namespace

UINT SetErrorMode(UINT mode) { return gErrorMode.exchange(mode); }

UINT GetErrorMode() { return gErrorMode.load(); }

}  // namespace kova::platform
