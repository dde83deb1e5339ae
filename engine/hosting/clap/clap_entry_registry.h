// The process-wide register of initialised CLAP entries: `init` once when an entry gains its
// first user, `deinit` when it loses its last; a faulted entry is never called or counted
// again and its module is never unloaded.
#pragma once

#include <clap/entry.h>

#include <cstdint>
#include <string>

#include "kova/platform/processes/modules.h"

namespace kova::clap {

// True when the entry is initialised and counted for this user; `faulted` tells whether a
// refusal came from a fault (now or earlier).
bool acquireClapEntry(const clap_plugin_entry* entry, const std::string& modulePath, bool& faulted);
// True when the caller may unload its module handle.
bool releaseClapEntry(const clap_plugin_entry* entry);
void markClapEntryFaulted(const clap_plugin_entry* entry);
bool isClapEntryFaulted(const clap_plugin_entry* entry);
// Users counted for the entry (0 when not initialised).
std::int32_t clapEntryUsers(const clap_plugin_entry* entry);

// Guarded LoadLibraryExW / FreeLibrary. A null handle frees successfully.
platform::HMODULE loadClapModule(const std::u16string& widePath);
bool freeClapModule(platform::HMODULE module);
// Unloads; a failed unload marks the entry faulted.
void freeClapModuleOrRetain(const clap_plugin_entry* entry, platform::HMODULE module);
// Releases the entry, then unloads when the release allows it.
void releaseClapEntryAndModule(const clap_plugin_entry* entry, platform::HMODULE module);

}  // namespace kova::clap
