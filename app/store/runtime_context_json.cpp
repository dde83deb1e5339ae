/*
 * Writes a runtime context out as a JSON record, and adjusts a detected context to the case where
 * no session runs. The functions work on the context they are given, except getRuntimeContextJson,
 * which takes its own snapshot.
 */
#include "app/store/runtime_context_json.h"

#include "kova/build_settings.h"

namespace kova::steam {

const char* runtimeKindName(RuntimeKind kind) {
    switch (kind) {
        case RuntimeKind::standalone: return "standalone";
        case RuntimeKind::steam: return "steam";
        case RuntimeKind::steam_unavailable: return "steam_unavailable";
        // A value outside the enumeration also reads as "unresolved".
        default: return "unresolved";
    }
}

juce::var runtimeContextToJson(const RuntimeContext& context) {
    auto* record = new juce::DynamicObject();
    record->setProperty("schema", "kova.runtime-context.v1");
    record->setProperty("state", runtimeKindName(context.kind));
    record->setProperty("steamManaged", context.steamManaged);
    record->setProperty("steamAvailable", context.steamAvailable);
    // The void var becomes null in the JSON, so the member is present either way.
    record->setProperty("steamAppId", context.steamManaged ? juce::var(static_cast<juce::int64>(kova::build::steamAppId))
                                                           : juce::var());
    record->setProperty("updaterAllowed", context.updaterAllowed);
    record->setProperty("cloudAllowed", context.cloudAllowed);
    return juce::var(record);
}

juce::var getRuntimeContextJson() { return runtimeContextToJson(SteamworksRuntime::instance().snapshot()); }

RuntimeContext contextWithoutSession(const RuntimeContext& detected) {
    RuntimeContext context = detected;
    context.steamAvailable = false;
    context.cloudAllowed = false;
    // Only a Steam context changes its kind and loses the updater. A standalone one keeps
    // updaterAllowed as detected.
    if (context.kind == RuntimeKind::steam) {
        context.kind = RuntimeKind::steam_unavailable;
        context.updaterAllowed = false;
    }
    return context;
}

}  // namespace kova::steam
