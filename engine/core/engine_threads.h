// The engine's own threads as waitable handles, as CreateThread gives them: the handle is
// signalled when the thread's body has returned, so a control thread can wait for it in
// slices, and next to the park acknowledgement (graph_gate.h).
#pragma once

#include <functional>

#include "kova/platform/base.h"

namespace kova {

// Starts `body` on a new thread; null with the system error in *error when it cannot.
// `name` selects the thread for injected start failures.
platform::HANDLE startEngineThread(const char* name, std::function<void()> body, platform::DWORD* error);
// After the handle was signalled (or to wait for the end): joins the thread and closes
// the handle. Null does nothing.
void closeEngineThread(platform::HANDLE thread);

// Test hook: the next start of the thread called `name` fails with `error` (0 clears).
void failEngineThreadStartForTesting(const char* name, platform::DWORD error);

}  // namespace kova
