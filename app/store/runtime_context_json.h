// The runtime context as the "kova.runtime-context.v1" record.
#pragma once

#include <juce_core/juce_core.h>

#include "app/store/steamworks_runtime.h"

namespace kova::steam {

const char* runtimeKindName(RuntimeKind kind);

// {"schema","state","steamManaged","steamAvailable","steamAppId" (the store application id
// for a copy the store manages, else null),"updaterAllowed","cloudAllowed"} in that order.
juce::var runtimeContextToJson(const RuntimeContext& context);

// The record of a fresh snapshot of the one runtime.
juce::var getRuntimeContextJson();

// The context of a fresh detection while the store session is not running (as the
// diagnostic probe reports it): a store installation reads as steam_unavailable, nothing of
// the store is available and the cloud is not allowed.
RuntimeContext contextWithoutSession(const RuntimeContext& detected);

}  // namespace kova::steam
