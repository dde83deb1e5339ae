// The launch modes of kova_engine and what they share.
#pragma once

#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "engine/process/launch_dispatch.h"
#include "kova/platform/base.h"

namespace kova {

// The process-wide engine, created on first use.
Engine* engineInstance();

// Flushes the standard streams and ends the process with `exitCode` at once; never returns.
[[noreturn]] void terminateNow(platform::DWORD exitCode);

// Attaches the console of the process that started this one; silent on failure.
void attachParentConsole();

// The stop event every stop path sets (the background and service modes create it).
platform::HANDLE& engineStopEvent();

// Sets flush-to-zero and denormals-are-zero on the calling thread.
void enableFlushToZero();

int runStopMode();
int runRouteTestMode(const std::vector<std::u16string>& args, int routeTestIndex);
int runConsoleMode();
int runServiceMode();
int runBackground();
int runDriverProbe();

// The legacy service's entry and control handler (exposed for tests).
void serviceMain(platform::DWORD argc, platform::LPWSTR* argv);
platform::DWORD serviceControlHandler(platform::DWORD control, platform::DWORD eventType, void* eventData,
                                      void* context);

// `wmain`: the whole program, given its wide arguments.
int engineMain(const std::vector<std::u16string>& args, const LaunchPolicy& policy);

}  // namespace kova
