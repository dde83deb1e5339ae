// Deciding whether an activation took effect: the audio services started, the root started,
// and six independent proofs polled until they all hold or the deadline passes.
#pragma once

#include <string>

#include "devnode/package/activation_state.h"

namespace kova::devnode {

inline constexpr std::uint32_t kStartWaitMs = 20000;
inline constexpr std::uint64_t kProofWindowMs = 90000;
inline constexpr std::uint32_t kProofIntervalMs = 2000;

// 0 (RESULT=OK), 11 (RESULT=ENDPOINTS_MISSING) or 12 (RESULT=NOT_STARTED). Quiet: one pass,
// no waiting, nothing printed.
int waitForStartedRoot(const ActivationState& state, bool quiet);

}  // namespace kova::devnode
