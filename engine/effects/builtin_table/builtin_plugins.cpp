// The built-in effect types in their fixed order. Each effect joins by giving its row a
// factory (its own make function or makeBuiltin<ItsClass>); rows without one are skipped
// until their code lands.
#include <memory>
#include <vector>

#include "engine/effects/compressor_plugin.h"
#include "engine/effects/de_esser_plugin.h"
#include "engine/effects/eq_plugin.h"
#include "engine/effects/filter_plugin.h"
#include "engine/effects/gate_plugin.h"
#include "engine/effects/limiter.h"
#include "engine/effects/noise_reduction_plugin.h"
#include "engine/effects/builtin_table/builtin_plugins.h"
#include "engine/voice/voice_changer_plugin.h"

namespace kova {

namespace {

template <class Effect>
std::unique_ptr<PluginBase> makeBuiltin() {
    return std::make_unique<Effect>();
}

}  // namespace

const std::vector<BuiltinPluginType>& builtinPluginTypes() {
    static const std::vector<BuiltinPluginType> table = {
        {"noise_reduction", "KOVA Noise Reduction", "Noise", true, &makeNoiseReductionPlugin},
        {"gate", "KOVA Gate", "Noise", true, &makeGatePlugin},
        {"eq", "KOVA EQ-8", "EQ", true, &makeEqPlugin},
        {"filter", "KOVA Filter", "EQ", true, &makeFilterPlugin},
        {"compressor", "KOVA Compressor", "Dynamics", true, &makeCompressorPlugin},
        {"limiter", "KOVA Limiter", "Dynamics", true, &makeLimiterPlugin},
        {"de_esser", "KOVA De-Esser", "Dynamics", true, &makeDeEsserPlugin},
        {"voice_changer", "KOVA Voice Changer", "Voice", false, &makeBuiltin<VoiceChangerPlugin>},
    };
    return table;
}

void registerBuiltinPlugins(PluginRegistry& registry) {
    for (const BuiltinPluginType& row : builtinPluginTypes()) {
        if (row.make == nullptr || registry.contains(row.typeId)) continue;
        registry.registerType(row.typeId, row.displayName, row.category, PluginFactory(row.make), row.listed);
    }
}

void registerBuiltinPlugins() { registerBuiltinPlugins(PluginRegistry::instance()); }

}  // namespace kova
