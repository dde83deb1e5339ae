// The store edition's driver setup from the page: the release proof and the two executables
// proved on a worker thread of its own, then the store's user-level setup helper started
// elevated with "repair" in the installation folder, waited for without a time limit, and its
// exit code turned into the outcome word the page polls for.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <string>

#include "app/bridge/natives/native_answers.h"

namespace kova::steam {

// The native function body: answers {"started":true} at once, or an error.
void startSteamDriverSetup(const NativeCompletion& completion);
// Thread entry: runs the worker for the folder and frees it.
void driverSetupThreadMain(std::u16string* folder);
void runSteamDriverSetupWorker(const std::u16string& folder);

// The running program's full path (Win32 form); empty on failure.
std::u16string currentProcessImagePath();

// The outcome of the helper's exit code: "ok", the store setup's words for 20 to 26,
// "elevation_declined" for 1223, else "internal_error".
const char* outcomeOfExitCode(std::uint32_t code);

bool driverSetupIsRunning();
std::string lastDriverSetupOutcome();

namespace detail {
// Seam: while held, a worker waits at its very start, before it has opened anything.
void holdDriverSetupWorkersForTesting(bool hold);
}  // namespace detail

}  // namespace kova::steam
