// Until the CLAP host lands, hosted CLAP classes come from a source that test support
// installs (its stand-in plug-in registry); without one, CLAP requests are refused. The
// same source may answer VST3 requests for stand-in modules in tests; every other VST3
// request goes to JUCE.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/effects/plugin_base.h"
#include "engine/hosting/instrument.h"

namespace kova {

struct HostedPluginSource {
    // Whether the source holds any class of `format` in the module.
    std::function<bool(const std::string& format, const std::string& modulePath)> hasModule;
    // The class, or null with `error` set.
    std::function<std::unique_ptr<PluginBase>(const std::string& format, const std::string& modulePath,
                                              const std::string& classUid, std::string* error)>
        createEffect;
    std::function<std::unique_ptr<instruments::IInstrument>(const std::string& format, const std::string& modulePath,
                                                            const std::string& classUid, std::string* error)>
        createInstrument;
};

// Replaces the source; an empty one removes it.
void installHostedPluginSource(HostedPluginSource source);
// The installed source, or null.
std::shared_ptr<const HostedPluginSource> hostedPluginSource();
// Whether the installed source holds the module.
bool hostedPluginSourceHas(const std::string& format, const std::string& modulePath);

}  // namespace kova
