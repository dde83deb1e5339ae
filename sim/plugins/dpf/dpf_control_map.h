// The plug-in side of the DPF test plug-ins' control block: maps it once per process and
// records calls with the calling thread.
#pragma once

#include "sim/plugins/dpf/dpf_control.h"

namespace kova::sim::test_dpf {

// The mapped block, or null when the environment names none.
Control* controlBlock();
void recordCall(ClassIndex cls, CallKind kind);
// The control block's switch for the class (kCrashNone without a block).
std::uint32_t switchedCrash(ClassIndex cls);
// Faults as a plug-in bug would: a write through a null pointer.
[[noreturn]] void crashNow();

}  // namespace kova::sim::test_dpf
