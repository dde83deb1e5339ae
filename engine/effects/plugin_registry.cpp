/*
 * Keeps the accepted effect types with their factories in one vector, and a copy of the texts of
 * the listed ones in another. Registration, lookup and creation all search by id through find,
 * which walks the entries in order.
 */
#include "engine/effects/plugin_registry.h"

#include <cstring>

#include "engine/process/engine_log.h"

namespace kova {

namespace {

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

PluginRegistry& PluginRegistry::instance() {
    static PluginRegistry registry;
    return registry;
}

// The result points into entries_, so a later registration may leave it dangling.
const PluginRegistry::Entry* PluginRegistry::find(const char* typeId) const {
    const char* id = orEmpty(typeId);
    for (const Entry& entry : entries_) {
        if (entry.typeId == id) return &entry;
    }
    return nullptr;
}

bool PluginRegistry::contains(const char* typeId) const { return find(typeId) != nullptr; }

void PluginRegistry::registerType(const char* typeId, const char* displayName, const char* category,
                                  PluginFactory factory, bool listed) {
    // Checked before either vector changes, so a duplicate leaves both untouched. A null id counts
    // as the empty id.
    if (find(typeId) != nullptr) {
        logWide(u"[PluginRegistry] Duplicate registration ignored: %hs\n", orEmpty(typeId));
        return;
    }
    if (listed) listed_.push_back(PluginTypeInfo{orEmpty(typeId), orEmpty(displayName), orEmpty(category)});
    entries_.push_back(Entry{orEmpty(typeId), orEmpty(displayName), orEmpty(category), std::move(factory)});
    logWide(u"[PluginRegistry] Registered: %hs (%hs)\n", orEmpty(typeId), orEmpty(category));
}

std::unique_ptr<PluginBase> PluginRegistry::create(const char* typeId) const {
    const Entry* entry = find(typeId);
    // An empty factory is also reported as unknown, because calling it would throw.
    if (entry == nullptr || !entry->factory) {
        logWide(u"[PluginRegistry] Unknown plugin type: %hs\n", orEmpty(typeId));
        return nullptr;
    }
    return entry->factory();
}

}  // namespace kova
