/*
 * Counts the users of each CLAP entry, so that modules opened several times are initialised and
 * shut down once. acquireClapEntry() and releaseClapEntry() move the count, and a separate set
 * remembers entries that faulted. One mutex guards both and stays held while the plug-in's init or
 * deinit runs, so a second thread waits for the outcome. That code must therefore not lead back
 * into these functions on the same thread. Module loading and unloading happen outside the lock.
 */
#include "engine/hosting/clap/clap_entry_registry.h"

#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "engine/hosting/clap/clap_guard.h"
#include "kova/platform/processes/memory.h"

namespace kova::clap {

namespace {

struct ClapEntryRegistry {
    std::mutex mutex;
    std::unordered_map<const clap_plugin_entry*, std::int32_t> users;
    // Nothing takes an entry out again, so a fault counts until the process ends.
    std::unordered_set<const clap_plugin_entry*> faulted;
};

ClapEntryRegistry& registry() {
    // Never destroyed: modules kept after a fault outlive every static.
    static auto* instance = new ClapEntryRegistry();
    return *instance;
}

}  // namespace

bool acquireClapEntry(const clap_plugin_entry* entry, const std::string& modulePath, bool& faulted) {
    faulted = false;
    if (entry == nullptr) return false;
    ClapEntryRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    // Tested before the user count, so a faulted entry gains no new users even while earlier ones
    // still hold it.
    if (r.faulted.count(entry) != 0) {
        faulted = true;
        return false;
    }
    if (auto found = r.users.find(entry); found != r.users.end()) {
        ++found->second;
        return true;
    }
    const char* path = modulePath.c_str();
    bool answer = false;
    // What the module allocates in its own init is the module's (some keep it for good).
    const platform::LeakChecksPausedHere pluginOwned;
    if (!guarded([&] { answer = entry->init != nullptr && entry->init(path); })) {
        r.faulted.insert(entry);
        faulted = true;
        return false;
    }
    // A refused init, or a missing one, is not recorded: no deinit is owed, and a later attempt
    // calls init again.
    if (!answer) return false;
    r.users.emplace(entry, 1);
    return true;
}

bool releaseClapEntry(const clap_plugin_entry* entry) {
    if (entry == nullptr) return true;
    ClapEntryRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    auto found = r.users.find(entry);
    if (found == r.users.end()) return true;
    // Going from 3 users to 2 returns true without a deinit, since the caller gives back only its
    // own module handle.
    if (--found->second >= 1) return true;
    if (r.faulted.count(entry) != 0) {
        // The count goes back to one so that the entry still reads as in use, and false tells the
        // caller to keep the module loaded.
        found->second = 1;
        return false;
    }
    if (!guarded([&] {
            if (entry->deinit != nullptr) entry->deinit();
        })) {
        found->second = 1;
        r.faulted.insert(entry);
        return false;
    }
    // With the record gone, the next acquire runs init afresh.
    r.users.erase(found);
    return true;
}

void markClapEntryFaulted(const clap_plugin_entry* entry) {
    if (entry == nullptr) return;
    ClapEntryRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    r.faulted.insert(entry);
}

bool isClapEntryFaulted(const clap_plugin_entry* entry) {
    ClapEntryRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.faulted.count(entry) != 0;
}

std::int32_t clapEntryUsers(const clap_plugin_entry* entry) {
    ClapEntryRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto found = r.users.find(entry);
    return found == r.users.end() ? 0 : found->second;
}

platform::HMODULE loadClapModule(const std::u16string& widePath) {
    platform::HMODULE module = nullptr;
    const char16_t* path = widePath.c_str();
    if (!guarded([&] { module = platform::LoadLibraryExW(path, nullptr, platform::LOAD_WITH_ALTERED_SEARCH_PATH); }))
        return nullptr;
    return module;
}

bool freeClapModule(platform::HMODULE module) {
    if (module == nullptr) return true;
    bool freed = false;
    if (!guarded([&] { freed = platform::FreeLibrary(module) != 0; })) return false;
    return freed;
}

// An unload that failed leaves the module in an unknown state, so marking the entry stops later
// acquires from calling into it.
void freeClapModuleOrRetain(const clap_plugin_entry* entry, platform::HMODULE module) {
    if (!freeClapModule(module)) markClapEntryFaulted(entry);
}

void releaseClapEntryAndModule(const clap_plugin_entry* entry, platform::HMODULE module) {
    if (releaseClapEntry(entry)) freeClapModuleOrRetain(entry, module);
}

}  // namespace kova::clap
