// A source of hosted VST3 classes that test support may install (its stand-in plug-in
// registry): a VST3 request for a module the source holds goes to it; every other VST3
// request goes to JUCE. CLAP requests always reach the engine's own CLAP host.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/effects/plugin_base.h"
#include "engine/hosting/instruments/instrument.h"

namespace kova {

struct HostedPluginSource {
    // Whether the source holds any class in the module.
    std::function<bool(const std::string& modulePath)> hasModule;
    // The class, or null with `error` set.
    std::function<std::unique_ptr<PluginBase>(const std::string& modulePath, const std::string& classUid,
                                              std::string* error)>
        createEffect;
    std::function<std::unique_ptr<instruments::IInstrument>(const std::string& modulePath,
                                                            const std::string& classUid, std::string* error)>
        createInstrument;
};

// Replaces the source; an empty one removes it.
void installHostedPluginSource(HostedPluginSource source);
// The installed source, or null.
std::shared_ptr<const HostedPluginSource> hostedPluginSource();
// Whether the installed source holds the module.
bool hostedPluginSourceHas(const std::string& modulePath);

}  // namespace kova
