// Small routines of the engine core that several operations call.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/effects/plugin_param.h"
#include "engine/hosting/hosts/fault_guard.h"
#include "engine/hosting/instruments/instrument.h"

namespace kova {

// The instrument's first parameter (index order) whose id equals `id` byte for byte; null
// for a null id or instrument and when none matches. Null parameter slots are skipped.
PluginParam* findInstrumentParam(instruments::IInstrument* instrument, const char* id);

// For a channel operation that finds the cable already in the asked-for role: the graph of
// an engine that runs without one is rebuilt, anything else counts as done. Sets `outcome`
// (when given); true when it is Committed.
bool republishWhenGraphMissing(Engine& engine, Engine::Impl& s, Engine::GraphMutationOutcome* outcome);

// Hands the session router a duck callback that stores the request of cable < 10 in
// cableDuckRequested; nothing without an engine or a router.
void InstallRouteDuckHook(Engine::Impl* impl);

}  // namespace kova
