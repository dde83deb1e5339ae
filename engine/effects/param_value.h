// Request threads write parameter values while the render thread runs: read each whole.
#pragma once

#include <atomic>

#include "engine/effects/plugin_param.h"

namespace kova {

inline float loadParamValue(PluginParam& param) {
    return std::atomic_ref<float>(param.value).load(std::memory_order_relaxed);
}

}  // namespace kova
