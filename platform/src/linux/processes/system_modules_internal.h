// Layer-internal side of the built-in system modules.
#pragma once

#include <string>

#include "kova/platform/audio/audio_policy_config.h"
#include "kova/platform/processes/modules.h"
#include "kova/platform/processes/system_modules.h"

namespace kova::platform::detail {

// The handle of a built-in module that is loaded (ntdll.dll always); null otherwise.
HMODULE builtinModuleHandle(LPCWSTR name);
bool isBuiltinModule(HMODULE module);
// Null with ERROR_PROC_NOT_FOUND when the module does not export it.
FARPROC builtinExport(HMODULE module, const char* name);
// Releases a built-in module (FreeLibrary of one); nothing is unloaded.
BOOL freeBuiltinModule(HMODULE module);

void recordSystemEvent(std::string line);
system_modules_host::Knobs systemKnobs();
DWORD configuredBuild();
// The policy class's factory queried for `iid`, as both activation paths do it.
HRESULT queryPolicyFactory(REFIID iid, void** object);
IAudioPolicyConfig* createPolicyConfig();

}  // namespace kova::platform::detail
