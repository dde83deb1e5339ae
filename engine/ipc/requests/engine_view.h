// What the request core needs of the engine besides its handlers. Kept apart so that the
// core builds against a test engine (the fuzz target supplies its own definitions).
#pragma once

#include <cstdint>

#include "engine/core/engine.h"

namespace kova::ipc {

// The engine has finished its session restore and takes every command.
bool engineControlReady(Engine& engine);
// After a contained fault: re-arms the stack-overflow guard, or ends the process when that
// is impossible.
void resetStackAfterFault(std::uint32_t exceptionCode);

}  // namespace kova::ipc
