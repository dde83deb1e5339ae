// The built-in effect types and their registration. This library sits above the effects and
// the voice changer, which derives from the effects' base, so that neither links the other
// both ways.
#pragma once

#include <memory>
#include <vector>

#include "engine/effects/plugin_registry.h"

namespace kova {

// One row of the built-in table. `make` is null for an effect whose code has not landed;
// such a row is skipped.
struct BuiltinPluginType {
    const char* typeId;
    const char* displayName;
    const char* category;
    bool listed;
    std::unique_ptr<PluginBase> (*make)();
};

// The built-in types in their fixed registration order.
const std::vector<BuiltinPluginType>& builtinPluginTypes();

// Registers every built-in type not registered yet, in the table's order, into `registry`
// (the process-wide one by default). A second call changes nothing and logs nothing.
void registerBuiltinPlugins(PluginRegistry& registry);
void registerBuiltinPlugins();

}  // namespace kova
