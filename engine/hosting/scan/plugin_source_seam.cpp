/*
 * Keeps at most one process-wide plug-in source behind a mutex and hands it out as a shared
 * pointer, so a caller can go on using the source it got after another is installed.
 */
#include "engine/hosting/scan/plugin_source_seam.h"

#include <mutex>

namespace kova {

namespace {

struct SourceSlot {
    std::mutex mutex;
    std::shared_ptr<const HostedPluginSource> source;
};

SourceSlot& slot() {
    static SourceSlot instance;
    return instance;
}

}  // namespace

void installHostedPluginSource(HostedPluginSource source) {
    SourceSlot& s = slot();
    const bool empty = !source.hasModule && !source.createEffect && !source.createInstrument;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.source = empty ? nullptr : std::make_shared<const HostedPluginSource>(std::move(source));
}

std::shared_ptr<const HostedPluginSource> hostedPluginSource() {
    SourceSlot& s = slot();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.source;
}

bool hostedPluginSourceHas(const std::string& modulePath) {
    // The callback runs on this local reference with the mutex already released.
    const auto source = hostedPluginSource();
    return source && source->hasModule && source->hasModule(modulePath);
}

}  // namespace kova
